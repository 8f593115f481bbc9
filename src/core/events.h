#pragma once
// How code below the window shell reaches the page: an emitter carried in the
// context. The shell installs its event bus here; tests install a recorder.

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context.h"

namespace corvida {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  /// Sends `name` with `data` to every listener. Thread-safe, never blocks on the page.
  virtual void Emit(std::string_view name, const nlohmann::json& data) = 0;
};

/// The window shell of the running program, when the context carries one.
inline constexpr ContextKey<std::shared_ptr<EventEmitter>> kEmitterKey{"emitter"};

/// Emits through the context's emitter; does nothing when there is none.
inline void EmitEvent(const Context& ctx, std::string_view name, const nlohmann::json& data = nullptr) {
  if (auto* e = ctx.Value(kEmitterKey); e && *e) (*e)->Emit(name, data);
}

}  // namespace corvida
