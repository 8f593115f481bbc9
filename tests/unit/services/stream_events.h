#pragma once
// Collects the payloads of one task event from an event bus, for assertions.

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.h"

namespace corvida::services {

class StreamEvents {
 public:
  StreamEvents(EventBus& bus, std::string name)
      : sub_(bus.Subscribe(std::move(name), [this](std::string_view, const nlohmann::json& d) {
          std::lock_guard lk(mu_);
          all_.push_back(d);
        })) {}
  std::vector<nlohmann::json> All() const {
    std::lock_guard lk(mu_);
    return all_;
  }
  /// The final events ("done" set) of task `id`, in order.
  std::vector<nlohmann::json> Final(const std::string& id) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : All()) {
      if (e.value("taskID", "") == id && e.value("done", false)) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> all_;
  Subscription sub_;
};

}  // namespace corvida::services
