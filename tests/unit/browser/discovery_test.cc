#include "browser/discovery.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/companion.h"
#include "browser/register.h"
#include "core/records/client_codes.h"
#include "platform/subprocess.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace corvida::browser {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChromeID = "kcgdhojmbeaiapiblmkpnklfjhnbbjca";
constexpr const char* kEdgeID = "hgpnbmfnmlbbbolejajdfkcgoaakfeon";
constexpr const char* kCompanionID = "lmaljcondoolfejnakcabpaadiniojmh";

// A machine in a folder: its root (for /usr/bin, /opt, /snap), a home, a PATH
// folder, and the real /proc.
class DiscoveryTest : public ::testing::Test {
 protected:
  fs::path Root() const { return tmp_ / "root"; }
  fs::path Home() const { return tmp_ / "home"; }
  fs::path Bin() const { return tmp_ / "bin"; }
  fs::path Config() const { return Home() / ".config"; }
  SystemView View() {
    SystemView v;
    v.root = Root();
    v.home = Home();
    v.config_home = Config();
    v.data_home = Home() / ".local" / "share";
    v.path_env = "relative/bin:" + Bin().string();
    v.launch = [this](const std::vector<std::string>& argv) -> Status {
      launched_.push_back(argv);
      return {};
    };
    return v;
  }
  static ExtensionIDs IDs() { return {kChromeID, kEdgeID, {kCompanionID}}; }
  ChromeAgent Agent(const std::string& key) { return NewChromeAgent(key, View(), IDs()); }
  // A real executable (a copy of sleep), so a process started from it has it as /proc/<pid>/exe.
  static void FakeExecutable(const fs::path& p) {
    fs::create_directories(p.parent_path());
    fs::copy_file("/bin/sleep", p, fs::copy_options::overwrite_existing);
    fs::permissions(p, fs::perms::owner_all);
  }
  static void WritePrefs(const fs::path& p, const nlohmann::ordered_json& j, unsigned mode = 0600) {
    testing::WriteFile(p, j.dump());
    ::chmod(p.c_str(), mode);
  }
  static nlohmann::ordered_json Prefs(nlohmann::ordered_json uninstalls) {
    nlohmann::ordered_json j;
    j["profile"] = {{"name", "Person 1"}, {"exit_type", "Normal"}, {"zoom", 1.25}};
    j["extensions"]["settings"] = {{"abc", {{"state", 1}, {"path", "/x/ü"}}}};
    if (!uninstalls.is_null()) j["extensions"]["external_uninstalls"] = std::move(uninstalls);
    j["extensions"]["alerts"] = {{"initialized", true}};
    j["session"] = {{"restore_on_startup", 4}, {"big", 9007199254740993ULL}};
    return j;
  }
  testing::TempDir tmp_;
  std::vector<std::vector<std::string>> launched_;
};

TEST_F(DiscoveryTest, EachBrowserIsFoundAtItsStandardPathOrOnPath) {
  struct Case {
    std::string key;
    fs::path fake;  // relative to Root() when absolute-looking, else a PATH name
    bool on_path;
  };
  const std::vector<Case> cases = {
      {"Chrome", "opt/google/chrome/chrome", false},
      {"Chrome", "google-chrome-stable", true},
      {"Chromium", "usr/bin/chromium", false},
      {"Chromium", "chromium-browser", true},
      {"Edge", "usr/bin/microsoft-edge-stable", false},
      {"Brave", "usr/bin/brave-browser", false},
      {"Brave", "brave-browser-stable", true},
      {"Vivaldi", "usr/bin/vivaldi-stable", false},
      {"Vivaldi", "vivaldi", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.fake.string());
    fs::remove_all(Root());
    fs::remove_all(Bin());
    const fs::path exe = c.on_path ? Bin() / c.fake : Root() / c.fake;
    FakeExecutable(exe);
    auto list = GetInstalledBrowsers(View(), IDs());
    ASSERT_EQ(list.size(), 5u);
    for (const auto& b : list) {
      EXPECT_EQ(b.Installed, b.Key == c.key) << b.Key;
      if (b.Key == c.key) {
        EXPECT_EQ(b.Executable, exe.string());
        EXPECT_EQ(b.Confined, "");
      }
    }
  }
  // A file that is not executable is not a browser.
  fs::remove_all(Bin());
  fs::remove_all(Root());
  testing::WriteFile(Root() / "usr/bin/chromium", "#!/bin/sh\n");
  EXPECT_FALSE(Agent("Chromium").GetExecutablePath());
  EXPECT_EQ(NewChromeAgent("Quark", View(), IDs()).Key, "");
}

