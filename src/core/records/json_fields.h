#pragma once
// Table-driven JSON mapping for the wire records. Internal to the record files.
//
// A record lists its fields once, each as Key("json_key", &R::Member) or
// OmitEmpty("json_key", &R::Member); WriteFields and ReadFields turn that table
// into encoding and decoding:
//
// - Encoding writes every Key field, and every OmitEmpty field whose value is
//   not empty: empty string, list or map, zero number, false, absent optional,
//   null pointer, null JSON value. A nested record is never empty.
// - Decoding ignores unknown and missing keys and treats a null value like a
//   missing key (the member keeps its default). A value of the wrong JSON type
//   throws nlohmann::json::type_error whose text starts with the location as a
//   JSON pointer ("/medias/0/variants/1/quality: type must be ...").
//   Integer members also accept integral floats (1080.0), which some
//   extractors send; they reject strings, booleans and fractions.
// - Byte strings travel as standard Base64 text with padding; text that is
//   not valid Base64 throws other_error 501 (with the location as above).
//
// Member types handled: std::string, bool, std::int64_t, double,
// nlohmann::json, Bytes, std::optional, std::shared_ptr, std::vector,
// std::map<std::string, T>, and records that have their own to_json/from_json.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvida::records {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

namespace detail {

/// Throws type_error 302 "type must be <expected>, but is <actual>".
[[noreturn]] void ThrowTypeError(const Json& v, std::string_view expected);
/// Called from a catch handler: rethrows the decode error `e` with `segment`
/// prepended to the location it names.
[[noreturn]] void RethrowAt(std::string_view segment, const Json::exception& e);

template <class F>
void AtLocation(std::string_view segment, F&& decode) {
  try {
    decode();
  } catch (const Json::exception& e) {
    RethrowAt(segment, e);
  }
}

// --- decoding (null has been filtered out by the caller) ---

void Decode(const Json& v, std::string& out);
void Decode(const Json& v, bool& out);
void Decode(const Json& v, std::int64_t& out);
void Decode(const Json& v, double& out);
void Decode(const Json& v, Json& out);
void Decode(const Json& v, Bytes& out);
template <class T>
void Decode(const Json& v, std::optional<T>& out);
template <class T>
void Decode(const Json& v, std::shared_ptr<T>& out);
template <class T>
void Decode(const Json& v, std::vector<T>& out);
template <class T>
void Decode(const Json& v, std::map<std::string, T>& out);
template <class T>
void Decode(const Json& v, T& out);

template <class T>
void Decode(const Json& v, std::optional<T>& out) {
  T value{};
  Decode(v, value);
  out = std::move(value);
}

template <class T>
void Decode(const Json& v, std::shared_ptr<T>& out) {
  auto value = std::make_shared<T>();
  Decode(v, *value);
  out = std::move(value);
}

template <class T>
void Decode(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) ThrowTypeError(v, "array");
  out.clear();
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    T& item = out.emplace_back();
    if (v[i].is_null()) continue;
    AtLocation(std::to_string(i), [&] { Decode(v[i], item); });
  }
}

template <class T>
void Decode(const Json& v, std::map<std::string, T>& out) {
  if (!v.is_object()) ThrowTypeError(v, "object");
  out.clear();
  for (const auto& [key, value] : v.items()) {
    T& item = out[key];
    if (value.is_null()) continue;
    AtLocation(key, [&] { Decode(value, item); });
  }
}

/// Records: their own from_json (found by argument-dependent lookup).
template <class T>
void Decode(const Json& v, T& out) {
  static_assert(std::is_class_v<T>, "use std::int64_t, double, bool or std::string members");
  v.get_to(out);
}

// --- encoding ---

inline Json Encode(const std::string& v) { return v; }
inline Json Encode(bool v) { return v; }
inline Json Encode(std::int64_t v) { return v; }
inline Json Encode(double v) { return v; }
inline Json Encode(const Json& v) { return v; }
Json Encode(const Bytes& v);
template <class T>
Json Encode(const std::optional<T>& v);
template <class T>
Json Encode(const std::shared_ptr<T>& v);
template <class T>
Json Encode(const std::vector<T>& v);
template <class T>
Json Encode(const std::map<std::string, T>& v);
template <class T>
Json Encode(const T& v);

