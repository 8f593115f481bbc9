#include "core/errs.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/jsonx.h"
#include "core/logging.h"
#include "core/netaddr.h"
#include "core/records/client_codes.h"

namespace corvida::errs {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kServerCodes{{
    {"Unknown", "unknown"},
    {"Timeout", "timeout"},
    {"InvalidURL", "invalid_url"},
    {"ExtractFailed", "extract_failed"},
    {"UnsupportedURL", "unsupported_url"},
    {"UnsupportedSite", "unsupported_site"},
    {"PrivateContent", "private_content"},
    {"LiveStreamNotSupported", "live_stream_not_supported"},
    {"PlaylistNotSupported", "playlist_not_supported"},
    {"UserNotFound", "user_not_found"},
    {"NoStory", "no_story"},
    {"ContentDeleted", "content_deleted"},
    {"InvalidPlaylistURL", "invalid_playlist_url"},
    {"MembersOnlyContent", "members_only_content"},
    {"NotPremiered", "not_premiered"},
    {"AgeRestricted", "age_restricted"},
    {"RegionRestricted", "region_restricted"},
    {"Retryable", "retryable"},
}};

// Walks the chain and returns the first element for which `pred` holds.
template <typename Pred>
bool AnyInChain(const Error& err, Pred pred) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (pred(e)) return true;
  }
  return false;
}

bool TcpPrivate(const std::string& addr) { return !addr.empty() && netaddr::IsPrivateAddress(addr); }

std::string ElementType(const Error& e) {
  if (e.AsJS()) return "JSError";
  if (e.AsNetOp()) return "NetOpError";
  if (e.AsUrlOp()) return "UrlError";
  return e.Unwrap() ? "WrapError" : "Error";
}

}  // namespace

std::string NormalizeServerCode(std::string_view code) {
  for (auto [from, to] : kServerCodes) {
    if (from == code) return std::string(to);
  }
  return std::string(code);
}

std::optional<JSError> ParseServerRespError(int status, std::string_view body) {
  nlohmann::json j = jsonx::TryParseOutside(body).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
  std::string why;
  if (j.is_discarded()) {
    why = "invalid JSON";
  } else if (!j.is_object()) {
    why = "not an object";
  } else {
    auto str = [&](const char* k, std::string& out) {
      auto it = j.find(k);
      if (it == j.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    JSError e;
    std::string code;
    if (str("message", e.Message) && str("code", code)) {
      e.HttpCode = status;
      e.ServerCode = NormalizeServerCode(code);
      if (auto d = j.find("detail"); d != j.end()) e.Detail = *d;
      e.NeedCookie = e.ServerCode == "unsupported_url" || e.ServerCode == "extract_failed";
      return e;
    }
    why = "field of the wrong type";
  }
  const std::string raw(body);
  logging::Warn("反序列化服务端返回的错误失败", {{"data", raw}, {"err", why}});
  SentryEventBuilder(Error::New(why)).SetMessage("反序列化服务端返回的错误失败").SetExtra("data", raw).Send();
  return std::nullopt;
}

bool IsStatusUnauthorized(const Error& err) {
  return AnyInChain(err, [](const Error& e) {
    auto* js = e.AsJS();
    return js && js->HttpCode == 401;
  });
}

bool IsForbidden(const Error& err) {
  return AnyInChain(err, [](const Error& e) {
    auto* js = e.AsJS();
    if (!js) return false;
    if (js->HttpCode == 403) return true;
    return js->ClientCode == "serverError" && js->Detail.is_number_integer() && js->Detail.get<int64_t>() == 403;
  });
}

bool Is(const Error& err, std::string_view code) {
  const JSError* js = err.FindJS();
  if (!js) return false;
  return js->ClientCode == code || Is(js->Cause, code);
}

std::string ErrorChain(const Error& err) {
  std::string out;
  for (Error e = err; e; e = e.Unwrap()) {
    std::string text;
    if (auto* js = e.AsJS()) {
      text = !js->Message.empty() ? js->Message : !js->ClientCode.empty() ? js->ClientCode : js->ServerCode;
    } else {
      text = e.Text();
    }
    if (text.empty()) continue;
    if (!out.empty()) out += ": ";
    out += text;
  }
  return out;
}

Error GetOriginalError(const Error& err) {
  Error cur = err;
  for (;;) {
    Error e = cur;
    while (e && !e.AsJS()) e = e.Unwrap();
    if (!e) return cur;
    if (!e.AsJS()->Cause) return e;
    cur = e.AsJS()->Cause;
  }
}

bool IsProxyError(const Error& err) {
  return AnyInChain(err, [](const Error& e) {
    if (auto* u = e.AsUrlOp()) return u->Op == "proxyconnect" || e.Text().find("proxy") != std::string::npos;
    if (auto* n = e.AsNetOp()) return n->Op == "proxyconnect";
    return false;
  });
}

bool IsProxyTimeout(const Error& err, std::string_view proxy_rule) {
  if (!err || proxy_rule.empty() || proxy_rule == "direct") return false;
  bool timeout = AnyInChain(err, [](const Error& e) {
    auto* n = e.AsNetOp();
    return n && n->Timeout;
  });
  if (!timeout) return false;
  return AnyInChain(err, [](const Error& e) {
    auto* n = e.AsNetOp();
    return n && n->Net.starts_with("tcp") && (TcpPrivate(n->RemoteAddr) || TcpPrivate(n->LocalAddr));
  });
}

std::optional<JSError> ConnectFailure(const Error& err) {
  std::optional<JSError> out;
  AnyInChain(err, [&](const Error& e) {
    const NetOpInfo* n = e.AsNetOp();
    if (!n || n->Timeout) return false;
    if (n->Op == "lookup") {
      std::string host = n->RemoteAddr;
      if (const size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
        host.resize(colon);
      }
      out = NewJSError(codes::kHostNotFoundError);
      out->Detail = host;
      return true;
    }
    if (n->Op == "dial") {
      out = NewJSError(codes::kConnectionRefusedError);
      out->Detail = n->RemoteAddr;
      return true;
    }
    return false;
  });
  return out;
}

SentryEventBuilder::SentryEventBuilder(const Error& err, int max_depth) {
  int depth = 0;
  for (Error e = err; e && depth < max_depth; e = e.Unwrap(), ++depth) {
    event_.Exceptions.push_back({ElementType(e), e.Text()});
  }
  // Crash reports list the innermost cause first.
  std::reverse(event_.Exceptions.begin(), event_.Exceptions.end());
}

SentryEventBuilder& SentryEventBuilder::SetLevel(std::string level) {
  event_.Level = std::move(level);
  return *this;
}

SentryEventBuilder& SentryEventBuilder::SetMessage(std::string message) {
  event_.Message = std::move(message);
  return *this;
}

SentryEventBuilder& SentryEventBuilder::SetExtra(const std::string& key, nlohmann::json value) {
  event_.Extra[key] = std::move(value);
  return *this;
}

}  // namespace corvida::errs
