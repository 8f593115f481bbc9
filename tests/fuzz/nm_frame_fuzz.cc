// A native-messaging byte stream read frame by frame, and the same stream
// fed to the incremental decoder in pieces whose sizes come from the input:
// both must find the same frames.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/nm_frame.h"

namespace nm = corvida::nm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 64 * 1024) return 0;
  // A small bound so that oversize frames are reached.
  const uint32_t max_size = 1u + data[0] * 64u;
  const uint8_t piece = data[1];
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  std::vector<std::string> read_frames;
  bool read_clean_end = false;
  size_t at = 0;
  const nm::ReadSome read = [&](std::span<char> buf) -> corvida::Result<size_t> {
    // Short reads of varying size, as pipes give them.
    const size_t n = std::min({buf.size(), stream.size() - at, static_cast<size_t>(piece % 7 + 1)});
    std::memcpy(buf.data(), stream.data() + at, n);
    at += n;
    return n;
  };
  while (true) {
    auto frame = nm::ReadFrame(read, max_size);
    if (!frame) break;
    if (!*frame) {
      read_clean_end = true;
      break;
    }
    if ((*frame)->empty() || (*frame)->size() > max_size) std::abort();
    read_frames.push_back(std::move(**frame));
  }

  nm::FrameDecoder decoder(max_size);
  std::vector<std::string> fed_frames;
  bool feed_ok = true;
  for (size_t pos = 0; pos < stream.size() && feed_ok;) {
    const size_t n = std::min<size_t>(stream.size() - pos, piece + 1u);
    feed_ok = decoder.Feed(stream.substr(pos, n), fed_frames).has_value();
    pos += n;
  }
  const bool fed_clean_end = feed_ok && decoder.AtBoundary();

  if (read_clean_end != fed_clean_end || read_frames != fed_frames) std::abort();
  // Re-encoding the frames gives back the stream up to where they ended.
  std::string encoded;
  for (const auto& f : read_frames) {
    auto h = nm::EncodeHeader(static_cast<uint32_t>(f.size()));
    encoded.append(h.data(), h.size()).append(f);
  }
  if (stream.substr(0, encoded.size()) != encoded) std::abort();
  return 0;
}
