#include "core/header.h"

namespace corvida {
namespace {

bool IsTokenChar(char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kExtra.find(c) != std::string_view::npos;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  for (char c : key) {
    if (!IsTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void Header::Set(std::string_view key, std::string value) { m_[CanonicalHeaderKey(key)] = {std::move(value)}; }

void Header::Add(std::string_view key, std::string value) { m_[CanonicalHeaderKey(key)].push_back(std::move(value)); }

std::string Header::Get(std::string_view key) const {
  auto* v = Values(key);
  return v && !v->empty() ? v->front() : std::string();
}

const std::vector<std::string>* Header::Values(std::string_view key) const {
  auto it = m_.find(CanonicalHeaderKey(key));
  return it == m_.end() ? nullptr : &it->second;
}

void Header::Del(std::string_view key) { m_.erase(CanonicalHeaderKey(key)); }

}  // namespace corvida
