#pragma once
// Which extractor runs first for a URL, and which one runs when it fails:
// the route rules of the preferences name a strategy per host fragment.
// Pure functions; thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/types.h"

namespace corvida::extract {

/// Extractor targets.
inline constexpr std::string_view kTargetServer = "server";
inline constexpr std::string_view kTargetLocal = "local";

/// Strategy names.
inline constexpr std::string_view kStrategyServerOnly = "serverOnly";
inline constexpr std::string_view kStrategyClientOnly = "clientOnly";
inline constexpr std::string_view kStrategyServerFirst = "serverFirst";
inline constexpr std::string_view kStrategyClientFirst = "clientFirst";

/// What the route rules target.
inline constexpr std::string_view kRoutePost = "post";
inline constexpr std::string_view kRoutePlaylist = "playlist";

/// One row of the built-in strategy table.
struct ExtractorStrategy {
  std::string Name;   ///< "serverOnly", ...
  std::string Try;    ///< first extractor: "server" or "local"
  std::string Catch;  ///< second extractor
  bool operator==(const ExtractorStrategy&) const = default;
};

/// The built-in row called `name`, or nothing.
std::optional<ExtractorStrategy> StrategyByName(std::string_view name);

/// The strategy for `url` and `target` ("post" or "playlist"): the last rule
/// whose targets include `target` and one of whose match fragments occurs in
/// the URL's lower-cased host wins. No applying rule, an unparsable URL, or
/// a winning rule whose strategy is not in the built-in table (logged as
/// "未定义的提取策略") give "clientFirst".
ExtractorStrategy SelectStrategy(const std::vector<types::RouteRules>& rules, std::string_view url,
                                 std::string_view target);

/// The page URL handed to the local extractor for a playlist: a YouTube
/// channel page ("/@handle" or "/@handle/featured") becomes its videos tab;
/// a Twitch page gains a "videos" path segment and loses its query unless its
/// path already contains "/videos". Other and unparsable URLs are unchanged.
std::string LinkParse(std::string_view url);

}  // namespace corvida::extract
