#include "ipc/transport.h"

#include <array>
#include <cstdint>
#include <string>

namespace corvida::ipc {

std::shared_ptr<Transport> NewTransport(std::shared_ptr<platform::LocalConn> conn) {
  return std::make_shared<Transport>(std::move(conn));
}

bool Transport::Closed() const {
  std::shared_lock lock(closed_mu_);
  return closed_;
}

Result<Envelope> Transport::ReadEnvelope(const Context& ctx) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (Closed()) return Fail(ErrTransportClosed());
  std::lock_guard lock(read_mu_);
  std::array<char, 4> prefix{};
  if (auto r = conn_->ReadFull(prefix); !r) {
    if (r.error().Is(platform::ErrEndOfStream()) || r.error().Is(platform::ErrUnexpectedEndOfStream())) return Fail(r.error());
    return Fail(Error::Wrap("native: read length prefix", r.error()));
  }
  uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(prefix[static_cast<size_t>(i)]);
  if (n == 0) return Fail(Error::New("native: zero-length message"));
  if (n > kMaxMessageSize) {
    // Drained in small pieces: an oversize announcement must not make us allocate it.
    std::array<char, 64 * 1024> sink{};
    for (uint32_t left = n; left > 0;) {
      uint32_t chunk = std::min<uint32_t>(left, sink.size());
      if (auto r = conn_->ReadFull(std::span<char>(sink.data(), chunk)); !r) return Fail(r.error());
      left -= chunk;
    }
    return Fail(ErrMessageTooLarge());
  }
  std::string body(n, '\0');
  if (auto r = conn_->ReadFull(body); !r) return Fail(Error::Wrap("native: read payload", r.error()));
  auto env = Envelope::Decode(body);
  if (!env) return Fail(Error::Wrap("native: decode envelope", env.error()));
  return env;
}

Status Transport::WriteEnvelope(const Context& ctx, const Envelope& env) { return WriteFrame(ctx, env.Encode()); }

Status Transport::WriteFrame(const Context& ctx, std::string_view body) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (Closed()) return Fail(ErrTransportClosed());
  if (body.size() > kMaxMessageSize) return Fail(ErrMessageTooLarge());
  auto n = static_cast<uint32_t>(body.size());
  std::array<char, 4> prefix{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                             static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  std::lock_guard lock(write_mu_);
  if (auto r = conn_->WriteAll(std::string_view(prefix.data(), prefix.size())); !r) {
    return Fail(Error::Wrap("native: write length prefix", r.error()));
  }
  if (auto r = conn_->WriteAll(body); !r) return Fail(Error::Wrap("native: write payload", r.error()));
  return {};
}

Status Transport::Close() {
  std::unique_lock lock(closed_mu_);
  if (closed_) return {};
  closed_ = true;
  return conn_->Shutdown();
}

}  // namespace corvida::ipc
