#include "services/browser_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "browser/companion.h"
#include "core/hash.h"
#include "core/records/client_codes.h"
#include "platform/subprocess.h"
#include "support/eventually.h"
#include "support/origin_server.h"
#include "support/temp_dir.h"

namespace corvida::services {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using corvida::testing::OriginServer;
using corvida::testing::ReadFile;
using corvida::testing::TempDir;
using corvida::testing::WriteFile;

constexpr const char* kChromeID = "kcgdhojmbeaiapiblmkpnklfjhnbbjca";
constexpr const char* kEdgeID = "hgpnbmfnmlbbbolejajdfkcgoaakfeon";

// A machine in a folder with fake browsers; what the service starts is recorded.
class BrowserServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(""); }
  void Make(std::string chrome_store) {
    BrowserServiceConfig c;
    c.view.root = tmp_ / "root";
    c.view.home = tmp_ / "home";
    c.view.config_home = tmp_ / "home" / ".config";
    c.view.data_home = tmp_ / "home" / ".local" / "share";
    c.view.path_env = (tmp_ / "bin").string();
    c.view.launch = [this](const std::vector<std::string>& argv) -> Status {
      std::lock_guard lk(mu_);
      launched_.push_back(argv);
      return {};
    };
    c.extensions_dir = tmp_ / "data" / "extensions";
    c.packages_dir = tmp_ / "data" / "tools" / "extensions";
    c.temp_dir = tmp_ / "tmp" / "extensions";
    c.chrome_store_url = std::move(chrome_store);
    c.open_default = [this](const std::string& url) -> Status {
      std::lock_guard lk(mu_);
      opened_default_.push_back(url);
      return {};
    };
    c.max_retries = 1;
    svc_ = std::make_unique<BrowserService>(config_, std::move(c));
    svc_->SetExtensionInfo([this] { return info_; });
  }
  fs::path Fake(const std::string& rel) {
    const fs::path p = tmp_ / "root" / rel;
    fs::create_directories(p.parent_path());
    fs::copy_file("/bin/sleep", p, fs::copy_options::overwrite_existing);
    return p;
  }
  fs::path Prefs(const std::string& config_dir) { return tmp_ / "home" / ".config" / config_dir / "Default" / "Preferences"; }
  std::vector<std::vector<std::string>> Launched() {
    std::lock_guard lk(mu_);
    return launched_;
  }
  static std::string Code(const Error& e) { return e.FindJS() ? e.FindJS()->ClientCode : "<none>"; }

  TempDir tmp_;
  storage::ConfigStorage config_{storage::LocalStorage(tmp_ / "config" / "preferences.yaml")};
  std::optional<net::ChromeExtensionsResp> info_ = net::ChromeExtensionsResp{
      net::ChromeExtensionInfo{kChromeID, "1.0.0", {}, "", {}}, net::ChromeExtensionInfo{kEdgeID, "1.0.0", {}, "", {}}};
  std::mutex mu_;
  std::vector<std::vector<std::string>> launched_;  // guarded by mu_
  std::vector<std::string> opened_default_;         // guarded by mu_
  std::unique_ptr<BrowserService> svc_;
};

TEST_F(BrowserServiceTest, WithoutAStoreTheCompanionIsCopiedOutAndTheExtensionsPageOpened) {
  // Brave: no process of that name runs on a test machine (Chromium may).
  const fs::path brave = Fake("usr/bin/brave-browser");
  auto companion = browser::BundledCompanion();
  ASSERT_TRUE(companion);
  // The user removed it once: it comes off the list.
  const fs::path prefs = tmp_ / "home/.config/BraveSoftware/Brave-Browser/Default/Preferences";
  WriteFile(prefs, json{{"extensions", {{"external_uninstalls", {companion->id, "x"}}}}}.dump());

  auto r = svc_->InstallExtensions(Context(), "Brave");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Method, "unpacked");
  const fs::path folder = tmp_ / "data" / "extensions" / companion->id / companion->version;
  EXPECT_EQ(r->Folder, folder.string());
  EXPECT_EQ(json::parse(ReadFile(folder / "manifest.json"))["version"], companion->version);
  EXPECT_EQ(r->Page, "brave://extensions");
  EXPECT_TRUE(r->Opened);
  EXPECT_EQ(Launched(), (std::vector<std::vector<std::string>>{{brave.string(), "brave://extensions"}}));
  EXPECT_EQ(json::parse(ReadFile(prefs))["extensions"]["external_uninstalls"], json::array({"x"}));
  EXPECT_EQ(json(*r)["folder"], folder.string());
}

