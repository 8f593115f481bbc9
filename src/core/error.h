#pragma once
// The one error value of Corvida: an immutable element of a cause chain.
//
// An element is one of: a plain text, a wrap (prefix + cause, text
// "prefix: cause"), a JSError record (the error that reaches the page and
// the IPC peers), a URL operation failure or a network operation failure (the
// transport errors the proxy classification looks at). Copies share the
// element, so identity comparison works for sentinel errors.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvida {

struct JSError;

/// Details of a failed network operation (dial, read, proxyconnect ...).
struct NetOpInfo {
  std::string Op;          ///< "dial", "read", "proxyconnect", ...
  std::string Net;         ///< "tcp", "tcp4", ...
  std::string RemoteAddr;  ///< "host:port" or "[v6]:port"; may be empty
  std::string LocalAddr;
  bool Timeout = false;    ///< the operation ended because it timed out
};

/// Details of a failed URL operation (an HTTP request).
struct UrlOpInfo {
  std::string Op;   ///< "Get", "Post", "proxyconnect", ...
  std::string URL;
};

namespace detail {
struct ErrorNode;
}

class Error {
 public:
  /// The null error ("no error").
  Error() = default;
  /// A JSError is an error; the element holds a copy of the record.
  Error(const JSError& js);  // NOLINT(google-explicit-constructor)

  static Error New(std::string text);
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }
  /// "prefix: <cause text>". A null cause gives a plain error with the prefix.
  static Error Wrap(std::string_view prefix, Error cause);
  static Error UrlOp(UrlOpInfo info, Error inner);
  static Error NetOp(NetOpInfo info, Error inner);

  explicit operator bool() const { return node_ != nullptr; }

  /// The element's full text (for wraps and operations it includes the cause).
  std::string Text() const;
  /// The next element of the chain, or the null error.
  Error Unwrap() const;

  /// This element as a JSError record, or null.
  const JSError* AsJS() const;
  const NetOpInfo* AsNetOp() const;
  const UrlOpInfo* AsUrlOp() const;

  /// The first JSError of the chain starting here, or null.
  const JSError* FindJS() const;
  /// True when `target` (a sentinel) is this element or any element of the chain.
  bool Is(const Error& target) const;
  /// True when both refer to the same element.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  explicit Error(std::shared_ptr<const detail::ErrorNode> node) : node_(std::move(node)) {}
  std::shared_ptr<const detail::ErrorNode> node_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

/// Shorthand for returning a failure: `return Fail(err);`
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Error::Format(f, std::forward<Args>(args)...));
}

/// The error record that reaches the user interface and the IPC peers.
/// Fields keep the names of the wire record; `Error()` is its JSON text.
struct JSError {
  std::string Message;
  int64_t HttpCode = 0;
  std::string ServerCode;
  std::string ClientCode;
  nlohmann::json Detail;  ///< null = absent (omitted from JSON)
  bool NeedCookie = false;
  ::corvida::Error Cause;  ///< not serialised

  /// JSON text of the record (all serialised keys).
  std::string Error() const;
  /// This record's JSON followed by each cause's text, joined with ": ".
  std::string String() const;
  /// Sets the cause when `cause` is not null; chainable.
  JSError& Wrap(::corvida::Error cause) &;
  JSError&& Wrap(::corvida::Error cause) &&;
  ::corvida::Error Unwrap() const { return Cause; }
  JSError& WithNeedCookie() & { NeedCookie = true; return *this; }
  JSError&& WithNeedCookie() && { NeedCookie = true; return std::move(*this); }
  JSError& WithDetail(nlohmann::json detail) & { Detail = std::move(detail); return *this; }
  JSError&& WithDetail(nlohmann::json detail) && { Detail = std::move(detail); return std::move(*this); }
};

void to_json(nlohmann::json& j, const JSError& e);
void from_json(const nlohmann::json& j, JSError& e);

/// A JSError carrying only a client code.
inline JSError NewJSError(std::string_view client_code) {
  JSError e;
  e.ClientCode = std::string(client_code);
  return e;
}
/// A JSError with a client code and a message.
inline JSError NewJSError(std::string_view client_code, std::string message) {
  JSError e;
  e.ClientCode = std::string(client_code);
  e.Message = std::move(message);
  return e;
}

}  // namespace corvida

template <>
struct fmt::formatter<corvida::Error> : fmt::formatter<std::string> {
  auto format(const corvida::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e ? e.Text() : std::string("<nil>"), ctx);
  }
};
