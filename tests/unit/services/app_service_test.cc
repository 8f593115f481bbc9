#include <gtest/gtest.h>

#include <atomic>

#include "services/app_service.h"

#include "core/records/client_codes.h"
#include "shell/headless_shell.h"
#include "support/temp_dir.h"

namespace corvida::services {
namespace {

using namespace std::chrono_literals;
using corvida::testing::WriteFile;

class AppServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.Inject(WithEmitter(Context(), to_page_), &window_); }

  corvida::testing::TempDir tmp_;
  storage::ConfigStorage config_{storage::LocalStorage(tmp_ / "preferences.yaml")};
  storage::KVStorage kv_{storage::LocalStorage(tmp_ / "kv.json")};
  storage::DirStorage dirs_;
  task::Manager manager_;
  std::shared_ptr<EventBus> to_page_ = std::make_shared<EventBus>();
  EventBus from_page_;
  std::atomic<int> quits_{0};
  shell::HeadlessShell window_{[this] { ++quits_; }};
  AppService app_{dirs_, manager_, config_, kv_, *to_page_, from_page_};
};

TEST_F(AppServiceTest, QuitTwiceQuitsOnce) {
  app_.Quit();
  app_.Quit();
  EXPECT_EQ(quits_, 1);
}

TEST_F(AppServiceTest, CloseWithSilentPageQuitsAfterProbe) {
  std::vector<std::string> events;
  std::mutex mu;
  auto sub = to_page_->Subscribe("*", [&](std::string_view n, const nlohmann::json&) {
    std::lock_guard lk(mu);
    events.emplace_back(n);
  });
  app_.heartbeat_timeout = 50ms;
  EXPECT_TRUE(app_.BeforeClose());  // kept open while the page is asked
  for (int i = 0; i < 2000 && quits_ == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(quits_, 1);
  {
    std::lock_guard lk(mu);
    EXPECT_NE(std::find(events.begin(), events.end(), "app:beforeClose"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "app:heartbeat"), events.end());
  }
  // After Quit the close goes through and stores the window position.
  window_.SetPosition({300, 200});
  EXPECT_FALSE(app_.BeforeClose());
  EXPECT_EQ(config_.GetPreferences().App.WindowPositionX, 300);
}

TEST_F(AppServiceTest, AnsweringPageKeepsRunning) {
  auto sub = to_page_->Subscribe("app:heartbeat", [&](std::string_view, const nlohmann::json&) {
    from_page_.Emit("app:heartbeat:ack", nullptr);
  });
  app_.heartbeat_timeout = 500ms;
  EXPECT_TRUE(app_.BeforeClose());
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(quits_, 0);
}

TEST_F(AppServiceTest, WithoutADesktopFileManagerAndDialogsSaySoInsteadOfPretending) {
  EXPECT_FALSE(app_.HasDesktop());
  WriteFile(tmp_ / "clip.mp4", "x");
  for (const auto& s : {app_.OpenFileLocation((tmp_ / "clip.mp4").string()), app_.OpenLogDirectory()}) {
    ASSERT_FALSE(s);
    ASSERT_NE(s.error().FindJS(), nullptr) << s.error().Text();
    EXPECT_EQ(s.error().FindJS()->ClientCode, codes::kNoDesktopError);
  }
  const shell::DialogOptions o;
  for (const Error& e : {window_.OpenDirectoryDialog(o).error(), window_.OpenMultipleFilesDialog(o).error(),
                         window_.OpenFileDialog(o).error(), window_.SaveFileDialog(o).error()}) {
    ASSERT_NE(e.FindJS(), nullptr) << e.Text();
    EXPECT_EQ(e.FindJS()->ClientCode, codes::kNoDesktopError);
  }
}

TEST_F(AppServiceTest, ClearTaskTempFilesRefusesPathsOutsideWorkFolder) {
  auto prefs = config_.GetPreferences();
  prefs.General.DownloadDir = tmp_.path().string();
  ASSERT_TRUE(config_.SetPreferences(prefs));
  corvida::testing::WriteFile(tmp_ / ".corvida" / "task-1" / "part", "x");
  corvida::testing::WriteFile(tmp_ / "keep" / "file", "x");
  EXPECT_FALSE(app_.ClearTaskTempFiles({"../keep"}));
  EXPECT_FALSE(app_.ClearTaskTempFiles({".."}));
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "keep" / "file"));
  EXPECT_TRUE(app_.ClearTaskTempFiles({"task-1"}));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / ".corvida" / "task-1"));
}

