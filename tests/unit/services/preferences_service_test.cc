#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include "services/preferences_service.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "core/records/client_codes.h"
#include "download/segment/speed_limit.h"
#include "net/proxy.h"
#include "shell/bindings.h"
#include "platform/paths.h"
#include "services/download_dir.h"
#include "support/temp_dir.h"

namespace corvida::services {
namespace {

using corvida::testing::ReadFile;
using corvida::testing::TempDir;
using corvida::testing::WriteFile;

class PreferencesServiceTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  storage::ConfigStorage config_{storage::LocalStorage(tmp_ / "preferences.yaml")};
  storage::KVStorage kv_{storage::LocalStorage(tmp_ / "kv.json")};
  storage::DirStorage dirs_;
  PreferencesService svc_{config_, kv_, dirs_};
};

TEST_F(PreferencesServiceTest, TaskLimitOutsideRangeReadsAndStoresAsTwenty) {
  WriteFile(tmp_ / "preferences.yaml", "general:\n  max-download-task-number: 50\n");
  EXPECT_EQ(svc_.GetPreferences().General.MaxDownloadTaskNumber, 20);
  auto p = svc_.GetPreferences();
  p.General.MaxDownloadTaskNumber = 0;
  ASSERT_TRUE(svc_.SetPreferences(p));
  EXPECT_EQ(YAML::Load(ReadFile(tmp_ / "preferences.yaml"))["general"]["max-download-task-number"].as<int>(), 20);
  p.General.MaxDownloadTaskNumber = 5;
  ASSERT_TRUE(svc_.SetPreferences(p));
  EXPECT_EQ(svc_.GetPreferences().General.MaxDownloadTaskNumber, 5);
}

TEST_F(PreferencesServiceTest, NewDownloadFolderGetsWorkFolderAndOldIsQueued) {
  std::filesystem::create_directories(tmp_ / "first");
  std::filesystem::create_directories(tmp_ / "second");
  auto p = svc_.GetPreferences();
  p.General.DownloadDir = (tmp_ / "first").string();
  ASSERT_TRUE(svc_.SetPreferences(p));
  p.General.DownloadDir = (tmp_ / "second").string();
  ASSERT_TRUE(svc_.SetPreferences(p));
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "second" / ".corvida"));
  ASSERT_EQ(dirs_.Get().size(), 1u);
  EXPECT_EQ(dirs_.Get()[0], tmp_ / "first" / ".corvida");
}

TEST_F(PreferencesServiceTest, FoldersThatCannotTakeDownloadsAreRefusedAndNothingIsCreated) {
  WriteFile(tmp_ / "a file", "x");
  std::filesystem::create_directories(tmp_ / "usable");
  struct Case {
    std::string dir;
    std::string problem;
    std::string code;
  };
  const std::vector<Case> cases = {
      {(tmp_ / "a file").string(), "notFolder", "invalidParameterError"},
      {"/proc/1", "notWritable", "diskPermissionError"},
      {(tmp_ / "not yet" / "there").string(), "missing", "downloadDirNotExistError"},
      {"relative/folder", "notAbsolute", "invalidParameterError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(DirProblemName(CheckDownloadDir(c.dir).problem), c.problem);
    auto p = svc_.GetPreferences();
    const std::string before = p.General.DownloadDir;
    p.General.DownloadDir = c.dir;
    auto s = svc_.SetPreferences(p);
    ASSERT_FALSE(s);
    const JSError* js = s.error().FindJS();
    ASSERT_NE(js, nullptr) << s.error().Text();
    EXPECT_EQ(js->ClientCode, c.code);
    EXPECT_EQ(js->Detail.value("problem", ""), c.problem);
    EXPECT_EQ(svc_.GetPreferences().General.DownloadDir, before);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "not yet")) << "a refused folder is not created";
  EXPECT_EQ(DirProblemName(CheckDownloadDir((tmp_ / "usable").string()).problem), "");
}

TEST_F(PreferencesServiceTest, MissingFolderIsCreatedOnRequestAndHomeIsExpanded) {
  const auto made = CreateDownloadDir((tmp_ / "new" / "Videos").string());
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "new" / "Videos"));
  WriteFile(tmp_ / "a file", "x");
  EXPECT_FALSE(CreateDownloadDir((tmp_ / "a file" / "x").string())) << "nothing can be made below a file";

  const std::string home = platform::HomeDir().string();
  ASSERT_FALSE(home.empty());
  EXPECT_EQ(CheckDownloadDir("~/Videos").path, home + "/Videos");
  EXPECT_EQ(CheckDownloadDir("  ~  ").path, home);

  auto p = svc_.GetPreferences();
  p.General.DownloadDir = *made;
  ASSERT_TRUE(svc_.SetPreferences(p));
  EXPECT_EQ(svc_.GetPreferences().General.DownloadDir, *made);
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "new" / "Videos" / ".corvida"));
}

