#include "storage/kv_storage.h"

#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/logging.h"

namespace corvida::storage {
namespace {

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

Result<std::map<std::string, KVEntry>> Decode(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Failf("invalid JSON document");
  std::map<std::string, KVEntry> out;
  auto it = j.find("entries");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_object()) return Failf("entries is not an object");
  try {
    for (auto& [key, e] : it->items()) {
      KVEntry entry;
      auto value = base64::DecodeStd(e.value("value", std::string()));
      if (!value) return Fail(value.error());
      entry.Value = std::move(*value);
      if (auto x = e.find("expiration"); x != e.end() && !x->is_null()) entry.Expiration = x->get<int64_t>();
      entry.CreatedAt = e.value("created_at", int64_t{0});
      entry.UpdatedAt = e.value("updated_at", int64_t{0});
      out.emplace(key, std::move(entry));
    }
  } catch (const nlohmann::json::exception& ex) {
    return Failf("{}", ex.what());
  }
  return out;
}

}  // namespace

KVStorage::KVStorage(LocalStorage file, KVStorageConfig config, NowFunc now)
    : file_(std::move(file)), config_(config), now_(now ? std::move(now) : NowFunc(SystemNow)) {
  if (file_.Missing()) {
    // A first start: nothing stored yet.
  } else if (auto text = file_.Load(); !text) {
    logging::Warn("kv_storage: 加载文件失败，从空数据开始", {{"err", text.error()}, {"path", file_.Path().string()}});
    keep_broken_ = true;
  } else if (!text->empty()) {
    if (auto m = Decode(*text)) {
      entries_ = std::move(*m);
    } else {
      logging::Error("kv_storage: 反序列化失败，从空数据开始", {{"err", m.error()}, {"path", file_.Path().string()}});
      keep_broken_ = true;
    }
  }
  sweeper_ = std::thread([this] { SweepLoop(); });
}

KVStorage::~KVStorage() {
  {
    std::lock_guard lk(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  sweeper_.join();
}

Status KVStorage::Set(const std::string& key, std::string value, std::chrono::nanoseconds ttl) {
  int64_t now = now_();
  KVEntry e{std::move(value), ttl.count() > 0 ? std::optional<int64_t>(now + ttl.count()) : std::nullopt, now, now};
  {
    std::unique_lock lk(mu_);
    entries_[key] = std::move(e);
  }
  return SaveIfAuto();
}

Status KVStorage::SetInt(const std::string& key, int64_t value, std::chrono::nanoseconds ttl) {
  return Set(key, std::to_string(value), ttl);
}

Result<std::string> KVStorage::Get(const std::string& key) {
  {
    std::shared_lock lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return Failf("key not found: {}", key);
    if (!Expired(it->second, now_())) return it->second.Value;
  }
  (void)Delete(key);
  return Failf("key expired: {}", key);
}

int64_t KVStorage::GetInt(const std::string& key, int64_t def) {
  auto v = Get(key);
  if (!v) return def;
  return ParseInt(*v).value_or(def);
}

bool KVStorage::Has(const std::string& key) {
  {
    std::shared_lock lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    if (!Expired(it->second, now_())) return true;
  }
  (void)Delete(key);
  return false;
}

Status KVStorage::Delete(const std::string& key) {
  {
    std::unique_lock lk(mu_);
    entries_.erase(key);
  }
  return SaveIfAuto();
}

std::pair<int64_t, Error> KVStorage::IncrementWithTTL(const std::string& key, int64_t delta,
                                                      std::chrono::nanoseconds ttl) {
  int64_t result;
  {
    std::unique_lock lk(mu_);
    int64_t now = now_();
    std::optional<int64_t> keep_expiration;
    result = delta;
    if (auto it = entries_.find(key); it != entries_.end() && !Expired(it->second, now)) {
      if (auto v = ParseInt(it->second.Value)) result = *v + delta;
      keep_expiration = it->second.Expiration;
    }
    KVEntry e{std::to_string(result), ttl.count() > 0 ? std::optional<int64_t>(now + ttl.count()) : keep_expiration,
              now, now};
    entries_[key] = std::move(e);
  }
  auto s = SaveIfAuto();
  return {result, s ? Error() : s.error()};
}

Status KVStorage::SaveIfAuto() {
  if (!config_.AutoSave) return {};
  if (auto s = Save(); !s) return Fail(Error::Wrap("failed to save", s.error()));
  return {};
}

Status KVStorage::Save() {
  // One writer at a time, so an older snapshot never lands after a newer one.
  std::lock_guard save_lk(save_mu_);
  std::string text;
  {
    std::shared_lock lk(mu_);
    nlohmann::json entries = nlohmann::json::object();
    for (const auto& [key, e] : entries_) {
      nlohmann::json j;
      j["value"] = base64::EncodeStd(e.Value);
      if (e.Expiration) j["expiration"] = *e.Expiration;
      j["created_at"] = e.CreatedAt;
      j["updated_at"] = e.UpdatedAt;
      entries[key] = std::move(j);
    }
    text = nlohmann::json{{"entries", std::move(entries)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (static_cast<int64_t>(text.size()) > config_.MaxFileSize) {
    return Failf("data size {} exceeds maximum file size {}", text.size(), config_.MaxFileSize);
  }
  if (keep_broken_) {
    // The unreadable file is the user's data: it moves aside whole before
    // the first write replaces it.
    if (auto aside = file_.MoveAside()) {
      logging::Error("kv_storage: unreadable file moved aside", {{"path", file_.Path().string()}, {"aside", aside->string()}});
    } else if (!file_.Missing()) {
      return Fail(aside.error());
    }
    keep_broken_ = false;
  }
  if (auto s = file_.Store(text); !s) return s;
  last_save_ = now_();
  return {};
}

size_t KVStorage::Sweep() {
  std::vector<std::string> expired;
  {
    std::shared_lock lk(mu_);
    int64_t now = now_();
    for (const auto& [key, e] : entries_) {
      if (Expired(e, now)) expired.push_back(key);
    }
  }
  if (expired.empty()) return 0;
  {
    std::unique_lock lk(mu_);
    int64_t now = now_();
    for (const auto& key : expired) {
      // Re-checked: the key may have been set again since it was collected.
      if (auto it = entries_.find(key); it != entries_.end() && Expired(it->second, now)) entries_.erase(it);
    }
  }
  if (config_.AutoSave) (void)Save();
  return expired.size();
}

void KVStorage::SweepLoop() {
  std::unique_lock lk(stop_mu_);
  while (!stop_cv_.wait_for(lk, config_.CleanupInterval, [&] { return stop_; })) {
    lk.unlock();
    Sweep();
    lk.lock();
  }
}

}  // namespace corvida::storage