TEST_F(BrowserServiceTest, AStorePageIsOpenedEvenWhileTheBrowserRunsWithTheExtensionListedAsRemoved) {
  Make("https://chromewebstore.google.com/detail/corvida/kcgdhojmbeaiapiblmkpnklfjhnbbjca");
  const fs::path chrome = Fake("opt/google/chrome/chrome");
  WriteFile(Prefs("google-chrome"), json{{"extensions", {{"external_uninstalls", {kChromeID}}}}}.dump());
  const std::string before = ReadFile(Prefs("google-chrome"));
  auto proc = platform::Process::Start({.argv = {chrome.string(), "60"}, .pipe_stdout = false, .pipe_stderr = false});
  ASSERT_TRUE(proc);
  ASSERT_TRUE(testing::Eventually([&] { return svc_->Agent("Chrome").IsBrowserOpen(); }));

  auto r = svc_->InstallExtensions(Context(), "Chrome");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Method, "store");
  EXPECT_EQ(Launched(), (std::vector<std::vector<std::string>>{
                            {chrome.string(), "https://chromewebstore.google.com/detail/corvida/kcgdhojmbeaiapiblmkpnklfjhnbbjca"}}));
  EXPECT_EQ(ReadFile(Prefs("google-chrome")), before) << "the running browser's file is not touched";
  EXPECT_FALSE(fs::exists(tmp_ / "data" / "extensions"));
}

TEST_F(BrowserServiceTest, FailuresCarryTheClientCodes) {
  auto unknown = svc_->InstallExtensions(Context(), "Quark");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(Code(unknown.error()), codes::kExtensionsRedirectError);
  auto missing = svc_->InstallExtensions(Context(), "Edge");
  ASSERT_FALSE(missing);
  EXPECT_EQ(Code(missing.error()), codes::kExtensionsRedirectError);

  Fake("snap/bin/chromium");
  auto confined = svc_->InstallExtensions(Context(), "Chromium");
  ASSERT_FALSE(confined);
  EXPECT_EQ(Code(confined.error()), codes::kExtensionsInstalledError);
  EXPECT_EQ(confined.error().FindJS()->Detail, (json{{"confined", "snap"}}));

  Fake("usr/bin/vivaldi-stable");
  WriteFile(Prefs("vivaldi"), "{broken");
  auto broken = svc_->InstallExtensions(Context(), "Vivaldi");
  ASSERT_FALSE(broken);
  EXPECT_EQ(Code(broken.error()), codes::kFileWriteFileError) << "the list could not be edited";
  EXPECT_TRUE(Launched().empty());
}

TEST_F(BrowserServiceTest, AnInstalledExtensionIsLeftAsItIs) {
  Fake("usr/bin/brave-browser");
  fs::create_directories(tmp_ / "home/.config/BraveSoftware/Brave-Browser/Default/Extensions" / kChromeID / "1.0.0_0");
  auto r = svc_->InstallExtensions(Context(), "Brave");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Method, "installed");
  EXPECT_TRUE(Launched().empty());
  auto list = svc_->GetInstalledBrowsers();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[3].Key, "Brave");
  EXPECT_TRUE(list[3].Installed && list[3].ExtensionInstalled);
}

