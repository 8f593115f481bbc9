#pragma once
// Values carried in a task's context, each under its own key so nothing can
// collide with them, and a reader that stops when its context ends.

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/header.h"
#include "core/io.h"

namespace corvida::contextx {

/// The proxy setting every outgoing request reads: "", "direct", "system" or a proxy URL.
inline constexpr ContextKey<std::string> kProxyKey{"proxy"};

/// A per-task map shared by every context derived from the task's context.
/// Guarded by its own lock, so parallel steps of a task may read and write it.
class Cache {
 public:
  void Set(const std::string& key, std::any value) {
    std::lock_guard lk(mu_);
    m_[key] = std::move(value);
  }
  template <typename T>
  std::optional<T> Get(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    if (auto* v = std::any_cast<T>(&it->second)) return *v;
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::any> m_;
};

/// A context carrying a fresh, empty cache.
Context InitCacheContext(const Context& ctx);
/// Stores into the context's cache; a context without one gets a new cache first.
Context WithCacheValueFromContext(const Context& ctx, const std::string& key, std::any value);
/// The value stored under `key` when it has exactly type T.
template <typename T>
std::optional<T> GetCacheValueFromContext(const Context& ctx, const std::string& key);

Context WithCookieFile(const Context& ctx, std::string path);
std::string GetCookieFile(const Context& ctx);
Context WithHeaderContext(const Context& ctx, Header h);
std::optional<Header> GetHeaderFromContext(const Context& ctx);
Context WithLanguage(const Context& ctx, std::string lang);
std::string GetLanguage(const Context& ctx);
/// "cli" or "browser-extension"; empty for the desktop page.
Context WithSource(const Context& ctx, std::string source);
std::string GetSource(const Context& ctx);
/// The proxy value of the context ("" when none was set).
std::string GetProxy(const Context& ctx);

/// Stops reading once `ctx` has ended: a read then fails with the context's error.
class Reader : public io::Reader {
 public:
  Reader(Context ctx, io::Reader& inner) : ctx_(std::move(ctx)), inner_(inner) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (ctx_.Done()) return Fail(ctx_.Err());
    return inner_.Read(buf);
  }

 private:
  Context ctx_;
  io::Reader& inner_;
};
inline Reader NewReader(Context ctx, io::Reader& r) { return Reader(std::move(ctx), r); }

// ---- implementation details ----
inline constexpr ContextKey<std::shared_ptr<Cache>> kCacheKey{"cache"};

template <typename T>
std::optional<T> GetCacheValueFromContext(const Context& ctx, const std::string& key) {
  auto* c = ctx.Value(kCacheKey);
  if (!c || !*c) return std::nullopt;
  return (*c)->Get<T>(key);
}

}  // namespace corvida::contextx
