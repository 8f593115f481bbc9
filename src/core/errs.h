#pragma once
// Classification of errors: what the API service said, what a chain holds,
// and whether a failure came from the proxy.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/telemetry.h"

namespace corvida::errs {

/// Decodes an API error body {"message","code","detail"} into a JSError with
/// HttpCode = status and the server code in snake case; ClientCode is left to
/// the caller. An undecodable body is logged and reported, and gives nullopt.
std::optional<JSError> ParseServerRespError(int status, std::string_view body);

/// The snake-case form of an API error code; unknown codes pass through.
std::string NormalizeServerCode(std::string_view code);

/// A JSError in the chain has HttpCode 401.
bool IsStatusUnauthorized(const Error& err);
/// A JSError in the chain has HttpCode 403, or is a "serverError" whose Detail is 403.
bool IsForbidden(const Error& err);
/// The first JSError of the chain has `code`, or (recursively) its cause does.
bool Is(const Error& err, std::string_view code);
/// The chain's texts joined with ": " (JSError elements give their message,
/// else client code, else server code). Empty for the null error.
std::string ErrorChain(const Error& err);
/// The innermost JSError that has no cause; the error itself when it holds none.
Error GetOriginalError(const Error& err);
/// The failure happened while talking to a proxy.
bool IsProxyError(const Error& err);
/// A timeout while talking to a proxy on a private address (a local proxy
/// that did not answer). Always false for an empty or "direct" rule.
bool IsProxyTimeout(const Error& err, std::string_view proxy_rule);

/// "hostNotFoundError" (Detail: the host) when a name lookup failed, or
/// "connectionRefusedError" (Detail: "host:port") when a direct connection
/// was refused; nothing for any other failure, a proxy's or a time-out.
std::optional<JSError> ConnectFailure(const Error& err);

/// Builds a crash-report event whose exceptions are the elements of an error chain.
class SentryEventBuilder {
 public:
  explicit SentryEventBuilder(const Error& err, int max_depth = 10);
  SentryEventBuilder& SetLevel(std::string level);
  SentryEventBuilder& SetMessage(std::string message);
  SentryEventBuilder& SetExtra(const std::string& key, nlohmann::json value);
  const telemetry::SentryEvent& Event() const { return event_; }
  /// Hands the event to the installed crash reporter.
  void Send() const { telemetry::CaptureEvent(event_); }

 private:
  telemetry::SentryEvent event_;
};

inline SentryEventBuilder NewSentryEventBuilder(const Error& err) { return SentryEventBuilder(err); }

}  // namespace corvida::errs
