#include "browser/register.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace corvida::browser {
namespace {

namespace fs = std::filesystem;

// A user's home with its configuration folder in a temporary folder.
class RegisterTest : public ::testing::Test {
 protected:
  fs::path Home() const { return tmp_ / "home"; }
  fs::path Config() const { return tmp_ / "xdg"; }
  RegisterOptions Options(std::vector<std::string> ids = {"companionidcompanionidcompanioni"}) const {
    RegisterOptions o;
    o.browsers = BrowserRows(Home(), Config());
    o.host_path = "/opt/corvida/hosts";
    o.extension_ids = std::move(ids);
    o.firefox_ids = {kCompanionFirefoxID};
    return o;
  }
  fs::path Manifest(const fs::path& folder) const { return folder / "NativeMessagingHosts" / kManifestFileName; }
  static nlohmann::ordered_json Read(const fs::path& p) {
    return nlohmann::ordered_json::parse(testing::ReadFile(p), nullptr, false);
  }
  testing::TempDir tmp_;
};

TEST_F(RegisterTest, ForcedBrowsersAndInstalledOnesGetAManifestOthersNot) {
  fs::create_directories(Config() / "BraveSoftware" / "Brave-Browser");
  auto report = Register(Options());

  const fs::path chrome = Manifest(Config() / "google-chrome");
  const fs::path chromium = Manifest(Config() / "chromium");
  const fs::path brave = Manifest(Config() / "BraveSoftware" / "Brave-Browser");
  EXPECT_EQ(report.written, (std::vector<fs::path>{chrome, chromium, brave}));
  EXPECT_TRUE(report.confined.empty());
  EXPECT_FALSE(fs::exists(Config() / "microsoft-edge"));
  EXPECT_FALSE(fs::exists(Config() / "vivaldi"));
  EXPECT_FALSE(fs::exists(Home() / ".mozilla"));

  for (const auto& p : report.written) {
    const std::string text = testing::ReadFile(p);
    EXPECT_EQ(text,
              "{\n"
              "  \"name\": \"com.corvida.desktop\",\n"
              "  \"description\": \"Corvida Native Messaging Host\",\n"
              "  \"path\": \"/opt/corvida/hosts\",\n"
              "  \"type\": \"stdio\",\n"
              "  \"allowed_origins\": [\n"
              "    \"chrome-extension://companionidcompanionidcompanioni/\"\n"
              "  ]\n"
              "}\n")
        << p;
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << p;
  }
}

TEST_F(RegisterTest, ASecondRunWritesNothing) {
  auto first = Register(Options());
  ASSERT_EQ(first.written.size(), 2u);
  // An old time stamp shows any rewrite, however fast.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& p : first.written) fs::last_write_time(p, old);
  auto second = Register(Options());
  EXPECT_TRUE(second.written.empty());
  EXPECT_EQ(second.unchanged, first.written);
  for (const auto& p : first.written) EXPECT_EQ(fs::last_write_time(p), old) << p;
}

TEST_F(RegisterTest, OriginsAreMergedNeverRemovedAndTheHostPathFollowsTheProgram) {
  const fs::path chrome = Manifest(Config() / "google-chrome");
  fs::create_directories(chrome.parent_path());
  testing::WriteFile(chrome, R"({"name":"com.corvida.desktop","path":"/old/place/hosts","type":"stdio",
    "allowed_origins":["chrome-extension://oldoldoldoldoldoldoldoldoldoldol/","chrome-extension://companionidcompanionidcompanioni/"]})");
  auto report = Register(Options({"companionidcompanionidcompanioni", "newnewnewnewnewnewnewnewnewnewne"}));
  ASSERT_FALSE(report.written.empty());
  EXPECT_EQ(report.written[0], chrome);
  auto m = Read(chrome);
  EXPECT_EQ(m["path"], "/opt/corvida/hosts");
  EXPECT_EQ(m["description"], "Corvida Native Messaging Host");
  EXPECT_EQ(m["allowed_origins"], nlohmann::json({"chrome-extension://oldoldoldoldoldoldoldoldoldoldol/",
                                                  "chrome-extension://companionidcompanionidcompanioni/",
                                                  "chrome-extension://newnewnewnewnewnewnewnewnewnewne/"}));
}

TEST_F(RegisterTest, AnUnreadableManifestIsReplaced) {
  const fs::path chrome = Manifest(Config() / "google-chrome");
  testing::WriteFile(chrome, "{not json");
  auto report = Register(Options());
  ASSERT_FALSE(report.written.empty());
  EXPECT_EQ(Read(chrome)["allowed_origins"],
            nlohmann::json({"chrome-extension://companionidcompanionidcompanioni/"}));
}

TEST_F(RegisterTest, FirefoxGetsItsOwnManifestForm) {
  fs::create_directories(Home() / ".mozilla" / "firefox");
  auto report = Register(Options());
  const fs::path file = Home() / ".mozilla" / "native-messaging-hosts" / kManifestFileName;
  ASSERT_EQ(report.written.size(), 3u);
  EXPECT_EQ(report.written[2], file);
  auto m = Read(file);
  EXPECT_EQ(m["name"], "com.corvida.desktop");
  EXPECT_EQ(m["type"], "stdio");
  EXPECT_EQ(m["allowed_extensions"], nlohmann::json({kCompanionFirefoxID}));
  EXPECT_FALSE(m.contains("allowed_origins"));
}

TEST_F(RegisterTest, ConfinedBrowsersAreReportedNotSkippedSilently) {
  fs::create_directories(Home() / "snap" / "chromium");
  fs::create_directories(Home() / ".var" / "app" / "org.mozilla.firefox");
  auto report = Register(Options());
  EXPECT_EQ(report.confined, (std::vector<std::string>{"Chromium: " + (Home() / "snap" / "chromium").string(),
                                                       "Firefox: " + (Home() / ".var/app/org.mozilla.firefox").string()}));
}

TEST_F(RegisterTest, DefaultsFollowTheUsersFolders) {
  const char* old_home = std::getenv("HOME");
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_home = old_home ? old_home : "", saved_xdg = old_xdg ? old_xdg : "";
  ::setenv("HOME", Home().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
  auto o = DefaultRegisterOptions({"companionidcompanionidcompanioni"});
  ::setenv("XDG_CONFIG_HOME", Config().c_str(), 1);
  auto x = DefaultRegisterOptions({});
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
  else ::unsetenv("HOME");
  if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");

  ASSERT_TRUE(o) << o.error().Text();
  ASSERT_TRUE(x);
  EXPECT_EQ(o->browsers[0].manifests, Home() / ".config" / "google-chrome" / "NativeMessagingHosts");
  EXPECT_EQ(x->browsers[0].manifests, Config() / "google-chrome" / "NativeMessagingHosts");
  EXPECT_EQ(o->host_path.filename(), "hosts");
  EXPECT_TRUE(o->host_path.is_absolute());
  EXPECT_EQ(o->extension_ids, std::vector<std::string>{"companionidcompanionidcompanioni"});
}

}  // namespace
}  // namespace corvida::browser
