#include "ipc/nm_frame.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvida::nm {
namespace {

std::string Frame(std::string_view payload) {
  auto h = EncodeHeader(static_cast<uint32_t>(payload.size()));
  return std::string(h.data(), h.size()) + std::string(payload);
}

std::string Header(uint32_t n) {
  auto h = EncodeHeader(n);
  return std::string(h.data(), h.size());
}

// A reader over a string that hands out at most `piece` bytes per call and
// counts what was taken.
struct StringReader {
  std::string data;
  size_t piece = 1 << 20;
  size_t at = 0;
  ReadSome Fn() {
    return [this](std::span<char> buf) -> Result<size_t> {
      const size_t n = std::min({buf.size(), data.size() - at, piece});
      std::memcpy(buf.data(), data.data() + at, n);
      at += n;
      return n;
    };
  }
};

TEST(NmFrame, HeaderIsLittleEndian) {
  EXPECT_EQ(Header(0x01020304), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(Header(7), std::string("\x07\x00\x00\x00", 4));
}

TEST(NmFrame, ReadsFramesFromAPipeUntilTheCleanEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string big(100'000, 'x');  // more than a pipe holds: the writer blocks between reads
  std::thread writer([&] {
    const std::string all = Frame(R"({"event":"a"})") + Frame(big) + Frame("[]");
    for (size_t off = 0; off < all.size();) {
      ssize_t n = write(fds[1], all.data() + off, std::min<size_t>(all.size() - off, 4093));
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
    close(fds[1]);
  });
  const ReadSome read = [&](std::span<char> buf) -> Result<size_t> {
    ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n < 0) return Failf("read failed");
    return static_cast<size_t>(n);
  };
  std::vector<std::string> got;
  while (true) {
    auto f = ReadFrame(read, kMaxExtensionFrame);
    ASSERT_TRUE(f) << f.error().Text();
    if (!*f) break;
    got.push_back(std::move(**f));
  }
  writer.join();
  close(fds[0]);
  EXPECT_EQ(got, (std::vector<std::string>{R"({"event":"a"})", big, "[]"}));
}

TEST(NmFrame, RefusesBrokenFrames) {
  struct Case {
    const char* name;
    std::string stream;
    uint32_t max;
    const Error* want;
  };
  const std::vector<Case> cases = {
      {"zero length", Header(0) + "{}", kMaxExtensionFrame, &ErrZeroLengthFrame()},
      {"one over the bound", Header(kMaxExtensionFrame + 1), kMaxExtensionFrame, &ErrFrameTooLarge()},
      {"length near 4 GiB", Header(0xffffffffu), kMaxHostFrame, &ErrFrameTooLarge()},
      {"header cut short", std::string("\x05\x00", 2), kMaxExtensionFrame, &ErrTruncatedFrame()},
      {"payload cut short", Header(10) + "{\"a\":", kMaxExtensionFrame, &ErrTruncatedFrame()},
  };
  for (const auto& c : cases) {
    StringReader r{c.stream, 3};
    auto f = ReadFrame(r.Fn(), c.max);
    ASSERT_FALSE(f) << c.name;
    EXPECT_TRUE(f.error().Is(*c.want)) << c.name << ": " << f.error().Text();
    if (c.want == &ErrFrameTooLarge()) {
      EXPECT_EQ(r.at, kHeaderSize) << c.name << ": read past the header";
    }
  }
}

TEST(NmFrame, AcceptsAFrameOfExactlyTheBound) {
  StringReader r{Frame(std::string(kMaxExtensionFrame, 'y'))};
  auto f = ReadFrame(r.Fn(), kMaxExtensionFrame);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->size(), kMaxExtensionFrame);
}

TEST(NmFrame, ReaderErrorsComeBackUnchanged) {
  const Error broken = Error::New("pipe broke");
  const ReadSome read = [&](std::span<char>) -> Result<size_t> { return Fail(broken); };
  auto f = ReadFrame(read, kMaxExtensionFrame);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(broken));
}

TEST(NmFrameDecoder, FindsTheSameFramesWhateverThePieces) {
  const std::vector<std::string> payloads = {"{}", std::string(300, 'z'), "[1,2,3]", "x"};
  std::string stream;
  std::vector<size_t> ends;  // where each frame ends in the stream
  for (const auto& p : payloads) {
    stream += Frame(p);
    ends.push_back(stream.size());
  }
  for (size_t piece = 1; piece <= stream.size(); ++piece) {
    FrameDecoder d(1024);
    std::vector<std::string> got;
    for (size_t pos = 0; pos < stream.size(); pos += piece) {
      ASSERT_TRUE(d.Feed(std::string_view(stream).substr(pos, piece), got)) << piece;
      const size_t fed = std::min(pos + piece, stream.size());
      EXPECT_EQ(d.AtBoundary(), std::count(ends.begin(), ends.end(), fed) == 1) << piece << " " << fed;
      EXPECT_EQ(got.size(), static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), fed) - ends.begin()));
    }
    EXPECT_EQ(got, payloads) << piece;
    EXPECT_TRUE(d.AtBoundary());
  }
}

TEST(NmFrameDecoder, StopsForGoodAtABadLength) {
  FrameDecoder d(16);
  std::vector<std::string> got;
  std::string stream = Frame("ok") + Header(17) + std::string(17, 'a');
  auto st = d.Feed(stream, got);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrFrameTooLarge()));
  EXPECT_EQ(got, std::vector<std::string>{"ok"});  // the frame before the bad one is kept
  EXPECT_FALSE(d.Feed(Frame("later"), got));
  EXPECT_EQ(got.size(), 1u);

  FrameDecoder z(16);
  got.clear();
  EXPECT_TRUE(z.Feed(Frame("a"), got));
  EXPECT_TRUE(z.Feed(std::string_view("\x00\x00", 2), got));
  EXPECT_FALSE(z.AtBoundary());  // half a header held
  auto zero = z.Feed(std::string_view("\x00\x00", 2), got);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().Is(ErrZeroLengthFrame()));
}

}  // namespace
}  // namespace corvida::nm