TEST_F(PreferencesServiceTest, LanguageChangeIsExportedToChildren) {
  auto p = svc_.GetPreferences();
  p.General.UseSystemLanguage = false;
  p.General.Language = "zh-CN";
  ASSERT_TRUE(svc_.SetPreferences(p));
  ASSERT_NE(std::getenv("cat-language"), nullptr);
  EXPECT_STREQ(std::getenv("cat-language"), "zh-CN");
}

TEST_F(PreferencesServiceTest, AudioTrackLanguagesFollowTable) {
  auto langs = svc_.GetAudioTrackLanguages();
  ASSERT_EQ(langs.size(), 235u);
  EXPECT_EQ(langs[0].Value, "en");
  EXPECT_EQ(langs[1].Label, "English (United States)");
  EXPECT_EQ(nlohmann::json(langs[1]), (nlohmann::json{{"value", "en-us"}, {"label", "English (United States)"}}));
}

TEST_F(PreferencesServiceTest, KeyValueAccessForThePage) {
  svc_.PutKV("announcement-read", "42");
  EXPECT_EQ(svc_.GetKV("announcement-read"), "42");
  svc_.DeleteKV("announcement-read");
  EXPECT_EQ(svc_.GetKV("announcement-read"), "");
  EXPECT_EQ(svc_.GetKV("never-set"), "");
}

TEST_F(PreferencesServiceTest, JsonFormForThePage) {
  auto p = svc_.GetPreferences();
  p.Network = {"http", "127.0.0.1", "8080", "", ""};
  auto j = storage::ToJSON(p);
  EXPECT_FALSE(j.contains("userData"));
  EXPECT_EQ(j["network"], (nlohmann::json{{"rule", "http"}, {"host", "127.0.0.1"}, {"port", "8080"}}));
  EXPECT_FALSE(j["app"].contains("windowPositionX"));
  EXPECT_TRUE(j["general"].contains("PostTitleCreateDirectory"));
  EXPECT_EQ(j["server"]["baseApi"], p.Server.BaseApi);
  auto back = storage::PreferencesFromJSON(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

// What the page shows beside the "system" rule, through its bound method.
TEST_F(PreferencesServiceTest, SystemProxyForThePage) {
  shell::Bindings b;
  svc_.Register(b);
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    nlohmann::json want;
  };
  const Case cases[] = {
      {{}, {{"source", "none"}}},
      {{{"https_proxy", "http://me:secret@proxy.lan:3128"}, {"no_proxy", "localhost,.lan"}},
       {{"source", "environment"}, {"proxy", "http://me:****@proxy.lan:3128"}, {"noProxy", "localhost,.lan"}}},
      {{{"HTTP_PROXY", "http://plain.lan:8080"}}, {{"source", "environment"}, {"proxy", "http://plain.lan:8080"}, {"noProxy", ""}}},
      {{{"all_proxy", "socks5://s.lan:1080"}, {"https_proxy", "http://h:1"}},
       {{"source", "environment"}, {"proxy", "socks5://s.lan:1080"}, {"noProxy", ""}}},
  };
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (tmp_ / "no-desktop-here").c_str(), 1);  // no gsettings: the desktop sets nothing
  for (const Case& c : cases) {
    for (const char* n : names) ::unsetenv(n);
    for (auto [k, v] : c.env) ::setenv(k, v, 1);
    net::httpx::ForgetDesktopProxySettings();
    auto got = b.Call(Context::Background(), "PreferencesService.GetSystemProxy", nlohmann::json::array());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.want.dump();
  }
  for (const char* n : names) ::unsetenv(n);
  ::setenv("PATH", path.c_str(), 1);
  net::httpx::ForgetDesktopProxySettings();
}

TEST_F(PreferencesServiceTest, SpeedLimitReachesTheSharedLimiterAtStartAndOnEverySave) {
  auto& limiter = download::segment::SharedSpeedLimiter();
  limiter.SetRate(1);
  WriteFile(tmp_ / "preferences.yaml", "general:\n  download-speed-limit: 250000\n");
  svc_.Inject(Context::Background());
  EXPECT_EQ(limiter.Rate(), 250000);

  auto p = svc_.GetPreferences();
  p.General.DownloadSpeedLimit = 5 * 1024 * 1024;
  ASSERT_TRUE(svc_.SetPreferences(p));
  EXPECT_EQ(limiter.Rate(), 5 * 1024 * 1024);
  p.General.DownloadSpeedLimit = 0;
  ASSERT_TRUE(svc_.SetPreferences(p));
  EXPECT_EQ(limiter.Rate(), 0);

  // A record that is refused changes nothing.
  p.General.DownloadSpeedLimit = 777;
  p.General.DownloadDir = (tmp_ / "no such folder" / "deeper").string();
  WriteFile(tmp_ / "no such folder", "a file, not a folder");
  EXPECT_FALSE(svc_.SetPreferences(p));
  EXPECT_EQ(limiter.Rate(), 0);
}

}  // namespace
}  // namespace corvida::services
