#pragma once
// HTTP header set with canonical keys ("content-type" → "Content-Type").

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvida {

/// "x-forwarded-for" → "X-Forwarded-For". Keys holding a space or a
/// character outside the token set are returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

class Header {
 public:
  /// Replaces the values of `key`.
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  /// The first value, or "".
  std::string Get(std::string_view key) const;
  const std::vector<std::string>* Values(std::string_view key) const;
  void Del(std::string_view key);
  bool empty() const { return m_.empty(); }
  const std::map<std::string, std::vector<std::string>>& All() const { return m_; }
  bool operator==(const Header&) const = default;

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

}  // namespace corvida
