#include "core/error.h"

#include <optional>
#include <variant>

namespace corvida {
namespace detail {

struct PlainNode {
  std::string text;
};
struct WrapNode {
  std::string prefix;
  Error cause;
};
struct JSNode {
  JSError record;
};
struct UrlOpNode {
  UrlOpInfo info;
  Error inner;
};
struct NetOpNode {
  NetOpInfo info;
  Error inner;
};

struct ErrorNode {
  std::variant<PlainNode, WrapNode, JSNode, UrlOpNode, NetOpNode> v;
};

}  // namespace detail

using detail::ErrorNode;

Error::Error(const JSError& js)
    : node_(std::make_shared<const ErrorNode>(ErrorNode{detail::JSNode{js}})) {}

Error Error::New(std::string text) {
  return Error(std::make_shared<const ErrorNode>(ErrorNode{detail::PlainNode{std::move(text)}}));
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  if (!cause) return New(std::string(prefix));
  return Error(std::make_shared<const ErrorNode>(
      ErrorNode{detail::WrapNode{std::string(prefix), std::move(cause)}}));
}

Error Error::UrlOp(UrlOpInfo info, Error inner) {
  return Error(std::make_shared<const ErrorNode>(
      ErrorNode{detail::UrlOpNode{std::move(info), std::move(inner)}}));
}

Error Error::NetOp(NetOpInfo info, Error inner) {
  return Error(std::make_shared<const ErrorNode>(
      ErrorNode{detail::NetOpNode{std::move(info), std::move(inner)}}));
}

namespace {
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;
}  // namespace

std::string Error::Text() const {
  if (!node_) return {};
  return std::visit(
      Overloaded{
          [](const detail::PlainNode& n) { return n.text; },
          [](const detail::WrapNode& n) { return n.prefix + ": " + n.cause.Text(); },
          [](const detail::JSNode& n) { return n.record.Error(); },
          [](const detail::UrlOpNode& n) {
            return fmt::format("{} \"{}\": {}", n.info.Op, n.info.URL, n.inner.Text());
          },
          [](const detail::NetOpNode& n) {
            std::string s = n.info.Op;
            if (!n.info.Net.empty()) s += " " + n.info.Net;
            if (!n.info.LocalAddr.empty()) s += " " + n.info.LocalAddr;
            if (!n.info.LocalAddr.empty() && !n.info.RemoteAddr.empty()) s += "->";
            else if (!n.info.RemoteAddr.empty()) s += " ";
            s += n.info.RemoteAddr;
            if (n.inner) s += ": " + n.inner.Text();
            return s;
          },
      },
      node_->v);
}

Error Error::Unwrap() const {
  if (!node_) return {};
  return std::visit(Overloaded{
                        [](const detail::PlainNode&) { return Error(); },
                        [](const detail::WrapNode& n) { return n.cause; },
                        [](const detail::JSNode& n) { return n.record.Cause; },
                        [](const detail::UrlOpNode& n) { return n.inner; },
                        [](const detail::NetOpNode& n) { return n.inner; },
                    },
                    node_->v);
}

const JSError* Error::AsJS() const {
  if (!node_) return nullptr;
  auto* n = std::get_if<detail::JSNode>(&node_->v);
  return n ? &n->record : nullptr;
}

const NetOpInfo* Error::AsNetOp() const {
  if (!node_) return nullptr;
  auto* n = std::get_if<detail::NetOpNode>(&node_->v);
  return n ? &n->info : nullptr;
}

const UrlOpInfo* Error::AsUrlOp() const {
  if (!node_) return nullptr;
  auto* n = std::get_if<detail::UrlOpNode>(&node_->v);
  return n ? &n->info : nullptr;
}

const JSError* Error::FindJS() const {
  for (Error e = *this; e; e = e.Unwrap()) {
    if (auto* js = e.AsJS()) return js;
  }
  return nullptr;
}

bool Error::Is(const Error& target) const {
  if (!target) return !node_;
  for (Error e = *this; e; e = e.Unwrap()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

// ---- JSError ----

void to_json(nlohmann::json& j, const JSError& e) {
  j = nlohmann::json::object();
  j["message"] = e.Message;
  j["httpCode"] = e.HttpCode;
  j["serverCode"] = e.ServerCode;
  j["clientCode"] = e.ClientCode;
  if (!e.Detail.is_null()) j["detail"] = e.Detail;
  j["needCookie"] = e.NeedCookie;
}

void from_json(const nlohmann::json& j, JSError& e) {
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  e.Message = str("message");
  e.ServerCode = str("serverCode");
  e.ClientCode = str("clientCode");
  auto hc = j.find("httpCode");
  e.HttpCode = hc != j.end() && hc->is_number() ? hc->get<int64_t>() : 0;
  auto d = j.find("detail");
  e.Detail = d != j.end() ? *d : nlohmann::json();
  auto nc = j.find("needCookie");
  e.NeedCookie = nc != j.end() && nc->is_boolean() && nc->get<bool>();
}

std::string JSError::Error() const {
  nlohmann::json j = *this;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string JSError::String() const {
  std::string s = Error();
  for (::corvida::Error e = Cause; e; e = e.Unwrap()) s += ": " + e.Text();
  return s;
}

JSError& JSError::Wrap(::corvida::Error cause) & {
  if (cause) Cause = std::move(cause);
  return *this;
}

JSError&& JSError::Wrap(::corvida::Error cause) && {
  if (cause) Cause = std::move(cause);
  return std::move(*this);
}

}  // namespace corvida