TEST_F(DiscoveryTest, SnapAndFlatpakCopiesAreInstalledButConfined) {
  FakeExecutable(Root() / "snap/bin/chromium");
  fs::create_directories(Root() / "var/lib/flatpak/app/com.brave.Browser");
  FakeExecutable(Root() / "usr/bin/flatpak");
  fs::create_directories(Home() / "snap/chromium/common/chromium/NativeMessagingHosts");
  testing::WriteFile(Home() / "snap/chromium/common/chromium/NativeMessagingHosts" / kManifestFileName, "{}");
  auto list = GetInstalledBrowsers(View(), IDs());
  std::map<std::string, types::BrowserInfo> by_key;
  for (auto& b : list) by_key[b.Key] = b;
  EXPECT_TRUE(by_key["Chromium"].Installed);
  EXPECT_EQ(by_key["Chromium"].Confined, "snap");
  EXPECT_TRUE(by_key["Chromium"].HostRegistered) << "read from the snap's own configuration folder";
  EXPECT_TRUE(by_key["Brave"].Installed);
  EXPECT_EQ(by_key["Brave"].Confined, "flatpak");
  EXPECT_FALSE(by_key["Chrome"].Installed);

  // A snap on PATH is still the snap.
  auto v = View();
  v.path_env = (Root() / "snap/bin").string();
  EXPECT_EQ(NewChromeAgent("Chromium", v, IDs()).GetConfinement(), Confinement::kSnap);

  ASSERT_TRUE(Agent("Brave").Execute(Context::Background(), "https://example.org/a"));
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0], (std::vector<std::string>{(Root() / "usr/bin/flatpak").string(), "run",
                                                     "com.brave.Browser", "https://example.org/a"}));
}

TEST_F(DiscoveryTest, ExtensionInstalledThroughTheFolderOrTheInstallSignature) {
  FakeExecutable(Root() / "usr/bin/chromium");
  FakeExecutable(Root() / "usr/bin/microsoft-edge-stable");
  FakeExecutable(Root() / "usr/bin/vivaldi-stable");
  auto chromium = Agent("Chromium");
  auto edge = Agent("Edge");
  auto vivaldi = Agent("Vivaldi");
  fs::create_directories(chromium.ExtensionDirPath / kChromeID / "1.0.0_0");
  fs::create_directories(chromium.ExtensionDirPath / "someotherextensionidaaaaaaaaaaaa");
  nlohmann::ordered_json p = Prefs(nullptr);
  p["extensions"]["install_signature"] = {{"ids", {"aaaa", kEdgeID}}, {"signature", "x"}};
  WritePrefs(edge.PreferenceFilePath, p);
  fs::create_directories(vivaldi.ExtensionDirPath / "someotherextensionidaaaaaaaaaaaa");
  WritePrefs(vivaldi.PreferenceFilePath, Prefs(nlohmann::ordered_json::array({kChromeID})));

  EXPECT_EQ(chromium.IsWrenFetchExtensionsInstalled(), true);
  EXPECT_EQ(edge.IsWrenFetchExtensionsInstalled(), true);
  EXPECT_EQ(vivaldi.IsWrenFetchExtensionsInstalled(), false) << "listed as removed is not installed";
  auto set = edge.GetInstalledExtensions();
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (std::set<std::string>{"aaaa", kEdgeID}));

  std::map<std::string, bool> got;
  for (const auto& b : GetInstalledBrowsers(View(), IDs())) got[b.Key] = b.ExtensionInstalled;
  EXPECT_EQ(got, (std::map<std::string, bool>{
                     {"Chrome", false}, {"Chromium", true}, {"Edge", true}, {"Brave", false}, {"Vivaldi", false}}));

  // An unreadable Preferences file is an error, not "not installed" silently.
  testing::WriteFile(vivaldi.PreferenceFilePath, "{not json");
  EXPECT_FALSE(vivaldi.IsWrenFetchExtensionsInstalled());
}

