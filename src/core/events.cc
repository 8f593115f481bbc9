#include "core/events.h"

namespace corvida {

void EventBus::Emit(std::string_view name, const nlohmann::json& data) {
  std::vector<std::shared_ptr<Handler>> targets;
  {
    std::lock_guard lk(mu_);
    for (const auto& e : entries_) {
      if (e.name == "*" || e.name == name) targets.push_back(e.handler);
    }
  }
  for (const auto& h : targets) (*h)(name, data);
}

Subscription EventBus::Subscribe(std::string name, Handler h) {
  std::lock_guard lk(mu_);
  uint64_t id = next_id_++;
  entries_.push_back({id, std::move(name), std::make_shared<Handler>(std::move(h))});
  return Subscription([this, id] {
    std::lock_guard lk2(mu_);
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  });
}

}  // namespace corvida
