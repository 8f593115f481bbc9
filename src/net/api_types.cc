#include "net/api_types.h"

#include "core/records/json_fields.h"

namespace corvida::net {

using records::Key;
using records::OmitEmpty;

CORVIDA_JSON_RECORD(CustomerServiceInfo, Key("qq", &R::QQ), Key("qqGroup", &R::QQGroup),
                    Key("telegram", &R::Telegram), Key("discord", &R::Discord), Key("email", &R::Email))

CORVIDA_JSON_RECORD(DownloadUrls, Key("macAppleSilicon", &R::MacAppleSilicon), Key("macIntel", &R::MacIntel),
                    Key("windows", &R::Windows), OmitEmpty("linux", &R::Linux))

CORVIDA_JSON_RECORD(InstallerDigest, OmitEmpty("hash", &R::Hash), OmitEmpty("sha256", &R::Sha256))

CORVIDA_JSON_RECORD(DesktopConfigResp, Key("customerService", &R::CustomerService),
                    Key("defaultStrategy", &R::DefaultStrategy), Key("downloadUrls", &R::DownloadUrls),
                    OmitEmpty("downloadDigests", &R::DownloadDigests),
                    Key("forcedUpgradeVersion", &R::ForcedUpgradeVersion), Key("latestVersion", &R::LatestVersion),
                    Key("routeRules", &R::RouteRules), Key("siteBaseUrl", &R::SiteBaseUrl),
                    Key("siteCustomerServiceUrl", &R::SiteCustomerServiceUrl),
                    Key("announcement", &R::Announcement), Key("supportedSites", &R::SupportedSites))

CORVIDA_JSON_RECORD(UserInfoResp, Key("userId", &R::UserID), Key("username", &R::Username),
                    Key("email", &R::Email), Key("profilePicture", &R::ProfilePicture),
                    Key("preferredLanguageTag", &R::PreferredLanguageTag), Key("hasPassword", &R::HasPassword))

CORVIDA_JSON_RECORD(ComponentArtifact, Key("hash", &R::Hash), Key("urls", &R::URLs))

CORVIDA_JSON_RECORD(ComponentInfo, Key("version", &R::Version), Key("windows", &R::Windows),
                    Key("macAppleSilicon", &R::MacAppleSilicon), Key("macIntel", &R::MacIntel),
                    OmitEmpty("linux", &R::Linux))

CORVIDA_JSON_RECORD(DesktopComponentsResp, Key("ffmpeg", &R::FFmpeg), Key("ffprobe", &R::FFprobe),
                    Key("ytDlp", &R::YtDlp), Key("deno", &R::Deno))

CORVIDA_JSON_RECORD(ChromeExtensionInfo, Key("id", &R::ID), Key("version", &R::Version), Key("urls", &R::URLs),
                    Key("hash", &R::Hash), Key("historyIds", &R::HistoryIDs))

CORVIDA_JSON_RECORD(ChromeExtensionsResp, Key("chrome", &R::Chrome), Key("edge", &R::Edge))

const ComponentArtifact* ComponentInfo::ArtifactFor(std::string_view os_key) const {
  const std::optional<ComponentArtifact>* a = nullptr;
  if (os_key == "linux") a = &Linux;
  else if (os_key == "windows") a = &Windows;
  else if (os_key == "macAppleSilicon") a = &MacAppleSilicon;
  else if (os_key == "macIntel") a = &MacIntel;
  return a && *a ? &**a : nullptr;
}

}  // namespace corvida::net