TEST_F(DiscoveryTest, VersionsAreListedInTextOrderWithoutTheirEnding) {
  auto chrome = Agent("Chrome");
  EXPECT_FALSE(chrome.GetWrenFetchExtensionVersions()) << "no folder";
  fs::create_directories(chrome.ExtensionDirPath / kChromeID / "1.2.0_0");
  fs::create_directories(chrome.ExtensionDirPath / kChromeID / "1.10.0_0");
  testing::WriteFile(chrome.ExtensionDirPath / kChromeID / "stray.txt", "x");
  auto v = chrome.GetWrenFetchExtensionVersions();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<std::string>{"1.10.0", "1.2.0"}));
}

TEST_F(DiscoveryTest, BlacklistEditTakesOnlyOurIdsOutAndKeepsTheRestAndTheMode) {
  FakeExecutable(Root() / "usr/bin/google-chrome-stable");
  auto chrome = Agent("Chrome");
  const auto before = Prefs(nlohmann::ordered_json::array({"otherextensionaaaaaaaaaaaaaaaaaa", kChromeID, kEdgeID, kCompanionID, 7}));
  WritePrefs(chrome.PreferenceFilePath, before, 0640);

  ASSERT_TRUE(chrome.RemoveWrenFetchExtensionsFromBlacklist());
  const auto after = nlohmann::ordered_json::parse(testing::ReadFile(chrome.PreferenceFilePath));
  auto expected = before;
  expected["extensions"]["external_uninstalls"] = nlohmann::ordered_json::array({"otherextensionaaaaaaaaaaaaaaaaaa", 7});
  EXPECT_EQ(after, expected);
  EXPECT_EQ(after.dump(), expected.dump()) << "key order kept";
  EXPECT_EQ(fs::status(chrome.PreferenceFilePath).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(chrome.PreferenceFilePath.parent_path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"Preferences"}) << "no temporary file left";
}

TEST_F(DiscoveryTest, PreferencesWithoutOurIdsOrTheArrayAreLeftUntouched) {
  auto chrome = Agent("Chrome");
  EXPECT_TRUE(chrome.RemoveWrenFetchExtensionsFromBlacklist()) << "no Preferences: nothing to do";
  for (const auto& uninstalls : {nlohmann::ordered_json(), nlohmann::ordered_json::array({"otherextensionaaaaaaaaaaaaaaaaaa"}),
                                 nlohmann::ordered_json("not an array")}) {
    SCOPED_TRACE(uninstalls.dump());
    // Written by hand with spacing our writer would not use: any rewrite shows.
    const std::string text = " " + Prefs(uninstalls).dump(1) + "\n";
    testing::WriteFile(chrome.PreferenceFilePath, text);
    const auto mtime = fs::last_write_time(chrome.PreferenceFilePath);
    ASSERT_TRUE(chrome.RemoveWrenFetchExtensionsFromBlacklist());
    EXPECT_EQ(testing::ReadFile(chrome.PreferenceFilePath), text);
    EXPECT_EQ(fs::last_write_time(chrome.PreferenceFilePath), mtime);
  }
}

TEST_F(DiscoveryTest, BlacklistEditIsRefusedWhileTheBrowserRuns) {
  const fs::path exe = Root() / "usr/bin/google-chrome-stable";
  FakeExecutable(exe);
  auto chrome = Agent("Chrome");
  const auto prefs = Prefs(nlohmann::ordered_json::array({kChromeID}));
  WritePrefs(chrome.PreferenceFilePath, prefs);
  const std::string text = testing::ReadFile(chrome.PreferenceFilePath);
  EXPECT_FALSE(chrome.IsBrowserOpen());

  auto proc = platform::Process::Start({.argv = {exe.string(), "60"}, .pipe_stdout = false, .pipe_stderr = false});
  ASSERT_TRUE(proc) << proc.error().Text();
  ASSERT_TRUE(testing::Eventually([&] { return chrome.IsBrowserOpen(); })) << "found through /proc";
  auto s = chrome.RemoveWrenFetchExtensionsFromBlacklist();
  ASSERT_FALSE(s);
  ASSERT_NE(s.error().FindJS(), nullptr);
  EXPECT_EQ(s.error().FindJS()->ClientCode, codes::kExtensionsBrowserOpenError);
  EXPECT_EQ(testing::ReadFile(chrome.PreferenceFilePath), text);
  EXPECT_FALSE(Agent("Edge").IsBrowserOpen()) << "another browser is not running";

  proc->Terminate();
  EXPECT_FALSE(chrome.IsBrowserOpen());
  ASSERT_TRUE(chrome.RemoveWrenFetchExtensionsFromBlacklist());
  EXPECT_EQ(nlohmann::ordered_json::parse(testing::ReadFile(chrome.PreferenceFilePath))["extensions"]["external_uninstalls"],
            nlohmann::ordered_json::array());
}

