#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "core/aes.h"
#include "core/events.h"
#include "corvida/build_config.h"
#include "storage/config_storage.h"
#include "support/temp_dir.h"

namespace corvida::storage {
namespace {

using corvida::testing::ReadFile;
using corvida::testing::TempDir;
using corvida::testing::WriteFile;

class Recorder : public EventEmitter {
 public:
  void Emit(std::string_view name, const nlohmann::json&) override { events.emplace_back(name); }
  std::vector<std::string> events;
};

class ConfigStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LANG", "de_DE.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
  }
  std::filesystem::path file() const { return tmp_ / "preferences.yaml"; }
  ConfigStorage store() const { return ConfigStorage(LocalStorage(file())); }
  YAML::Node stored() const { return YAML::Load(ReadFile(file())); }

  TempDir tmp_;
};

TEST_F(ConfigStorageTest, PartialFileKeepsDefaults) {
  WriteFile(file(), "general:\n  max-download-task-number: 50\n  filename-max-length: 0\n");
  auto p = store().GetPreferences();
  EXPECT_EQ(p.General.MaxDownloadTaskNumber, 50);  // the service clamps, the store does not
  EXPECT_EQ(p.General.FilenameMaxLength, 200);
  EXPECT_EQ(p.General.VideoDefaultResolution, 1080);
  EXPECT_TRUE(p.General.AudioTrackIsOriginal);
  EXPECT_EQ(p.Network.Rule, "system");
  EXPECT_EQ(p.App.Name, "Corvida");
  EXPECT_EQ(p.App.ExtractRule.RouteRules.size(), 4u);
  EXPECT_EQ(p.App.SupportedSites.Post.at("en").size(), 33u);
  EXPECT_FALSE(p.App.OfficialWebsite.empty());
  EXPECT_FALSE(p.Server.BaseApi.empty());
  // The language follows the system while "use system language" is on.
  EXPECT_TRUE(p.General.UseSystemLanguage);
  EXPECT_EQ(p.General.Language, "de-DE");
}

TEST_F(ConfigStorageTest, MalformedOrMissingFileGivesDefaults) {
  EXPECT_EQ(store().GetPreferences().General.VideoDefaultResolution, 1080);
  for (const char* bad : {"general: [unclosed", "general:\n  video-default-resolution: high\n", "- just\n- a list\n"}) {
    WriteFile(file(), bad);
    auto p = store().GetPreferences();
    EXPECT_EQ(p.General.VideoDefaultResolution, 1080) << bad;
    EXPECT_EQ(p.General.FilenameMaxLength, 200) << bad;
  }
}

TEST_F(ConfigStorageTest, AudioLanguageDefaultsToSystemLanguage) {
  WriteFile(file(), "general:\n  audio-track-is-original: false\n  use-system-language: false\n  language: ja\n");
  auto p = store().GetPreferences();
  EXPECT_EQ(p.General.AudioTrackDefaultLanguage, "de");
  EXPECT_EQ(p.General.Language, "ja");
}

TEST_F(ConfigStorageTest, UserRecordIsStoredEncryptedAndReadBack) {
  auto s = store();
  auto p = s.GetPreferences();
  p.User.Username = "alice";
  p.User.SessionID = "secret-session";
  ASSERT_TRUE(s.SetPreferences(p));
  auto text = ReadFile(file());
  EXPECT_EQ(text.find("secret-session"), std::string::npos);
  EXPECT_FALSE(stored()["user"]);
  EXPECT_FALSE(stored()["server"]);
  EXPECT_FALSE(stored()["user-data"].as<std::string>().empty());
  EXPECT_EQ(s.GetPreferences().User.SessionID, "secret-session");

  // Signing out stores an empty record.
  p.User = {};
  ASSERT_TRUE(s.SetPreferences(p));
  EXPECT_EQ(stored()["user-data"].as<std::string>(), "");
}

TEST_F(ConfigStorageTest, LegacyClearUserIsMigratedOnce) {
  WriteFile(file(), "user:\n  username: bob\n  session-id: tok\n  has-password: true\ngeneral:\n  language: en\n");
  auto p = store().GetPreferences();
  EXPECT_EQ(p.User.Username, "bob");
  EXPECT_EQ(p.User.SessionID, "tok");
  EXPECT_TRUE(p.User.HasPassword);
  auto after = stored();
  EXPECT_FALSE(after["user"]);
  EXPECT_FALSE(after["user-data"].as<std::string>().empty());
  auto text = ReadFile(file());
  // A second read finds the encrypted record and does not rewrite the file.
  auto again = store().GetPreferences();
  EXPECT_EQ(again.User.Username, "bob");
  EXPECT_EQ(ReadFile(file()), text);
}

