#include "task/manager.h"

#include <mutex>

namespace corvida::task {

TaskContext WithContextTaskID(const Context& parent, std::string id) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  return TaskContext{std::move(id), ctx, cancel};
}

bool Manager::Add(const TaskContext& t) {
  std::unique_lock lk(mu_);
  return pool_.emplace(t.ID, t).second;
}

std::optional<TaskContext> Manager::Get(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = pool_.find(id);
  if (it == pool_.end()) return std::nullopt;
  return it->second;
}

void Manager::Cancel(const std::vector<std::string>& ids) {
  std::unique_lock lk(mu_);
  for (const auto& id : ids) {
    auto it = pool_.find(id);
    if (it == pool_.end()) continue;
    it->second.Cancel.Cancel();
    pool_.erase(it);
  }
}

void Manager::Release(const TaskContext& t) {
  t.Cancel.Cancel();
  std::unique_lock lk(mu_);
  auto it = pool_.find(t.ID);
  if (it != pool_.end() && it->second.Cancel == t.Cancel) pool_.erase(it);
}

void Manager::CancelAll() {
  std::unique_lock lk(mu_);
  for (auto& [id, t] : pool_) t.Cancel.Cancel();
  pool_.clear();
}

size_t Manager::Size() const {
  std::shared_lock lk(mu_);
  return pool_.size();
}

}  // namespace corvida::task
