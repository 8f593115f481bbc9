#pragma once
// The language table: every language tag the program knows (lower case, such
// as "en-us", "zh-hans", "es-419") with its name in that language, in display
// order. Audio tracks and subtitles are named and ordered by it.
//
// Built from the embedded resources/language.json on first use; thread-safe.
// An embedded document that does not decode stops the program (a build
// fault).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvida::language {

struct LanguageName {
  std::string Tag;   ///< lower-case BCP 47 tag ("en-us")
  std::string Name;  ///< own-language display name ("English (United States)")
};

/// The whole table in display order (235 rows).
const std::vector<LanguageName>& LanguageNames();

/// The display name of `tag` (case-insensitive), or nothing when the tag is
/// not in the table.
std::optional<std::string> LanguageNameOf(std::string_view tag);

/// The row number of `tag` (case-insensitive) in LanguageNames(), or nothing
/// when the tag is not in the table.
std::optional<size_t> LanguageIndexOf(std::string_view tag);

}  // namespace corvida::language