TEST_F(ConfigStorageTest, CorruptedUserDataSignsOut) {
  WriteFile(file(), "user-data: not-base64!!\ngeneral:\n  download-dir: /data\n");
  auto p = store().GetPreferences();
  EXPECT_TRUE(p.User.IsEmpty());
  EXPECT_EQ(p.General.DownloadDir, "/data");
  EXPECT_EQ(stored()["user-data"].as<std::string>(), "");
  EXPECT_EQ(stored()["general"]["download-dir"].as<std::string>(), "/data");
}

TEST_F(ConfigStorageTest, ProxyPasswordNeverStoredInClear) {
  // An older file holds the password in clear; it is read, then re-saved encrypted.
  WriteFile(file(), "network:\n  rule: http\n  host: 127.0.0.1\n  port: \"8080\"\n  password: hunter2\n");
  auto s = store();
  EXPECT_EQ(s.GetPreferences().Network.Password, "hunter2");
  EXPECT_EQ(ReadFile(file()).find("hunter2"), std::string::npos);
  EXPECT_FALSE(stored()["network"]["password"]);
  EXPECT_EQ(s.GetPreferences().Network.Password, "hunter2");

  auto p = s.GetPreferences();
  p.Network.Password = "n3w-pass";
  ASSERT_TRUE(s.SetPreferences(p));
  EXPECT_EQ(ReadFile(file()).find("n3w-pass"), std::string::npos);
  EXPECT_EQ(s.GetPreferences().Network.Password, "n3w-pass");
}

TEST_F(ConfigStorageTest, UpdatePreferencesAppliesPathsAndNotifies) {
  auto s = store();
  ASSERT_TRUE(s.SetPreferences(s.GetPreferences()));
  auto rec = std::make_shared<Recorder>();
  Context ctx = Context::Background().WithValue(kEmitterKey, std::shared_ptr<EventEmitter>(rec));
  nlohmann::json changes = {{"app.windowWidth", 1280},
                            {"General.lastSwitchTab", "/convert"},
                            {"app.windowPositionX", nullptr},
                            {"app.windowPositionY", 40},
                            {"general.downloadDir", "/media/videos"}};
  ASSERT_TRUE(s.UpdatePreferences(ctx, changes));
  auto p = s.GetPreferences();
  EXPECT_EQ(p.App.WindowWidth, 1280);
  EXPECT_EQ(p.General.LastSwitchTab, "/convert");
  EXPECT_FALSE(p.App.WindowPositionX);
  EXPECT_EQ(p.App.WindowPositionY, 40);
  EXPECT_EQ(p.General.DownloadDir, "/media/videos");
  EXPECT_EQ(rec->events, std::vector<std::string>{"app:update:config"});

  // A whole user record replaces the user.
  ASSERT_TRUE(s.UpdatePreferences(ctx, {{"user", {{"username", "carol"}, {"sessionID", "s1"}}}}));
  EXPECT_EQ(s.GetPreferences().User.Username, "carol");
}

TEST_F(ConfigStorageTest, UpdatePreferencesErrorsLeaveFileUnchanged) {
  auto s = store();
  ASSERT_TRUE(s.SetPreferences(s.GetPreferences()));
  const auto before = ReadFile(file());
  auto rec = std::make_shared<Recorder>();
  Context ctx = Context::Background().WithValue(kEmitterKey, std::shared_ptr<EventEmitter>(rec));
  struct Case {
    nlohmann::json changes;
    std::string want;
  };
  const Case cases[] = {
      {{{"server.baseApi", "https://evil.example"}}, "server configuration is read-only"},
      {{{"user-data", "x"}}, "user data is read-only"},
      {{{"userData", "x"}}, "user data is read-only"},
      {{{"app.noSuchField", 1}}, "invalid key path(app.noSuchField)"},
      {{{"nothing", 1}}, "invalid key path(nothing)"},
      {{{"general.language.more", "x"}}, "invalid key path(general.language.more)"},
      {{{"app.windowWidth", "wide"}}, "app.windowWidth: expected integer, got string"},
      {{{"general.useSystemLanguage", 1}}, "general.useSystemLanguage: expected boolean, got number"},
      {{{"user", "bob"}}, "user: expected object, got string"},
  };
  for (const auto& c : cases) {
    auto r = s.UpdatePreferences(ctx, c.changes);
    ASSERT_FALSE(r) << c.changes.dump();
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(ReadFile(file()), before) << c.changes.dump();
  }
  // A good change together with a bad one saves nothing either.
  EXPECT_FALSE(s.UpdatePreferences(ctx, {{"app.windowWidth", 999}, {"server.x", 1}}));
  EXPECT_EQ(ReadFile(file()), before);
  EXPECT_EQ(rec->events.size(), std::size(cases) + 1);
}

