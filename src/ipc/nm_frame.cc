#include "ipc/nm_frame.h"

#include <algorithm>

namespace corvida::nm {
namespace {

uint32_t DecodeHeader(const std::array<char, kHeaderSize>& h) {
  uint32_t n = 0;
  for (size_t i = kHeaderSize; i-- > 0;) n = (n << 8) | static_cast<unsigned char>(h[i]);
  return n;
}

Status CheckLength(uint32_t n, uint32_t max_size) {
  if (n == 0) return Fail(ErrZeroLengthFrame());
  if (n > max_size) return Fail(ErrFrameTooLarge());
  return {};
}

// Fills `buf`; returns how many bytes came before the end of the stream.
Result<size_t> ReadFull(const ReadSome& read, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = read(buf.subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += std::min(*n, buf.size() - got);
  }
  return got;
}

}  // namespace

const Error& ErrZeroLengthFrame() {
  static const Error e = Error::New("native messaging: zero-length frame");
  return e;
}
const Error& ErrFrameTooLarge() {
  static const Error e = Error::New("native messaging: frame exceeds maximum size");
  return e;
}
const Error& ErrTruncatedFrame() {
  static const Error e = Error::New("native messaging: stream ended inside a frame");
  return e;
}

std::array<char, kHeaderSize> EncodeHeader(uint32_t size) {
  return {static_cast<char>(size & 0xff), static_cast<char>((size >> 8) & 0xff),
          static_cast<char>((size >> 16) & 0xff), static_cast<char>((size >> 24) & 0xff)};
}

Result<std::optional<std::string>> ReadFrame(const ReadSome& read, uint32_t max_size) {
  std::array<char, kHeaderSize> header{};
  auto got = ReadFull(read, header);
  if (!got) return Fail(got.error());
  if (*got == 0) return std::optional<std::string>();
  if (*got < header.size()) return Fail(ErrTruncatedFrame());
  const uint32_t n = DecodeHeader(header);
  if (auto ok = CheckLength(n, max_size); !ok) return Fail(ok.error());
  std::string payload(n, '\0');
  got = ReadFull(read, payload);
  if (!got) return Fail(got.error());
  if (*got < payload.size()) return Fail(ErrTruncatedFrame());
  return std::optional<std::string>(std::move(payload));
}

Status FrameDecoder::Feed(std::string_view bytes, std::vector<std::string>& out) {
  if (failed_) return Fail(*failed_);
  while (!bytes.empty()) {
    if (!in_payload_) {
      const size_t take = std::min(bytes.size(), kHeaderSize - header_fill_);
      std::copy_n(bytes.data(), take, header_.data() + header_fill_);
      header_fill_ += take;
      bytes.remove_prefix(take);
      if (header_fill_ < kHeaderSize) break;
      want_ = DecodeHeader(header_);
      if (auto ok = CheckLength(want_, max_size_); !ok) {
        failed_ = ok.error();
        return Fail(*failed_);
      }
      header_fill_ = 0;
      in_payload_ = true;
      payload_.clear();
      payload_.reserve(std::min<size_t>(want_, 64 * 1024));
    }
    const size_t take = std::min<size_t>(bytes.size(), want_ - payload_.size());
    payload_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (payload_.size() == want_) {
      out.push_back(std::move(payload_));
      payload_ = std::string();
      in_payload_ = false;
    }
  }
  return {};
}

}  // namespace corvida::nm