TEST_F(AppServiceTest, AnnouncementReadFlag) {
  ASSERT_TRUE(kv_.Set("announcement", R"({"en":"New version","zh":"新版本"})"));
  auto a = app_.GetAnnouncement();
  EXPECT_EQ(a.Announcement["zh"], "新版本");
  EXPECT_FALSE(a.Read);
  app_.AnnouncementRead();
  EXPECT_TRUE(app_.GetAnnouncement().Read);
}

}  // namespace
}  // namespace corvida::services

#include "support/fake_api_server.h"

namespace corvida::services {
namespace {

class AppServiceApiTest : public AppServiceTest {
 protected:
  void SetUp() override {
    net::ClientConfig c;
    c.base_api = api_.BaseURL();
    c.wrenfetch_api = api_.BaseURL();
    c.config_dir = tmp_.path();
    c.language = [] { return std::string("en-US"); };
    c.device_id = [] { return std::string("DEVICE"); };
    c.time_zone = [] { return std::string("UTC"); };
    c.signing_secret = "0123456789";
    app_.Inject(WithEmitter(Context(), to_page_), &window_, std::make_shared<net::Client>(c));
  }
  corvida::testing::FakeApiServer api_;
};

TEST_F(AppServiceApiTest, DesktopConfigUpdatesAppPreferencesAndAnnouncement) {
  ASSERT_TRUE(kv_.Set("announcement-read", "1"));
  auto app = app_.InitDesktopConfig("session-1");
  EXPECT_EQ(app.CustomerService.QQ, "10001");
  EXPECT_EQ(app.SiteCustomerServiceUrl, "https://example.com/help");
  ASSERT_EQ(app.ExtractRule.RouteRules.size(), 1u);
  EXPECT_EQ(app.ExtractRule.RouteRules[0].Strategy, "local");
  EXPECT_EQ(config_.GetPreferences().App.SupportedSites.Post.at("zh"), std::vector<std::string>{"示例"});
  // A new announcement clears the read mark and is stored.
  auto a = app_.GetAnnouncement();
  EXPECT_FALSE(a.Read);
  EXPECT_EQ(a.Announcement["en"], "Hello");
  EXPECT_EQ(window_.Title(), "Corvida");
  EXPECT_EQ(api_.LastRequest(corvida::testing::FakeApiServer::kConfigPath)->Header("G-Session-ID"), "session-1");
}

TEST_F(AppServiceApiTest, FailingServiceKeepsStoredValues) {
  api_.SetResponse(std::string(corvida::testing::FakeApiServer::kConfigPath), 500, "<html>down</html>");
  auto before = config_.GetPreferences().App;
  auto app = app_.InitDesktopConfig("");
  EXPECT_EQ(app.ExtractRule, before.ExtractRule);
  EXPECT_EQ(config_.GetPreferences().App.CustomerService, before.CustomerService);
}

TEST_F(AppServiceApiTest, UserRefreshStoresUserAndUnauthorizedSignsOut) {
  auto p = config_.GetPreferences();
  p.User.Username = "old";
  p.User.SessionID = "tok";
  ASSERT_TRUE(config_.SetPreferences(p));
  auto u = app_.InitUserInfo();
  EXPECT_EQ(u.Username, "alice");
  EXPECT_EQ(u.SessionID, "tok");
  api_.SetResponse(std::string(corvida::testing::FakeApiServer::kUserPath), 401, R"({"message":"expired","code":"Unknown"})");
  EXPECT_TRUE(app_.InitUserInfo().IsEmpty());
  EXPECT_TRUE(config_.GetPreferences().User.IsEmpty());
}

}  // namespace
}  // namespace corvida::services