template <class T>
Json Encode(const std::optional<T>& v) {
  return v ? Encode(*v) : Json(nullptr);
}

template <class T>
Json Encode(const std::shared_ptr<T>& v) {
  return v ? Encode(*v) : Json(nullptr);
}

template <class T>
Json Encode(const std::vector<T>& v) {
  Json out = Json::array();
  for (const auto& item : v) out.push_back(Encode(item));
  return out;
}

template <class T>
Json Encode(const std::map<std::string, T>& v) {
  Json out = Json::object();
  for (const auto& [key, value] : v) out[key] = Encode(value);
  return out;
}

/// Records: their own to_json (found by argument-dependent lookup).
template <class T>
Json Encode(const T& v) {
  static_assert(std::is_class_v<T>, "use std::int64_t, double, bool or std::string members");
  return Json(v);
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v.is_null();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v == nullptr; }) {
    return v == nullptr;
  } else {
    static_assert(requires { v.empty(); }, "a nested record is never empty: use Key");
    return v.empty();
  }
}

}  // namespace detail

/// One entry of a record's field table; OmitEmpty is part of the type so that
/// only omitted fields need an emptiness test.
template <class R, class M, bool Omit>
struct Field {
  static constexpr bool kOmitEmpty = Omit;
  std::string_view key;
  M R::*member;
};

/// A field that is always written.
template <class R, class M>
constexpr Field<R, M, false> Key(std::string_view key, M R::*member) {
  return {key, member};
}

/// A field that is left out when its value is empty.
template <class R, class M>
constexpr Field<R, M, true> OmitEmpty(std::string_view key, M R::*member) {
  return {key, member};
}

/// True when object `j` holds `key` with a non-null value.
inline bool HasValue(const Json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && !it->is_null();
}

/// Decodes `key` of object `j` into `out`; absent or null leaves `out` untouched.
template <class T>
void ReadKey(const Json& j, std::string_view key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  detail::AtLocation(key, [&] { detail::Decode(*it, out); });
}

/// Replaces `j` with the object the field table describes.
template <class R, class... F>
void WriteFields(Json& j, const R& record, const std::tuple<F...>& fields) {
  j = Json::object();
  auto write = [&](const auto& f) {
    const auto& value = record.*f.member;
    if constexpr (std::decay_t<decltype(f)>::kOmitEmpty) {
      if (detail::IsEmpty(value)) return;
    }
    j[std::string(f.key)] = detail::Encode(value);
  };
  std::apply([&](const auto&... f) { (write(f), ...); }, fields);
}

/// Decodes the table's keys of `j` into `record`. Null leaves the record as it
/// is; any other non-object throws type_error.
template <class R, class... F>
void ReadFields(const Json& j, R& record, const std::tuple<F...>& fields) {
  if (j.is_null()) return;
  if (!j.is_object()) detail::ThrowTypeError(j, "object");
  std::apply([&](const auto&... f) { (ReadKey(j, f.key, record.*f.member), ...); }, fields);
}

}  // namespace corvida::records

/// Defines to_json and from_json of `Type` from its field table. Expand it in
/// the record's namespace, after `using records::Key; using records::OmitEmpty;`.
/// Inside the table `R` names the record: CORVIDA_JSON_RECORD(Cursor, Key("index", &R::Index)).
#define CORVIDA_JSON_RECORD(Type, ...)                              \
  void to_json(::nlohmann::json& j, const Type& v) {                \
    using R = Type;                                                 \
    ::corvida::records::WriteFields(j, v, std::tuple(__VA_ARGS__)); \
  }                                                                 \
  void from_json(const ::nlohmann::json& j, Type& v) {              \
    using R = Type;                                                 \
    ::corvida::records::ReadFields(j, v, std::tuple(__VA_ARGS__));  \
  }
