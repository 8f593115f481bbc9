#include "telemetry/service.h"

#include <gtest/gtest.h>

#include "core/constants.h"
#include "core/errs.h"
#include "platform/locale.h"
#include "storage/config_storage.h"
#include "storage/kv_storage.h"
#include "storage/machine_storage.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "unit/telemetry/fakes.h"

namespace corvida::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::FakeCollector;
using testing::FakeSentry;

class TelemetryServiceTest : public ::testing::Test {
 protected:
  // A service on the fakes; every crash report is sampled in unless `sample` says otherwise.
  std::shared_ptr<TelemetryService> Start(std::string user = "", bool sharing = true,
                                          std::vector<std::string> secrets = {}) {
    AptabaseOptions ao;
    ao.app_key = "A-SH-1";
    ao.endpoint = collector_.URL();
    ao.flush_interval = 5ms;
    ao.max_backoff = 10ms;
    SentryOptions so;
    so.dsn = sentry_.DSN();
    so.release = "9.9.9";
    so.random = [] { return 0.0; };
    ServiceParts parts;
    parts.analytics = std::make_unique<AptabaseClient>(ao);
    parts.crashes = SentryClient::New(so).value();
    parts.usage.device_id = [] { return std::string("DEVICE-1"); };
    parts.usage.kv = kv_.get();
    parts.usage.now = [this] { return now_.load(); };
    parts.secrets = std::move(secrets);
    parts.sharing = sharing;
    parts.user = std::move(user);
    return std::make_shared<TelemetryService>(std::move(parts));
  }
  // Waits until the collector holds `n` events and returns their names.
  std::vector<std::string> NamesAfter(size_t n) {
    EXPECT_TRUE(testing::Eventually([&] { return collector_.Events().size() >= n; }));
    return collector_.EventNames();
  }

  testing::TempDir tmp_;
  std::unique_ptr<storage::KVStorage> kv_ =
      std::make_unique<storage::KVStorage>(storage::LocalStorage(tmp_ / "kv.json"));
  std::atomic<std::chrono::system_clock::time_point> now_{std::chrono::system_clock::now()};
  FakeCollector collector_;
  FakeSentry sentry_;
};

TEST_F(TelemetryServiceTest, TheFirstEventOfADaySendsTheDeviceEventFirst) {
  auto svc = Start("alice");
  svc->TrackEvent("应用启动", {{"用户", "alice"}});
  svc->TrackEvent("下载成功", {{"source", "desktop"}});
  EXPECT_EQ(NamesAfter(3), (std::vector<std::string>{"用户设备信息", "应用启动", "下载成功"}));
  const auto device = collector_.Events()[0]["props"];
  EXPECT_EQ(device["device_id"], "DEVICE-1");
  EXPECT_EQ(device["username"], "alice");
  EXPECT_FALSE(device["client_time"].get<std::string>().empty());
  EXPECT_TRUE(kv_->Has(DeviceMarkerKey("DEVICE-1", "alice", now_.load())));

  // Another user the same day: the device event again, once.
  svc->SetUser("bob");
  svc->TrackEvent("a", {});
  svc->TrackEvent("b", {});
  EXPECT_EQ(NamesAfter(6), (std::vector<std::string>{"用户设备信息", "应用启动", "下载成功", "用户设备信息", "a", "b"}));
  EXPECT_EQ(collector_.Events()[3]["props"]["username"], "bob");

  // The next day: again.
  now_ = now_.load() + 24h;
  svc->TrackEvent("c", {});
  EXPECT_EQ(NamesAfter(8)[6], "用户设备信息");

  // A new start on the same day sends none (the marker is stored).
  svc->Shutdown(5s, 1s);
  auto again = Start("bob");
  again->TrackEvent("d", {});
  EXPECT_EQ(NamesAfter(9).back(), "d");
  again->Shutdown(5s, 1s);
  EXPECT_EQ(collector_.Events().size(), 9u);
}

TEST_F(TelemetryServiceTest, SignedOutEventsCarryTheDeviceAndNoUserName) {
  auto svc = Start("");
  svc->TrackEvent("单链接提取", {{"source", "cli"}});
  svc->SetUser("carol");
  svc->TrackEvent("单链接提取", {{"source", "desktop"}});
  NamesAfter(4);
  const auto events = collector_.Events();
  EXPECT_EQ(events[0]["props"]["username"], "");  // the device event names the stored user as is
  EXPECT_EQ(events[1]["props"], (nlohmann::json{{"source", "cli"}, {"device_id", "DEVICE-1"}, {"username", "未登录"}}));
  EXPECT_EQ(events[3]["props"], (nlohmann::json{{"source", "desktop"}, {"username", "carol"}}));
}

