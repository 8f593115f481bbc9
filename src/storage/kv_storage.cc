#include "storage/kv_storage.h"

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/jsonx.h"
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

// A time stamp of the file: an integer that fits (never a conversion of an
// out-of-range number).
int64_t Int64(const nlohmann::json& j) {
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<int64_t>();
  if (j.is_number_unsigned() && j.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(j.get<uint64_t>());
  throw std::invalid_argument("not a 64-bit integer");
}

// Decodes the store's file. An entry of the wrong shape is left out alone
// (its key is appended to `skipped`); a document that is not JSON, or not
// an object with an "entries" object, fails whole.
Result<std::map<std::string, KVEntry>> Decode(std::string_view text, std::vector<std::string>& skipped) {
  nlohmann::json j;
  try {
    j = jsonx::ParseOutside(text);
  } catch (const nlohmann::json::exception& ex) {
    return Failf("invalid JSON document: {}", ex.what());
  }
  if (!j.is_object()) return Failf("invalid JSON document");
  std::map<std::string, KVEntry> out;
  auto it = j.find("entries");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_object()) return Failf("entries is not an object");
  for (auto& [key, e] : it->items()) {
    try {
      KVEntry entry;
      auto value = base64::DecodeStd(e.at("value").get_ref<const std::string&>());
      if (!value) throw std::invalid_argument(value.error().Text());
      entry.Value = std::move(*value);
      if (auto x = e.find("expiration"); x != e.end() && !x->is_null()) entry.Expiration = Int64(*x);
      if (auto x = e.find("created_at"); x != e.end()) entry.CreatedAt = Int64(*x);
      if (auto x = e.find("updated_at"); x != e.end()) entry.UpdatedAt = Int64(*x);
      out.emplace(key, std::move(entry));
    } catch (const std::exception&) {
      skipped.push_back(key);
    }
  }
  return out;
}

}  // namespace

KVStorage::KVStorage(LocalStorage file, KVStorageConfig config, NowFunc now)
    : file_(std::move(file)), config_(config), now_(now ? std::move(now) : NowFunc(SystemNow)) {
  if (!file_.Missing()) Load();
  sweeper_ = std::thread([this] { SweepLoop(); });
}

void KVStorage::Load() {
  std::vector<std::string> skipped;
  Error why;
  if (auto text = file_.Load(); !text) {
    why = text.error();
  } else if (text->empty()) {
    current_good_ = false;  // nothing worth keeping as a backup
    return;
  } else if (auto m = Decode(*text, skipped)) {
    entries_ = std::move(*m);
    current_good_ = skipped.empty();
    for (const auto& key : skipped) {
      logging::Warn("kv_storage: entry of the wrong shape left out", {{"key", key}, {"path", file_.Path().string()}});
    }
    return;
  } else {
    why = m.error();
  }
  // The damaged file (a truncated write, say) is kept for the first save to
  // move aside; the entries come from the last good copy.
  keep_broken_ = true;
  skipped.clear();
  auto backup = file_.LoadBackup();
  auto m = backup ? Decode(*backup, skipped) : Result<std::map<std::string, KVEntry>>(Fail(backup.error()));
  if (m) {
    entries_ = std::move(*m);
    logging::Error("kv_storage: 文件损坏，使用上次的备份",
                   {{"err", why}, {"path", file_.Path().string()}, {"entries", std::to_string(entries_.size())}});
  } else {
    logging::Error("kv_storage: 文件损坏且无可用备份，从空数据开始", {{"err", why}, {"path", file_.Path().string()}});
  }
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
  // The file replaced is the last good copy when it decoded whole (or was
  // written by us).
  if (auto s = file_.StoreKeepingBackup(text, current_good_); !s) return s;
  current_good_ = true;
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
