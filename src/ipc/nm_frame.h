#pragma once
// The browser's native-messaging framing: each message is a 4-byte
// little-endian length followed by that many bytes of UTF-8 JSON. The same
// framing carries envelopes between the desktop program and its companions,
// so the messaging host can check frame boundaries while it relays bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace corvida::nm {

/// Bytes of the length prefix.
inline constexpr size_t kHeaderSize = 4;
/// Largest frame accepted from the browser extension: the most the desktop
/// program takes in one envelope (the browser itself lets an extension send
/// a host up to 64 MiB).
inline constexpr uint32_t kMaxExtensionFrame = 1u << 20;
/// Largest frame accepted in the host's direction (from the desktop program,
/// towards the browser).
inline constexpr uint32_t kMaxHostFrame = 64u << 20;

const Error& ErrZeroLengthFrame();  ///< "native messaging: zero-length frame"
const Error& ErrFrameTooLarge();    ///< "native messaging: frame exceeds maximum size"
const Error& ErrTruncatedFrame();   ///< "native messaging: stream ended inside a frame"

/// The length prefix of a payload of `size` bytes.
std::array<char, kHeaderSize> EncodeHeader(uint32_t size);

/// Reads up to `buf.size()` bytes into `buf`; 0 means the end of the stream.
using ReadSome = std::function<Result<size_t>(std::span<char> buf)>;

/// Reads one frame and returns its payload; nothing (std::nullopt) when the
/// stream ends cleanly before the first byte of a frame. A zero length, a length over `max_size` (nothing of it is read or
/// allocated), or an end of stream inside the frame is an error after which
/// the stream is out of step and must be closed. Errors of `read` are
/// returned unchanged.
Result<std::optional<std::string>> ReadFrame(const ReadSome& read, uint32_t max_size);

/// Splits a byte stream that arrives in arbitrary pieces into frames. Holds
/// at most one partial frame (at most `max_size` bytes plus its prefix).
class FrameDecoder {
 public:
  explicit FrameDecoder(uint32_t max_size) : max_size_(max_size) {}

  /// Consumes `bytes`; every frame completed by them is appended to `out`
  /// (payload only). A zero or oversize length fails, and every later call
  /// fails the same way.
  Status Feed(std::string_view bytes, std::vector<std::string>& out);
  /// True when no partial frame is held: the stream may end here.
  bool AtBoundary() const { return header_fill_ == 0 && !in_payload_; }

 private:
  uint32_t max_size_;
  std::array<char, kHeaderSize> header_{};
  size_t header_fill_ = 0;
  bool in_payload_ = false;
  uint32_t want_ = 0;
  std::string payload_;
  std::optional<Error> failed_;
};

}  // namespace corvida::nm
