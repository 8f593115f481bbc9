#pragma once
// The site table: which site a page URL belongs to, and whether that site is
// outside mainland China ("overseas"). Lookups are by the labels of the
// URL's host: the last three labels, then the last two, then the
// second-to-last one. Thread-safe (the table is immutable).

#include <optional>
#include <string>
#include <string_view>

namespace corvida::extract {

struct Site {
  std::string ID;         ///< site key ("youtube", "douyin", ...)
  bool Overseas = false;  ///< the site is hosted outside mainland China
};

/// Site keys the extractors treat specially.
inline constexpr std::string_view kSiteYouTube = "youtube";
inline constexpr std::string_view kSiteInstagram = "instagram";
/// The music site whose playlists are listed flat.
inline constexpr std::string_view kSiteYunyinyue = "yunyinyue";

/// The site of `url`, or nothing when the URL does not parse, its host has
/// no dot, or no label combination of the host is in the table.
std::optional<Site> GetByURL(std::string_view url);

/// 1 when `url` belongs to an overseas site, else 0.
int IsOversea(std::string_view url);

/// True when `url`'s site key is `site_id`.
bool IsSite(std::string_view url, std::string_view site_id);

}  // namespace corvida::extract
