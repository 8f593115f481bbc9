#include "core/contextx.h"

namespace corvida::contextx {
namespace {

constexpr ContextKey<std::string> kCookieFileKey{"cookieFile"};
constexpr ContextKey<Header> kHeaderKey{"header"};
constexpr ContextKey<std::string> kLanguageKey{"language"};
constexpr ContextKey<std::string> kSourceKey{"source"};

std::string StringValue(const Context& ctx, const ContextKey<std::string>& key) {
  auto* v = ctx.Value(key);
  return v ? *v : std::string();
}

}  // namespace

Context InitCacheContext(const Context& ctx) { return ctx.WithValue(kCacheKey, std::make_shared<Cache>()); }

Context WithCacheValueFromContext(const Context& ctx, const std::string& key, std::any value) {
  if (auto* c = ctx.Value(kCacheKey); c && *c) {
    (*c)->Set(key, std::move(value));
    return ctx;
  }
  Context out = InitCacheContext(ctx);
  (*out.Value(kCacheKey))->Set(key, std::move(value));
  return out;
}

Context WithCookieFile(const Context& ctx, std::string path) { return ctx.WithValue(kCookieFileKey, std::move(path)); }
std::string GetCookieFile(const Context& ctx) { return StringValue(ctx, kCookieFileKey); }

Context WithHeaderContext(const Context& ctx, Header h) { return ctx.WithValue(kHeaderKey, std::move(h)); }
std::optional<Header> GetHeaderFromContext(const Context& ctx) {
  auto* h = ctx.Value(kHeaderKey);
  return h ? std::optional<Header>(*h) : std::nullopt;
}

Context WithLanguage(const Context& ctx, std::string lang) { return ctx.WithValue(kLanguageKey, std::move(lang)); }
std::string GetLanguage(const Context& ctx) { return StringValue(ctx, kLanguageKey); }

Context WithSource(const Context& ctx, std::string source) { return ctx.WithValue(kSourceKey, std::move(source)); }
std::string GetSource(const Context& ctx) { return StringValue(ctx, kSourceKey); }

std::string GetProxy(const Context& ctx) { return StringValue(ctx, kProxyKey); }

}  // namespace corvida::contextx
