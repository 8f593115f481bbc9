#pragma once
// What leaves the computer in a usage event or a crash report is cleaned
// first: secrets (proxy passwords, cookies, the sign-in token) are replaced
// by "[Filtered]", and URLs in usage events lose their query strings (which
// often carry tokens), keeping scheme, host and path.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvida::telemetry {

inline constexpr std::string_view kFiltered = "[Filtered]";

/// Thread-safe once built.
class Scrubber {
 public:
  /// Returns the secret values of the moment (the proxy password, the
  /// sign-in token); called once per scrubbed report. May be null.
  using SecretsFunc = std::function<std::vector<std::string>()>;

  explicit Scrubber(SecretsFunc secrets = nullptr) : secrets_(std::move(secrets)) {}

  /// `text` with every known secret value, the password part of any
  /// "scheme://user:password@" and the value after a secret-bearing key
  /// ("Cookie:", "password=", "token": ..., "Authorization:", session ids)
  /// replaced by "[Filtered]".
  std::string Scrub(std::string_view text) const;
  /// Scrub applied to every string (values and keys) of a JSON document.
  nlohmann::json ScrubJSON(const nlohmann::json& doc) const;

 private:
  std::string ScrubText(std::string_view text, const std::vector<std::string>& secrets) const;
  nlohmann::json ScrubJSONWith(const nlohmann::json& doc, const std::vector<std::string>& secrets) const;

  SecretsFunc secrets_;
};

/// `text` with every http(s) URL in it reduced to scheme, host and path: no
/// user information, port, query or fragment.
std::string ReduceURLs(std::string_view text);

}  // namespace corvida::telemetry