TEST_F(TelemetryServiceTest, URLsInEventsLoseTheirQueries) {
  auto svc = Start("u");
  svc->TrackEvent("提取失败", {{"url", "https://www.example.com/watch?v=1&token=abc"},
                               {"error", "Get \"https://cdn.example/x.m3u8?sig=zzz\": 403"}});
  NamesAfter(2);
  const auto props = collector_.Events()[1]["props"];
  EXPECT_EQ(props["url"], "https://www.example.com/watch");
  EXPECT_EQ(props["error"], "Get \"https://cdn.example/x.m3u8\": 403");
}

TEST_F(TelemetryServiceTest, CrashReportsCarryTheCauseChainUserAndRelease) {
  auto svc = Start("dave");
  Error inner = Error::New("connection reset");
  svc->CaptureException(Error::Wrap("下载失败", inner));
  svc->CaptureMessage("yt-dlp提取未知错误: boom");
  svc->CaptureEvent(errs::SentryEventBuilder(Error::New("x")).SetMessage("m").SetExtra("task", "t1").Event());
  ASSERT_TRUE(svc->FlushCrashReports(5s));
  const auto envs = sentry_.Envelopes();
  ASSERT_EQ(envs.size(), 3u);
  const auto& first = envs[0].event;
  const auto values = first["exception"]["values"];
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["value"], "connection reset");  // innermost first
  EXPECT_EQ(values[1]["value"], "下载失败: connection reset");
  EXPECT_EQ(first["level"], "error");
  EXPECT_EQ(first["release"], "9.9.9");
  EXPECT_EQ(first["user"]["username"], "dave");
  EXPECT_EQ(envs[1].event["message"]["formatted"], "yt-dlp提取未知错误: boom");
  EXPECT_EQ(envs[2].event["extra"]["task"], "t1");
}

TEST_F(TelemetryServiceTest, PlantedSecretsNeverReachEitherService) {
  const std::vector<std::string> planted = {"Pr0xyPassw0rd", "sid=c00kieValue", "signin-t0ken-77"};
  auto svc = Start("erin", true, {"Pr0xyPassw0rd", "signin-t0ken-77"});
  Error proxy = Error::New("proxyconnect tcp: dial http://erin:Pr0xyPassw0rd@127.0.0.1:3128: refused");
  Error cookie = Error::Wrap("Cookie: sid=c00kieValue; lang=en", proxy);
  svc->CaptureException(Error::Wrap("提取失败", cookie));
  svc->CaptureMessage("retry with G-Session-ID: signin-t0ken-77");
  telemetry::SentryEvent ev;
  ev.Message = "extract";
  ev.Extra = {{"cookie", "sid=c00kieValue"}, {"headers", {{"Cookie", "sid=c00kieValue"}}}, {"note", "Pr0xyPassw0rd"}};
  svc->CaptureEvent(ev);
  svc->TrackEvent("提取失败", {{"error", errs::ErrorChain(Error::Wrap("提取失败", cookie))},
                               {"proxy", "http://erin:Pr0xyPassw0rd@127.0.0.1:3128"},
                               {"cookie", "sid=c00kieValue"}});
  ASSERT_TRUE(svc->FlushCrashReports(5s));
  svc->Shutdown(5s, 1s);
  ASSERT_EQ(sentry_.Envelopes().size(), 3u);
  ASSERT_EQ(collector_.Events().size(), 2u);
  std::string everything;
  for (const auto& r : sentry_.Requests()) everything += r.body;
  for (const auto& r : collector_.Requests()) everything += r.body;
  for (const auto& secret : planted) EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  EXPECT_NE(everything.find("[Filtered]"), std::string::npos);
  EXPECT_NE(everything.find("proxyconnect tcp"), std::string::npos);  // the rest of the text stays
}