TEST_F(ConfigStorageTest, WriteFailureIsAFileWriteError) {
  auto s = ConfigStorage(LocalStorage(tmp_ / "file-not-dir" / "preferences.yaml"));
  WriteFile(tmp_ / "file-not-dir", "x");
  auto r = s.SetPreferences(s.GetPreferences());
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().AsJS(), nullptr);
  EXPECT_EQ(r.error().AsJS()->ClientCode, "fileWriteFileError");
}

// The names in the store's folder that start with `prefix`.
std::vector<std::string> Named(const std::filesystem::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  }
  return out;
}

// A file the program cannot use is the user's: reading gives the defaults
// in memory, and the next save moves the file aside byte for byte before
// it writes.
TEST_F(ConfigStorageTest, UnreadableFileIsKeptWholeAcrossLoadAndSave) {
  const char* cases[] = {
      "general: [unclosed\n  download-dir: /mine\n",   // not YAML
      "just a sentence\n",                               // not a mapping
  };
  for (const char* bad : cases) {
    SCOPED_TRACE(bad);
    std::filesystem::remove_all(tmp_.path());
    WriteFile(file(), bad);
    auto s = store();
    EXPECT_EQ(s.GetPreferences().General.VideoDefaultResolution, 1080);
    EXPECT_EQ(ReadFile(file()), bad);  // reading changes nothing
    ASSERT_TRUE(s.UpdatePreferences(Context(), {{"app.windowWidth", 1234}}));
    auto aside = Named(tmp_.path(), "preferences.yaml.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(tmp_ / aside[0]), bad);
    EXPECT_EQ(stored()["app"]["window-width"].as<int>(), 1234);
    // The new file is whole: a second save moves nothing more aside.
    ASSERT_TRUE(s.UpdatePreferences(Context(), {{"app.windowWidth", 1300}}));
    EXPECT_EQ(Named(tmp_.path(), "preferences.yaml.corrupt-").size(), 1u);
  }
}

// One value of the wrong type costs that value only: the user's other
// settings are read, and a save keeps them.
TEST_F(ConfigStorageTest, AFieldOfTheWrongTypeFallsBackAlone) {
  WriteFile(file(),
            "general:\n  download-dir: /home/u/Clips\n  use-system-language: false\n  language: fr-FR\n"
            "  video-default-resolution: high\n  max-download-task-number: [1, 2]\n"
            "network:\n  rule: manual\n  host: 127.0.0.9\n");
  auto s = store();
  auto p = s.GetPreferences();
  EXPECT_EQ(p.General.DownloadDir, "/home/u/Clips");
  EXPECT_EQ(p.General.Language, "fr-FR");
  EXPECT_EQ(p.Network.Rule, "manual");
  EXPECT_EQ(p.Network.Host, "127.0.0.9");
  EXPECT_EQ(p.General.VideoDefaultResolution, 1080);
  EXPECT_EQ(p.General.MaxDownloadTaskNumber, ConfigStorage(LocalStorage(tmp_ / "none.yaml")).GetPreferences().General.MaxDownloadTaskNumber);
  ASSERT_TRUE(s.UpdatePreferences(Context(), {{"app.windowWidth", 1234}}));
  EXPECT_EQ(stored()["general"]["download-dir"].as<std::string>(), "/home/u/Clips");
  EXPECT_EQ(stored()["general"]["video-default-resolution"].as<int>(), 1080);
  EXPECT_TRUE(Named(tmp_.path(), "preferences.yaml.corrupt-").empty());
}

// Each save keeps the document it replaces as "<name>.bak"; a damaged file
// then reads as that copy, and the next save moves the damaged file aside
// instead of overwriting it.
TEST_F(ConfigStorageTest, ADamagedFileReadsAsItsLastGoodCopy) {
  auto s = store();
  ASSERT_TRUE(s.UpdatePreferences(Context(), {{"general.downloadDir", "/home/u/First"}}));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "preferences.yaml.bak"));  // nothing replaced yet
  ASSERT_TRUE(s.UpdatePreferences(Context(), {{"general.downloadDir", "/home/u/Second"}}));
  ASSERT_TRUE(std::filesystem::exists(tmp_ / "preferences.yaml.bak"));
  EXPECT_EQ(YAML::Load(ReadFile(tmp_ / "preferences.yaml.bak"))["general"]["download-dir"].as<std::string>(),
            "/home/u/First");

  const std::string whole = ReadFile(file());
  const std::string damaged = whole.substr(0, whole.size() / 2) + "\n  - [unclosed";
  WriteFile(file(), damaged);
  EXPECT_EQ(s.GetPreferences().General.DownloadDir, "/home/u/First");
  EXPECT_EQ(ReadFile(file()), damaged);  // reading changes nothing

  ASSERT_TRUE(s.UpdatePreferences(Context(), {{"app.windowWidth", 1234}}));
  auto aside = Named(tmp_.path(), "preferences.yaml.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(tmp_ / aside[0]), damaged);
  EXPECT_EQ(stored()["general"]["download-dir"].as<std::string>(), "/home/u/First");
  // The damaged document never becomes the backup.
  EXPECT_EQ(YAML::Load(ReadFile(tmp_ / "preferences.yaml.bak"))["general"]["download-dir"].as<std::string>(),
            "/home/u/First");

  // Damaged file and damaged backup: the defaults.
  WriteFile(file(), "general: [unclosed");
  WriteFile(tmp_ / "preferences.yaml.bak", "general: [unclosed too");
  EXPECT_EQ(s.GetPreferences().General.DownloadDir, store().DefaultPreferences().General.DownloadDir);
}