TEST_F(BrowserServiceTest, LinksOpenInTheChosenBrowserOrTheDefaultOne) {
  const fs::path edge = Fake("usr/bin/microsoft-edge-stable");
  ASSERT_TRUE(svc_->OpenUrlByTargetBrowser(Context(), "https://example.org/a", "Edge"));
  ASSERT_TRUE(svc_->OpenUrlByTargetBrowser(Context(), "https://example.org/b", "Chrome"));
  EXPECT_EQ(Launched(), (std::vector<std::vector<std::string>>{{edge.string(), "https://example.org/a"}}));
  EXPECT_EQ(opened_default_, std::vector<std::string>{"https://example.org/b"});
  for (const std::string bad : {"--no-sandbox", "file:///etc/passwd", "javascript:alert(1)"}) {
    auto s = svc_->OpenUrlByTargetBrowser(Context(), bad, "Edge");
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(Code(s.error()), codes::kExtensionsRedirectError);
  }
  EXPECT_EQ(Launched().size(), 1u);
}

TEST_F(BrowserServiceTest, PackagesDownloadOncePerEntryAndOnlyWhenNewer) {
  OriginServer origin;
  // Two bodies of one size, so that one download of each costs the same.
  const std::string chrome_pkg = "chrome package", edge_pkg = "edge  package!";
  origin.SetFile("/chrome.crx", chrome_pkg);
  origin.SetFile("/edge.crx", edge_pkg);
  info_->Chrome = net::ChromeExtensionInfo{kChromeID, "1.5.0", {origin.URL("/chrome.crx")}, hash::MD5Hex(chrome_pkg), {}};
  info_->Edge = net::ChromeExtensionInfo{kEdgeID, "1.5.0", {origin.URL("/edge.crx")}, hash::MD5Hex(edge_pkg), {}};
  // Every Chrome-fed browser has 1.10.0 and 1.2.0: in text order 1.2.0 is
  // the last, older than 1.5.0.
  for (const char* dir : {"google-chrome", "chromium", "BraveSoftware/Brave-Browser", "vivaldi"}) {
    for (const char* v : {"1.2.0_0", "1.10.0_0"}) {
      fs::create_directories(tmp_ / "home/.config" / dir / "Default/Extensions" / kChromeID / v);
    }
  }
  ASSERT_EQ(chrome_pkg.size(), edge_pkg.size());
  svc_->SilentDownloadAndUpdateExtension(Context());
  // Edge alone is fed by its entry; the Chrome entry feeds four browsers and
  // must cost exactly as much as Edge's: one download.
  EXPECT_GT(origin.RequestCount("/edge.crx"), 0) << "Edge has no extension yet";
  EXPECT_EQ(origin.RequestCount("/chrome.crx"), origin.RequestCount("/edge.crx")) << "four browsers, one entry, one download";
  EXPECT_EQ(origin.BytesServed("/chrome.crx"), origin.BytesServed("/edge.crx"));
  const fs::path packages = tmp_ / "data" / "tools" / "extensions";
  EXPECT_EQ(ReadFile(packages / kChromeID / "1.5.0" / "corvida.crx"), chrome_pkg);
  EXPECT_EQ(ReadFile(packages / kEdgeID / "1.5.0" / "corvida.crx"), edge_pkg);
  EXPECT_FALSE(fs::exists(packages / kChromeID / "1.5.0" / kChromeID));

  // Already there: nothing is fetched again.
  const int chrome_requests = origin.RequestCount("/chrome.crx"), edge_requests = origin.RequestCount("/edge.crx");
  svc_->SilentDownloadAndUpdateExtension(Context());
  EXPECT_EQ(origin.RequestCount("/chrome.crx"), chrome_requests);
  EXPECT_EQ(origin.RequestCount("/edge.crx"), edge_requests);

  // An entry older than what the browsers hold is not fetched; a package
  // whose digest does not match is never kept.
  info_->Chrome->Version = "1.1.0";
  info_->Edge = net::ChromeExtensionInfo{kEdgeID, "1.6.0", {origin.URL("/edge.crx")}, hash::MD5Hex("other"), {}};
  svc_->SilentDownloadAndUpdateExtension(Context());
  EXPECT_EQ(origin.RequestCount("/chrome.crx"), chrome_requests);
  EXPECT_GT(origin.RequestCount("/edge.crx"), edge_requests);
  EXPECT_FALSE(fs::exists(packages / kEdgeID / "1.6.0"));
}

}  // namespace
}  // namespace corvida::services
