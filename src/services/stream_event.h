#pragma once
// The one shape of every task event: a JSStreamResp sent through the
// context's emitter.

#include <string>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/events.h"
#include "core/records/types.h"

namespace corvida::services {

/// Emits {taskID, done, error, data} as `event` (empty error and null data
/// are left out). Any thread.
inline void EmitStream(const Context& ctx, const char* event, const std::string& task_id, bool done,
                       std::string error, nlohmann::json data) {
  types::JSStreamResp r;
  r.TaskID = task_id;
  r.Done = done;
  r.Error = std::move(error);
  r.Data = std::move(data);
  EmitEvent(ctx, event, nlohmann::json(r));
}

}  // namespace corvida::services
