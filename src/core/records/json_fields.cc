#include "core/records/json_fields.h"

#include <climits>
#include <cmath>

#include <fmt/format.h>

#include "core/base64.h"

namespace corvida::records {

namespace detail {

void ThrowTypeError(const Json& v, std::string_view expected) {
  throw Json::type_error::create(
      302, fmt::format("type must be {}, but is {}", expected, v.type_name()), nullptr);
}

void RethrowAt(std::string_view segment, const Json::exception& e) {
  // what() is "[json.exception.<kind>.<id>] <text>"; <text> starts with '/'
  // once a location has been attached.
  std::string_view text = e.what();
  if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  std::string located = text.starts_with('/') ? fmt::format("/{}{}", segment, text)
                                              : fmt::format("/{}: {}", segment, text);
  if (dynamic_cast<const Json::type_error*>(&e) != nullptr) {
    throw Json::type_error::create(e.id, located, nullptr);
  }
  if (dynamic_cast<const Json::other_error*>(&e) != nullptr) {
    throw Json::other_error::create(e.id, located, nullptr);
  }
  throw;
}

void Decode(const Json& v, std::string& out) {
  if (!v.is_string()) ThrowTypeError(v, "string");
  out = v.get_ref<const std::string&>();
}

void Decode(const Json& v, bool& out) {
  if (!v.is_boolean()) ThrowTypeError(v, "boolean");
  out = v.get<bool>();
}

void Decode(const Json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) ThrowTypeError(v, "64-bit integer");
    out = static_cast<std::int64_t>(u);
    return;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return;
  }
  if (v.is_number_float()) {
    // 2^63 is exactly representable; anything at or above it does not fit.
    double d = v.get<double>();
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      out = static_cast<std::int64_t>(d);
      return;
    }
  }
  ThrowTypeError(v, "integer");
}

void Decode(const Json& v, double& out) {
  if (!v.is_number()) ThrowTypeError(v, "number");
  out = v.get<double>();
}

void Decode(const Json& v, Json& out) { out = v; }

void Decode(const Json& v, Bytes& out) {
  if (!v.is_string()) ThrowTypeError(v, "Base64 string");
  auto bytes = base64::DecodeStd(v.get_ref<const std::string&>());
  if (!bytes) throw Json::other_error::create(501, bytes.error().Text(), nullptr);
  out.assign(bytes->begin(), bytes->end());
}

Json Encode(const Bytes& v) {
  return base64::EncodeStd(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
}

}  // namespace detail
}  // namespace corvida::records