TEST_F(DiscoveryTest, ExecuteStartsTheBrowserWithWebAddressesAndItsExtensionsPageOnly) {
  FakeExecutable(Bin() / "microsoft-edge");
  auto edge = Agent("Edge");
  ASSERT_TRUE(edge.Execute(Context::Background(), "https://microsoftedge.microsoft.com/addons/x"));
  ASSERT_TRUE(edge.Execute(Context::Background(), "edge://extensions"));
  EXPECT_EQ(launched_, (std::vector<std::vector<std::string>>{
                           {(Bin() / "microsoft-edge").string(), "https://microsoftedge.microsoft.com/addons/x"},
                           {(Bin() / "microsoft-edge").string(), "edge://extensions"}}));
  for (const std::string bad : {"--utility-cmd-prefix=/bin/sh", "file:///etc/passwd", "chrome://extensions", ""}) {
    auto s = edge.Execute(Context::Background(), bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().FindJS()->ClientCode, codes::kExtensionsRedirectError);
  }
  auto missing = Agent("Chrome").Execute(Context::Background(), "https://example.org/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().FindJS()->ClientCode, codes::kExtensionsRedirectError);
  EXPECT_EQ(launched_.size(), 2u);
}

TEST(FormatExtensionIDTest, Forms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" abc ", "chrome-extension://abc/"},
      {"", ""},
      {"   ", ""},
      {"chrome-extension://abc", "chrome-extension://abc/"},
      {"chrome-extension://abc/", "chrome-extension://abc/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(FormatExtensionID(in), out) << in;
}

TEST(ManifestsEqualTest, ComparesContent) {
  EXPECT_TRUE(ManifestsEqual({{"a", 1}, {"b", {1, 2}}}, {{"b", {1, 2}}, {"a", 1}}));
  EXPECT_FALSE(ManifestsEqual({{"a", 1}}, {{"a", 2}}));
}

TEST(CompanionTest, IdentifierComesFromTheManifestKey) {
  auto info = BundledCompanion();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->id, kCompanionID);
  const auto manifest = nlohmann::json::parse(testing::ReadFile(fs::path(CORVIDA_EXTENSION_DIR) / "manifest.json"));
  EXPECT_EQ(info->version, manifest["version"]);
  EXPECT_FALSE(ExtensionIDFromKey("not base64!"));
}

TEST(CompanionTest, CopiedOutWholeAndReplacedOnlyWhenItDiffers) {
  testing::TempDir tmp;
  auto info = BundledCompanion();
  ASSERT_TRUE(info);
  auto dir = InstallCompanion(tmp.path());
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(*dir, tmp.path() / info->id / info->version);
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(CORVIDA_EXTENSION_DIR)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const fs::path rel = fs::relative(e.path(), CORVIDA_EXTENSION_DIR);
    EXPECT_EQ(testing::ReadFile(*dir / rel), testing::ReadFile(e.path())) << rel;
  }
  EXPECT_GT(files, 3u);

  // The browser's own files in a loaded folder survive a second install.
  testing::WriteFile(*dir / "_metadata" / "verified_contents.json", "{}");
  ASSERT_TRUE(InstallCompanion(tmp.path()));
  EXPECT_TRUE(fs::exists(*dir / "_metadata" / "verified_contents.json"));

  // A different copy of the same version is replaced whole.
  testing::WriteFile(*dir / "background.js", "stale");
  ASSERT_TRUE(InstallCompanion(tmp.path()));
  EXPECT_EQ(testing::ReadFile(*dir / "background.js"),
            testing::ReadFile(fs::path(CORVIDA_EXTENSION_DIR) / "background.js"));
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(tmp.path() / info->id)) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{info->version}) << "no staging or old folder left";
}

}  // namespace
}  // namespace corvida::browser
