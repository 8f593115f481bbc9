#pragma once
// The settings record: the YAML preferences file and the JSON form the page
// sees are both derived from the field tables below.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/records/types.h"
#include "storage/fields.h"

namespace corvida::storage {

using fields::Field;
using fields::kJsonOmitEmpty;
using fields::kNoJson;
using fields::kNoYaml;
using fields::kYamlOmitEmpty;

#define CORVIDA_FIELDS(Type) \
  template <class S, class V> \
  requires std::same_as<std::remove_const_t<S>, Type> void VisitFields(S& s, V&& v)

/// The signed-in user (kept only encrypted on disk; the YAML keys are the legacy clear form).
struct PreferencesUser {
  std::string ID, Username, Email, SessionID, PreferredLanguageTag, ProfilePicture;
  bool HasPassword = false;
  bool operator==(const PreferencesUser&) const = default;
  bool IsEmpty() const { return *this == PreferencesUser{}; }
};
CORVIDA_FIELDS(PreferencesUser) {
  v(Field{"ID", "id", "id"}, s.ID);
  v(Field{"Username", "username", "username"}, s.Username);
  v(Field{"Email", "email", "email"}, s.Email);
  v(Field{"SessionID", "sessionID", "session-id"}, s.SessionID);
  v(Field{"PreferredLanguageTag", "preferredLanguageTag", "preferred-language-tag"}, s.PreferredLanguageTag);
  v(Field{"ProfilePicture", "profilePicture", "profile-picture"}, s.ProfilePicture);
  v(Field{"HasPassword", "hasPassword", "has-password"}, s.HasPassword);
}

struct PreferencesGeneral {
  bool UseSystemLanguage = false;
  std::string Language;
  std::string DownloadDir;
  bool AudioTrackIsOriginal = false;
  std::string AudioTrackDefaultLanguage;
  int64_t VideoDefaultResolution = 0;
  bool AuthorNameCreateDirectory = false;
  bool PostTitleCreateDirectory = false;
  bool PostTextSaveDirectory = false;
  bool AddSerialNumber = false;
  bool SaveAutoAlterMD5 = false;
  std::string LastSwitchTab;
  int64_t FilenameMaxLength = 0;
  int64_t MaxDownloadTaskNumber = 0;
  /// Links are never sent to the extraction service: yt-dlp on this computer only.
  bool ExtractLocalOnly = false;
  /// Bytes per second shared by all running downloads; 0: no limit.
  int64_t DownloadSpeedLimit = 0;
  /// Connections one download may open at most (1-32); 0: the default, 16.
  int64_t MaxConnectionsPerDownload = 0;
  /// Usage events and crash reports are sent only while this is on.
  bool ShareUsageData = true;
  bool operator==(const PreferencesGeneral&) const = default;
};
CORVIDA_FIELDS(PreferencesGeneral) {
  v(Field{"UseSystemLanguage", "useSystemLanguage", "use-system-language"}, s.UseSystemLanguage);
  v(Field{"Language", "language", "language"}, s.Language);
  v(Field{"DownloadDir", "downloadDir", "download-dir"}, s.DownloadDir);
  v(Field{"AudioTrackIsOriginal", "audioTrackIsOriginal", "audio-track-is-original"}, s.AudioTrackIsOriginal);
  v(Field{"AudioTrackDefaultLanguage", "audioTrackDefaultLanguage", "audio-track-default-language"},
    s.AudioTrackDefaultLanguage);
  v(Field{"VideoDefaultResolution", "videoDefaultResolution", "video-default-resolution"}, s.VideoDefaultResolution);
  v(Field{"AuthorNameCreateDirectory", "authorNameCreateDirectory", "author-name-create-directory"},
    s.AuthorNameCreateDirectory);
  v(Field{"PostTitleCreateDirectory", "PostTitleCreateDirectory", "post-title-create-directory"},
    s.PostTitleCreateDirectory);
  v(Field{"PostTextSaveDirectory", "postTextSaveDirectory", "post-text-save-directory"}, s.PostTextSaveDirectory);
  v(Field{"AddSerialNumber", "addSerialNumber", "add-serial-number"}, s.AddSerialNumber);
  v(Field{"SaveAutoAlterMD5", "saveAutoAlterMD5", "save-auto-alter-md5"}, s.SaveAutoAlterMD5);
  v(Field{"LastSwitchTab", "lastSwitchTab", "last-switch-tab"}, s.LastSwitchTab);
  v(Field{"FilenameMaxLength", "filenameMaxLength", "filename-max-length"}, s.FilenameMaxLength);
  v(Field{"MaxDownloadTaskNumber", "maxDownloadTaskNumber", "max-download-task-number"}, s.MaxDownloadTaskNumber);
  v(Field{"ExtractLocalOnly", "extractLocalOnly", "extract-local-only"}, s.ExtractLocalOnly);
  v(Field{"DownloadSpeedLimit", "downloadSpeedLimit", "download-speed-limit"}, s.DownloadSpeedLimit);
  v(Field{"MaxConnectionsPerDownload", "maxConnectionsPerDownload", "max-connections-per-download"},
    s.MaxConnectionsPerDownload);
  v(Field{"ShareUsageData", "shareUsageData", "share-usage-data"}, s.ShareUsageData);
}

/// Proxy settings. The password never reaches the file in clear: it is stored
/// encrypted under "password-enc" (see ConfigStorage).
struct PreferencesNetwork {
  std::string Rule;
  std::string Host, Port, Username, Password;
  bool operator==(const PreferencesNetwork&) const = default;
};
CORVIDA_FIELDS(PreferencesNetwork) {
  v(Field{"Rule", "rule", "rule"}, s.Rule);
  v(Field{"Host", "host", "host", kJsonOmitEmpty}, s.Host);
  v(Field{"Port", "port", "port", kJsonOmitEmpty}, s.Port);
  v(Field{"Username", "username", "username", kJsonOmitEmpty}, s.Username);
  v(Field{"Password", "password", "password", kJsonOmitEmpty | kNoYaml}, s.Password);
}

struct CustomerService {
  std::string QQ, QQGroup, Telegram, Discord, Email;
  bool operator==(const CustomerService&) const = default;
};
CORVIDA_FIELDS(CustomerService) {
  v(Field{"QQ", "qq", "qq"}, s.QQ);
  v(Field{"QQGroup", "qqGroup", "qqgroup"}, s.QQGroup);
  v(Field{"Telegram", "telegram", "telegram"}, s.Telegram);
  v(Field{"Discord", "discord", "discord"}, s.Discord);
  v(Field{"Email", "email", "email"}, s.Email);
}

}  // namespace corvida::storage

