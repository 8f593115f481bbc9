#pragma once
// Response records of the API service. Keys are the service's, exactly;
// unknown keys are ignored, missing keys and nulls leave the defaults, a value
// of the wrong JSON type fails the decode (nlohmann::json::type_error).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/types.h"

namespace corvida::net {

/// Support contacts shown by the page.
struct CustomerServiceInfo {
  std::string QQ;        ///< "qq"
  std::string QQGroup;   ///< "qqGroup"
  std::string Telegram;  ///< "telegram"
  std::string Discord;   ///< "discord"
  std::string Email;     ///< "email"
  bool operator==(const CustomerServiceInfo&) const = default;
};

/// Installer download URLs of the program per system.
struct DownloadUrls {
  std::vector<std::string> MacAppleSilicon;  ///< "macAppleSilicon"
  std::vector<std::string> MacIntel;         ///< "macIntel"
  std::vector<std::string> Windows;          ///< "windows"
  std::vector<std::string> Linux;            ///< "linux", omitempty (this port's own key)
  bool operator==(const DownloadUrls&) const = default;
};

/// Digests of the program's installer for one system (either may be empty).
struct InstallerDigest {
  std::string Hash;    ///< "hash": MD5, 32 hex digits
  std::string Sha256;  ///< "sha256": 64 hex digits
  bool operator==(const InstallerDigest&) const = default;
};

/// GET /desktop/config.
struct DesktopConfigResp {
  CustomerServiceInfo CustomerService;               ///< "customerService"
  std::string DefaultStrategy;                       ///< "defaultStrategy"
  net::DownloadUrls DownloadUrls;                    ///< "downloadUrls"
  /// "downloadDigests", omitempty (this port's own key): system key → digests
  /// of the installer at "downloadUrls" of that system.
  std::map<std::string, InstallerDigest> DownloadDigests;
  std::string ForcedUpgradeVersion;                  ///< "forcedUpgradeVersion"
  std::string LatestVersion;                         ///< "latestVersion"
  std::vector<types::RouteRules> RouteRules;         ///< "routeRules"
  std::string SiteBaseUrl;                           ///< "siteBaseUrl"
  std::string SiteCustomerServiceUrl;                ///< "siteCustomerServiceUrl"
  std::map<std::string, std::string> Announcement;   ///< "announcement": language code → text
  types::SupportedSite SupportedSites;               ///< "supportedSites"
  bool operator==(const DesktopConfigResp&) const = default;
};

/// GET /user/info.
struct UserInfoResp {
  std::string UserID;                ///< "userId"
  std::string Username;              ///< "username"
  std::string Email;                 ///< "email"
  std::string ProfilePicture;        ///< "profilePicture"
  std::string PreferredLanguageTag;  ///< "preferredLanguageTag"
  bool HasPassword = false;          ///< "hasPassword"
  bool operator==(const UserInfoResp&) const = default;
};

/// One downloadable file of a component for one system.
struct ComponentArtifact {
  std::string Hash;               ///< "hash": MD5 of the file, 32 hex digits
  std::vector<std::string> URLs;  ///< "urls": tried in order
  bool operator==(const ComponentArtifact&) const = default;
};

/// A component version and its files per system (null when not offered).
struct ComponentInfo {
  std::string Version;                               ///< "version"
  std::optional<ComponentArtifact> Windows;          ///< "windows"
  std::optional<ComponentArtifact> MacAppleSilicon;  ///< "macAppleSilicon"
  std::optional<ComponentArtifact> MacIntel;         ///< "macIntel"
  std::optional<ComponentArtifact> Linux;            ///< "linux", omitted when null (this port's own key)
  bool operator==(const ComponentInfo&) const = default;

  /// The artifact for a system key ("linux", "windows", "macAppleSilicon",
  /// "macIntel"); null when there is none.
  const ComponentArtifact* ArtifactFor(std::string_view os_key) const;
};

/// The system key this build reads component artifacts under.
inline constexpr std::string_view kComponentOSKey = "linux";

/// GET /desktop/components/v1.
struct DesktopComponentsResp {
  std::optional<ComponentInfo> FFmpeg;   ///< "ffmpeg"
  std::optional<ComponentInfo> FFprobe;  ///< "ffprobe"
  std::optional<ComponentInfo> YtDlp;    ///< "ytDlp"
  std::optional<ComponentInfo> Deno;     ///< "deno"
  bool operator==(const DesktopComponentsResp&) const = default;
};

/// The published browser extension of one browser.
struct ChromeExtensionInfo {
  std::string ID;                        ///< "id": 32 letters a–p
  std::string Version;                   ///< "version"
  std::vector<std::string> URLs;         ///< "urls"
  std::string Hash;                      ///< "hash"
  std::vector<std::string> HistoryIDs;   ///< "historyIds": earlier identifiers
  bool operator==(const ChromeExtensionInfo&) const = default;
};

/// The browser-extension record (built in, cached in desktop.extensions.json).
struct ChromeExtensionsResp {
  std::optional<ChromeExtensionInfo> Chrome;  ///< "chrome"
  std::optional<ChromeExtensionInfo> Edge;    ///< "edge"
  bool operator==(const ChromeExtensionsResp&) const = default;
};

#define CORVIDA_NET_DECLARE_JSON(Type)            \
  void to_json(nlohmann::json& j, const Type& v); \
  void from_json(const nlohmann::json& j, Type& v)
CORVIDA_NET_DECLARE_JSON(CustomerServiceInfo);
CORVIDA_NET_DECLARE_JSON(DownloadUrls);
CORVIDA_NET_DECLARE_JSON(InstallerDigest);
CORVIDA_NET_DECLARE_JSON(DesktopConfigResp);
CORVIDA_NET_DECLARE_JSON(UserInfoResp);
CORVIDA_NET_DECLARE_JSON(ComponentArtifact);
CORVIDA_NET_DECLARE_JSON(ComponentInfo);
CORVIDA_NET_DECLARE_JSON(DesktopComponentsResp);
CORVIDA_NET_DECLARE_JSON(ChromeExtensionInfo);
CORVIDA_NET_DECLARE_JSON(ChromeExtensionsResp);
#undef CORVIDA_NET_DECLARE_JSON

}  // namespace corvida::net
