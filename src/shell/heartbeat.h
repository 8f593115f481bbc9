#pragma once
#include <chrono>

#include "core/events.h"

namespace corvida::shell {

/// Sends "app:heartbeat" and waits up to `timeout` for "app:heartbeat:ack"
/// from the page; true when the page answered.
bool ProbePage(EventBus& to_page, EventBus& from_page, std::chrono::milliseconds timeout);

}  // namespace corvida::shell
