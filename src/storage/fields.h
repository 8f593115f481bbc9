#pragma once
// Field tables for the settings records: each record lists its fields once
// (name, JSON key, YAML key, flags) in a VisitFields overload, and the
// generic code here derives the JSON form, the YAML form and the dotted-path
// updates from that one list.

#include <cmath>
#include <concepts>
#include <limits>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "core/error.h"

namespace corvida::storage::fields {

enum Flags : unsigned {
  kNone = 0,
  kNoJson = 1,          ///< never in the JSON form
  kNoYaml = 2,          ///< never in the YAML form
  kJsonOmitEmpty = 4,   ///< left out of JSON when empty/zero/null
  kYamlOmitEmpty = 8,   ///< left out of YAML when empty/zero/null
};

struct Field {
  std::string_view name;  ///< the record's field name, matched by dotted paths
  std::string_view json;
  std::string_view yaml;
  unsigned flags = kNone;
};

/// Records declare `template <class S, class V> void VisitFields(S& self, V&& v)`
/// (S = T or const T) calling `v(Field{...}, self.Member)` per field.
template <typename T>
concept Record = requires(T& t) { VisitFields(t, [](const Field&, auto&) {}); };

// ---- emptiness ----
template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (requires { v.has_value(); }) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

// ---- JSON ----

/// True when `d` is a whole number inside T's range (so the conversion is defined).
template <typename T>
bool FitsWhole(double d) {
  // The bounds are powers of two (or zero), exactly representable as doubles.
  const double lo = std::is_signed_v<T> ? -std::ldexp(1.0, std::numeric_limits<T>::digits) : 0.0;
  const double hi = std::ldexp(1.0, std::numeric_limits<T>::digits);
  return std::isfinite(d) && std::trunc(d) == d && d >= lo && d < hi;
}

template <typename T>
nlohmann::json ToJson(const T& v);

template <typename T>
nlohmann::json ToJson(const T& v) {
  if constexpr (Record<T>) {
    nlohmann::json j = nlohmann::json::object();
    VisitFields(v, [&](const Field& f, const auto& m) {
      if ((f.flags & kNoJson) || ((f.flags & kJsonOmitEmpty) && IsEmpty(m))) return;
      j[std::string(f.json)] = ToJson(m);
    });
    return j;
  } else if constexpr (requires { v.has_value(); *v; }) {
    return v ? ToJson(*v) : nlohmann::json();
  } else if constexpr (requires { typename T::mapped_type; }) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, x] : v) j[k] = ToJson(x);
    return j;
  } else if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string>) {
    nlohmann::json j = nlohmann::json::array();
    for (const auto& x : v) j.push_back(ToJson(x));
    return j;
  } else {
    return nlohmann::json(v);
  }
}

/// Decodes `j` into `out` with strict types. Keys missing from an object keep
/// the value `out` already has; a value of the wrong type fails and names its path.
template <typename T>
Status FromJson(const nlohmann::json& j, T& out, const std::string& path);

template <typename T>
Status FromJson(const nlohmann::json& j, T& out, const std::string& path) {
  auto mismatch = [&](std::string_view want) {
    return Failf("{}: expected {}, got {}", path.empty() ? "value" : path, want, j.type_name());
  };
  if constexpr (Record<T>) {
    if (!j.is_object()) return mismatch("object");
    Status st;
    VisitFields(out, [&](const Field& f, auto& m) {
      if (!st || (f.flags & kNoJson)) return;
      if (auto it = j.find(std::string(f.json)); it != j.end()) {
        st = FromJson(*it, m, path.empty() ? std::string(f.json) : path + "." + std::string(f.json));
      }
    });
    return st;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return mismatch("boolean");
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_unsigned() && std::in_range<T>(j.get<uint64_t>())) {
      out = static_cast<T>(j.get<uint64_t>());
    } else if (j.is_number_integer() && !j.is_number_unsigned() && std::in_range<T>(j.get<int64_t>())) {
      out = static_cast<T>(j.get<int64_t>());
    } else if (j.is_number_float() && FitsWhole<T>(j.get<double>())) {
      out = static_cast<T>(j.get<double>());  // JavaScript numbers arrive as doubles
    } else {
      return mismatch("integer");
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return mismatch("string");
    out = j.get<std::string>();
  } else if constexpr (requires { out.has_value(); *out; }) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (auto s = FromJson(j, v, path); !s) return s;
    out = std::move(v);
  } else if constexpr (requires { typename T::mapped_type; }) {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (!j.is_object()) return mismatch("object");
    T m;
    for (const auto& [k, x] : j.items()) {
      typename T::mapped_type v{};
      if (auto s = FromJson(x, v, path + "." + k); !s) return s;
      m.emplace(k, std::move(v));
    }
    out = std::move(m);
  } else {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (!j.is_array()) return mismatch("array");
    T list;
    for (size_t i = 0; i < j.size(); ++i) {
      typename T::value_type v{};
      if (auto s = FromJson(j[i], v, path + "[" + std::to_string(i) + "]"); !s) return s;
      list.push_back(std::move(v));
    }
    out = std::move(list);
  }
  return {};
}

