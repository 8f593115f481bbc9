#include "core/language.h"
#include "core/stringx.h"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvida::resources {
extern const std::string_view language_json;
}  // namespace corvida::resources

namespace corvida::language {
namespace {

struct Table {
  std::vector<LanguageName> rows;
  std::unordered_map<std::string, size_t> index;  // lower-case tag → row
};

Table Load() {
  Table table;
  try {
    for (const auto& row : nlohmann::json::parse(resources::language_json)) {
      table.rows.push_back({row.at("tag").get<std::string>(), row.at("name").get<std::string>()});
    }
  } catch (const nlohmann::json::exception& e) {
    fmt::print(stderr, "shared.language.languageJSON: json.Unmarshal failed: {}\n", e.what());
    std::abort();
  }
  for (size_t i = 0; i < table.rows.size(); ++i) table.index.emplace(stringx::AsciiLower(table.rows[i].Tag), i);
  return table;
}

const Table& Get() {
  // Never destroyed: threads may still look names up while the process exits.
  static const Table& table = *new Table(Load());
  return table;
}

}  // namespace

const std::vector<LanguageName>& LanguageNames() { return Get().rows; }

std::optional<std::string> LanguageNameOf(std::string_view tag) {
  if (auto i = LanguageIndexOf(tag)) return Get().rows[*i].Name;
  return std::nullopt;
}

std::optional<size_t> LanguageIndexOf(std::string_view tag) {
  const Table& table = Get();
  auto it = table.index.find(stringx::AsciiLower(tag));
  if (it == table.index.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvida::language
