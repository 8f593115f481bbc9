#pragma once
// Events towards the page and the IPC peers: services emit a name with one
// JSON payload; the window shell and the IPC services subscribe. Code below
// the shell reaches the bus through the emitter carried in its context.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"

namespace corvida {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  /// Sends `name` with `data` to every listener. Thread-safe, never blocks on the page.
  virtual void Emit(std::string_view name, const nlohmann::json& data) = 0;
};

/// Unsubscribes when destroyed (or on Reset).
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      Reset();
      cancel_ = std::exchange(o.cancel_, nullptr);
    }
    return *this;
  }
  ~Subscription() { Reset(); }
  void Reset() {
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

 private:
  std::function<void()> cancel_;
};

/// An in-process bus. Handlers run synchronously on the emitting thread, in
/// subscription order, and must not block; a handler may unsubscribe itself.
class EventBus : public EventEmitter {
 public:
  using Handler = std::function<void(std::string_view name, const nlohmann::json& data)>;

  void Emit(std::string_view name, const nlohmann::json& data) override;
  /// Receives every event whose name equals `name`; "*" receives all events.
  [[nodiscard]] Subscription Subscribe(std::string name, Handler h);

 private:
  struct Entry {
    uint64_t id;
    std::string name;
    std::shared_ptr<Handler> handler;
  };
  std::mutex mu_;
  uint64_t next_id_ = 1;           // guarded by mu_
  std::vector<Entry> entries_;     // guarded by mu_
};

/// The window shell of the running program, when the context carries one.
inline constexpr ContextKey<std::shared_ptr<EventEmitter>> kEmitterKey{"emitter"};

/// A context carrying `emitter` for code that reports to the page.
inline Context WithEmitter(const Context& ctx, std::shared_ptr<EventEmitter> emitter) {
  return ctx.WithValue(kEmitterKey, std::move(emitter));
}

/// Emits through the context's emitter; does nothing when there is none.
inline void EmitEvent(const Context& ctx, std::string_view name, const nlohmann::json& data = nullptr) {
  if (auto* e = ctx.Value(kEmitterKey); e && *e) (*e)->Emit(name, data);
}

}  // namespace corvida