// ---- YAML ----
template <typename T>
YAML::Node ToYaml(const T& v);

template <typename T>
YAML::Node ToYaml(const T& v) {
  if constexpr (Record<T>) {
    YAML::Node n(YAML::NodeType::Map);
    VisitFields(v, [&](const Field& f, const auto& m) {
      if ((f.flags & kNoYaml) || ((f.flags & kYamlOmitEmpty) && IsEmpty(m))) return;
      n[std::string(f.yaml)] = ToYaml(m);
    });
    return n;
  } else if constexpr (requires { v.has_value(); *v; }) {
    return v ? ToYaml(*v) : YAML::Node(YAML::NodeType::Null);
  } else if constexpr (requires { typename T::mapped_type; }) {
    YAML::Node n(YAML::NodeType::Map);
    for (const auto& [k, x] : v) n[k] = ToYaml(x);
    return n;
  } else if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string>) {
    YAML::Node n(YAML::NodeType::Sequence);
    for (const auto& x : v) n.push_back(ToYaml(x));
    return n;
  } else {
    return YAML::Node(v);
  }
}

/// Decodes a YAML node over `out` (absent keys keep their values, map keys
/// merge, lists are replaced). Fails on a value of the wrong type, unless
/// `skipped` is given: then a record's field of the wrong type keeps the
/// value it has (its default) alone, and the failure's text is appended there.
template <typename T>
Status FromYaml(const YAML::Node& n, T& out, const std::string& path, std::vector<std::string>* skipped = nullptr);

template <typename T>
Status FromYaml(const YAML::Node& n, T& out, const std::string& path, std::vector<std::string>* skipped) {
  auto mismatch = [&](std::string_view want) { return Failf("{}: expected {}", path.empty() ? "document" : path, want); };
  if (!n || n.IsNull()) return {};  // an empty value keeps what is there
  if constexpr (Record<T>) {
    if (!n.IsMap()) return mismatch("mapping");
    Status st;
    VisitFields(out, [&](const Field& f, auto& m) {
      if (!st || (f.flags & kNoYaml)) return;
      if (auto child = n[std::string(f.yaml)]) {
        auto s = FromYaml(child, m, path.empty() ? std::string(f.yaml) : path + "." + std::string(f.yaml), skipped);
        if (!s && skipped) skipped->push_back(s.error().Text());
        else st = s;
      }
    });
    return st;
  } else if constexpr (requires { out.has_value(); *out; }) {
    typename T::value_type v{};
    if (auto s = FromYaml(n, v, path, skipped); !s) return s;
    out = std::move(v);
  } else if constexpr (requires { typename T::mapped_type; }) {
    if (!n.IsMap()) return mismatch("mapping");
    for (const auto& kv : n) {
      auto key = kv.first.as<std::string>();
      if (auto s = FromYaml(kv.second, out[key], path + "." + key, skipped); !s) return s;
    }
  } else if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string>) {
    if (!n.IsSequence()) return mismatch("sequence");
    T list;
    for (size_t i = 0; i < n.size(); ++i) {
      typename T::value_type v{};
      if (auto s = FromYaml(n[i], v, path + "[" + std::to_string(i) + "]", skipped); !s) return s;
      list.push_back(std::move(v));
    }
    out = std::move(list);
  } else {
    if (!n.IsScalar()) return mismatch("scalar");
    T v{};
    if (!YAML::convert<T>::decode(n, v)) return mismatch(std::is_same_v<T, bool> ? "boolean" : "number");
    out = std::move(v);
  }
  return {};
}

// ---- dotted paths ----

/// Selects the field named by `segs` (each segment with its first letter
/// upper-cased must equal a field name exactly) and replaces it with `value`,
/// which must have the field's type. A record value replaces the whole record.
template <typename T>
Status SetPath(T& obj, std::span<const std::string> segs, const nlohmann::json& value, const std::string& key) {
  std::string want = segs.front();
  if (!want.empty() && want[0] >= 'a' && want[0] <= 'z') want[0] = static_cast<char>(want[0] - 'a' + 'A');
  bool found = false;
  Status st;
  VisitFields(obj, [&](const Field& f, auto& m) {
    if (found || f.name != want) return;
    found = true;
    using M = std::remove_cvref_t<decltype(m)>;
    if (segs.size() == 1) {
      M fresh{};
      st = FromJson(value, fresh, key);
      if (st) m = std::move(fresh);
    } else if constexpr (Record<M>) {
      st = SetPath(m, segs.subspan(1), value, key);
    } else {
      found = false;
    }
  });
  if (!found) return Failf("invalid key path({})", key);
  return st;
}

}  // namespace corvida::storage::fields