// Field tables of the shared records the preferences embed.
namespace corvida::types {
using storage::fields::Field;
CORVIDA_FIELDS(SupportedSite) {
  v(Field{"Post", "post", "post"}, s.Post);
  v(Field{"Playlist", "playlist", "playlist"}, s.Playlist);
}
CORVIDA_FIELDS(RouteRules) {
  v(Field{"Targets", "targets", "targets"}, s.Targets);
  v(Field{"Match", "match", "match"}, s.Match);
  v(Field{"Strategy", "strategy", "strategy"}, s.Strategy);
}
CORVIDA_FIELDS(ExtractRule) { v(Field{"RouteRules", "routeRules", "route-rules"}, s.RouteRules); }
}  // namespace corvida::types

namespace corvida::storage {

struct PreferencesApp {
  storage::CustomerService CustomerService;
  std::string Name, AppVersion, YtDlpVersion, FFMpegVersion, FFProbeVersion, DenoVersion;
  std::string OfficialWebsite, SiteCustomerServiceUrl;
  types::SupportedSite SupportedSites;
  types::ExtractRule ExtractRule;
  int64_t WindowWidth = 0, WindowHeight = 0;
  std::optional<int64_t> WindowPositionX, WindowPositionY;
  std::vector<std::string> BrowserExtensionIds;
  bool operator==(const PreferencesApp&) const = default;
};
CORVIDA_FIELDS(PreferencesApp) {
  constexpr unsigned kOmit = kJsonOmitEmpty | kYamlOmitEmpty;
  v(Field{"CustomerService", "customerService", "customer-service"}, s.CustomerService);
  v(Field{"Name", "name", "name"}, s.Name);
  v(Field{"AppVersion", "appVersion", "app-version"}, s.AppVersion);
  v(Field{"YtDlpVersion", "ytDlpVersion", "yt-dlp-version"}, s.YtDlpVersion);
  v(Field{"FFMpegVersion", "ffmpegVersion", "ffmpeg-version"}, s.FFMpegVersion);
  v(Field{"FFProbeVersion", "ffprobeVersion", "ffprobe-version"}, s.FFProbeVersion);
  v(Field{"DenoVersion", "denoVersion", "deno-version"}, s.DenoVersion);
  v(Field{"OfficialWebsite", "officialWebsite", "official-website"}, s.OfficialWebsite);
  v(Field{"SiteCustomerServiceUrl", "siteCustomerServiceUrl", "site-customer-service-url"}, s.SiteCustomerServiceUrl);
  v(Field{"SupportedSites", "supportedSites", "supported-sites"}, s.SupportedSites);
  v(Field{"ExtractRule", "extractRule", "extract-rule"}, s.ExtractRule);
  v(Field{"WindowWidth", "windowWidth", "window-width"}, s.WindowWidth);
  v(Field{"WindowHeight", "windowHeight", "window-height"}, s.WindowHeight);
  v(Field{"WindowPositionX", "windowPositionX", "window-position-x", kOmit}, s.WindowPositionX);
  v(Field{"WindowPositionY", "windowPositionY", "window-position-y", kOmit}, s.WindowPositionY);
  v(Field{"BrowserExtensionIds", "browserExtensionIds", "browser-extension-ids"}, s.BrowserExtensionIds);
}

/// Never stored: refilled from the current server configuration on every load and save.
struct PreferencesServer {
  std::string BaseApi, SentryDsn, AptabaseId;
  bool operator==(const PreferencesServer&) const = default;
};
CORVIDA_FIELDS(PreferencesServer) {
  v(Field{"BaseApi", "baseApi", "base-api"}, s.BaseApi);
  v(Field{"SentryDsn", "sentryDsn", "sentry-dsn"}, s.SentryDsn);
  v(Field{"AptabaseId", "aptabaseId", "aptabase-id"}, s.AptabaseId);
}

struct Preferences {
  PreferencesUser User;
  std::string UserData;  ///< the encrypted user record
  PreferencesGeneral General;
  PreferencesNetwork Network;
  PreferencesApp App;
  PreferencesServer Server;
  bool operator==(const Preferences&) const = default;
};
CORVIDA_FIELDS(Preferences) {
  v(Field{"User", "user", "user", kNoYaml}, s.User);
  v(Field{"UserData", "userData", "user-data", kNoJson}, s.UserData);
  v(Field{"General", "general", "general"}, s.General);
  v(Field{"Network", "network", "network"}, s.Network);
  v(Field{"App", "app", "app"}, s.App);
  v(Field{"Server", "server", "server", kNoYaml}, s.Server);
}

#undef CORVIDA_FIELDS

/// The JSON form the page sees.
inline nlohmann::json ToJSON(const Preferences& p) { return fields::ToJson(p); }
/// Decodes the page's JSON form strictly (absent keys stay at their zero value).
Result<Preferences> PreferencesFromJSON(const nlohmann::json& j);

}  // namespace corvida::storage