TEST_F(TelemetryServiceTest, SecretsSavedInThePreferencesAreHiddenFromThenOn) {
  auto svc = Start("gail");
  telemetry::Install(svc);
  storage::ConfigStorage config{storage::LocalStorage(tmp_ / "preferences.yaml")};
  ASSERT_TRUE(config.UpdatePreferences(Context::Background(), {{"network.rule", "http"},
                                                               {"network.host", "127.0.0.1"},
                                                               {"network.port", "3128"},
                                                               {"network.password", "n3wProxyPw"},
                                                               {"user.username", "gail"},
                                                               {"user.sessionID", "fresh-session-991"}}));
  telemetry::CaptureMessage("proxy auth n3wProxyPw failed for fresh-session-991");
  telemetry::TrackEvent("失败", {{"error", "n3wProxyPw / fresh-session-991"}});
  ASSERT_TRUE(svc->FlushCrashReports(5s));
  svc->Shutdown(5s, 1s);
  telemetry::Install(nullptr);
  std::string everything;
  for (const auto& r : sentry_.Requests()) everything += r.body;
  for (const auto& r : collector_.Requests()) everything += r.body;
  ASSERT_NE(everything.find("proxy auth [Filtered] failed for [Filtered]"), std::string::npos) << everything;
  EXPECT_EQ(everything.find("n3wProxyPw"), std::string::npos);
  EXPECT_EQ(everything.find("fresh-session-991"), std::string::npos);
}

TEST_F(TelemetryServiceTest, TurningSharingOffStopsBothAtOnce) {
  auto svc = Start("frank", true);
  telemetry::Install(svc);
  storage::ConfigStorage config{storage::LocalStorage(tmp_ / "preferences.yaml")};
  ASSERT_TRUE(config.GetPreferences().General.ShareUsageData);  // on unless the user turns it off

  ASSERT_TRUE(config.UpdatePreferences(Context::Background(), {{"general.shareUsageData", false}}));
  EXPECT_FALSE(svc->Sharing());
  telemetry::TrackEvent("while off");
  telemetry::CaptureMessage("while off");
  ASSERT_TRUE(config.UpdatePreferences(Context::Background(), {{"general.shareUsageData", true}}));
  EXPECT_TRUE(svc->Sharing());
  telemetry::TrackEvent("back on");
  telemetry::CaptureMessage("back on");
  ASSERT_TRUE(svc->FlushCrashReports(5s));
  svc->Shutdown(5s, 1s);
  telemetry::Install(nullptr);

  EXPECT_EQ(collector_.EventNames(), (std::vector<std::string>{"用户设备信息", "back on"}));
  const auto envs = sentry_.Envelopes();
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(envs[0].event["message"]["formatted"], "back on");
}

TEST_F(TelemetryServiceTest, TheDesktopReporterFollowsTheBuildSettingsAndThePreferences) {
  platform::SetEnv(constant::kEnvAptabaseURL, collector_.URL());
  storage::ConfigStorage config{storage::LocalStorage(tmp_ / "preferences.yaml")};
  ASSERT_TRUE(config.UpdatePreferences(Context::Background(),
                                       {{"user.username", "hana"}, {"network.password", "st0redProxyPw"}}));
  storage::MachineStorage machine{storage::LocalStorage(tmp_ / "machine")};
  auto svc = NewDesktopTelemetry(config, *kv_, machine);
  platform::SetEnv(constant::kEnvAptabaseURL, "");
  svc->TrackEvent("x", {{"note", "with st0redProxyPw"}});
  svc->Shutdown(5s, 0ms);

  ASSERT_EQ(collector_.EventNames(), (std::vector<std::string>{"用户设备信息", "x"}));
  EXPECT_EQ(collector_.Requests()[0].Header("App-Key"), constant::CurrentServerConfig().AptabaseID);
  const auto x = collector_.Events()[1];
  EXPECT_EQ(x["props"]["username"], "hana");
  EXPECT_EQ(x["props"]["note"], "with [Filtered]");
  EXPECT_EQ(x["systemProps"]["isDebug"], !constant::IsProduction());  // debug mode in development builds
  EXPECT_EQ(x["systemProps"]["osName"], "Linux");
  EXPECT_EQ(collector_.Events()[0]["props"]["device_id"], machine.GetDeviceID());
}

TEST_F(TelemetryServiceTest, SwitchingOffDropsWhatIsQueued) {
  FakeCollector down;
  down.SetStatus(503);
  AptabaseOptions ao;
  ao.app_key = "A-SH-1";
  ao.endpoint = down.URL();
  ao.flush_interval = 1h;
  ServiceParts parts;
  parts.analytics = std::make_unique<AptabaseClient>(ao);
  parts.usage.device_id = [] { return std::string("D"); };
  TelemetryService svc(std::move(parts));
  svc.TrackEvent("queued", {});
  EXPECT_EQ(svc.analytics()->Queued(), 1u);
  svc.SetUsageSharing(false);
  EXPECT_EQ(svc.analytics()->Queued(), 0u);
  svc.Shutdown(1s, 0ms);
  EXPECT_TRUE(down.Requests().empty());
}

}  // namespace
}  // namespace corvida::telemetry