TEST_F(ConfigStorageTest, EmptyOrMissingFileIsNothingToKeep) {
  auto s = store();
  ASSERT_TRUE(s.UpdatePreferences(Context(), {{"app.windowWidth", 1111}}));
  WriteFile(file(), "");
  ASSERT_TRUE(s.UpdatePreferences(Context(), {{"app.windowWidth", 1222}}));
  EXPECT_TRUE(Named(tmp_.path(), "preferences.yaml.corrupt-").empty());
  EXPECT_EQ(stored()["app"]["window-width"].as<int>(), 1222);
}

// Readers running beside writers always see a whole document: never the
// defaults that a torn or empty read would give, never a file moved aside.
TEST_F(ConfigStorageTest, ConcurrentReadersAndWritersSeeWholeDocuments) {
  WriteFile(file(), "general:\n  download-dir: /kept/by/readers\n");
  auto s = store();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        if (s.GetPreferences().General.DownloadDir != "/kept/by/readers") torn++;
        // The raw file too: always a whole mapping.
        auto node = YAML::Load(ReadFile(file()));
        if (!node.IsMap() || !node["general"]) torn++;
        reads++;
      }
    });
  }
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        if (!s.UpdatePreferences(Context(), {{"app.windowWidth", 1000 + 100 * w + i}})) torn++;
        auto p = s.GetPreferences();
        p.App.WindowHeight = 500 + i;
        if (!s.SetPreferences(p)) torn++;
      }
    });
  }
  threads[3].join();
  threads[4].join();
  stop = true;
  for (int i = 0; i < 3; ++i) threads[i].join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(Named(tmp_.path(), "preferences.yaml.corrupt-").empty());
  EXPECT_TRUE(Named(tmp_.path(), "preferences.yaml.tmp").empty());
}

// Threads that outlive main() keep asking for the preferences while exit()
// destroys the YAML parser's static tables; once the store is closed they get
// the last read instead of a document decoded from broken tables. Each round
// is a process of its own that exits while two readers run.
TEST_F(ConfigStorageTest, ReadsDuringExitSeeTheStoredPreferences) {
  WriteFile(file(), "general:\n  download-dir: /kept/at/exit\n");
  int failed = 0;
  for (int round = 0; round < 30; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      static auto* s = new ConfigStorage(LocalStorage(file()));
      if (s->GetPreferences().General.DownloadDir != "/kept/at/exit") ::_exit(4);  // the program read them before
      for (int r = 0; r < 2; ++r) {
        std::thread([] {
          for (;;) {
            if (s->GetPreferences().General.DownloadDir != "/kept/at/exit") ::_exit(3);
          }
        }).detach();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      s->Close();
      std::exit(0);  // runs the static destructors while the readers go on
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) failed++;
  }
  EXPECT_EQ(failed, 0);
}

TEST_F(ConfigStorageTest, ClosedStoreAnswersTheLastReadAndWritesNothing) {
  WriteFile(file(), "general:\n  download-dir: /before/close\n");
  auto s = store();
  EXPECT_EQ(s.GetPreferences().General.DownloadDir, "/before/close");
  s.Close();
  WriteFile(file(), "general:\n  download-dir: /after/close\n");
  EXPECT_EQ(s.GetPreferences().General.DownloadDir, "/before/close");
  EXPECT_FALSE(s.UpdatePreferences(Context(), {{"app.windowWidth", 1500}}));
  EXPECT_FALSE(s.SetPreferences(s.GetPreferences()));
  EXPECT_EQ(ReadFile(file()), "general:\n  download-dir: /after/close\n");
}

}  // namespace
}  // namespace corvida::storage
