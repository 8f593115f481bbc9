#include "telemetry/aptabase.h"

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "unit/telemetry/fakes.h"

namespace corvida::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::FakeCollector;

AptabaseOptions Options(const std::string& endpoint) {
  AptabaseOptions o;
  o.app_key = "A-SH-1234567890";
  o.endpoint = endpoint;
  o.app_version = "1.2.3";
  o.os_version = "Debian GNU/Linux 12 (bookworm)";
  o.locale = "zh-CN";
  o.debug = true;
  o.flush_interval = 10ms;
  o.max_backoff = 20ms;
  return o;
}

TEST(AptabaseTest, EventsArriveInBatchesAsTheEventAPIExpects) {
  FakeCollector collector;
  AptabaseOptions o = Options(collector.URL() + "/");
  o.max_batch = 2;
  o.flush_interval = 1h;  // only full batches and Stop send
  AptabaseClient client(o);
  ASSERT_TRUE(client.Enabled());
  client.Track("应用启动", {{"用户", "未登录"}, {"count", 3}, {"list", {1, 2}}});
  client.Track("second", nlohmann::json::object());
  ASSERT_TRUE(testing::Eventually([&] { return collector.Events().size() == 2; }));
  client.Track("third", {});
  client.Stop(5s);

  const auto requests = collector.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v0/events");
    EXPECT_EQ(r.Header("App-Key"), "A-SH-1234567890");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
  EXPECT_EQ(collector.EventNames(), (std::vector<std::string>{"应用启动", "second", "third"}));
  const auto first = collector.Events().front();
  EXPECT_EQ(first["props"], (nlohmann::json{{"用户", "未登录"}, {"count", 3}, {"list", "[1,2]"}}));
  const auto& sys = first["systemProps"];
  EXPECT_EQ(sys["osName"], "Linux");
  EXPECT_EQ(sys["osVersion"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(sys["locale"], "zh-CN");
  EXPECT_EQ(sys["appVersion"], "1.2.3");
  EXPECT_EQ(sys["appBuildNumber"], "1");
  EXPECT_EQ(sys["isDebug"], true);
  EXPECT_FALSE(sys["sdkVersion"].get<std::string>().empty());
  EXPECT_TRUE(first["timestamp"].get<std::string>().ends_with("Z"));
  // One session for events close together: epoch seconds and 8 digits.
  const std::string session = first["sessionId"];
  EXPECT_GE(session.size(), 18u);
  EXPECT_EQ(session.find_first_not_of("0123456789"), std::string::npos);
  for (const auto& e : collector.Events()) EXPECT_EQ(e["sessionId"], session);
}

TEST(AptabaseTest, WithoutKeyOrEndpointNothingIsQueuedOrSent) {
  FakeCollector collector;
  for (auto [key, endpoint] : {std::pair<std::string, std::string>{"", collector.URL()}, {"A-SH-1", ""}}) {
    AptabaseOptions o = Options(endpoint);
    o.app_key = key;
    AptabaseClient client(o);
    EXPECT_FALSE(client.Enabled());
    client.Track("x", {});
    EXPECT_EQ(client.Queued(), 0u);
    client.Stop(1s);
  }
  EXPECT_TRUE(collector.Requests().empty());
}

TEST(AptabaseTest, AFailingCollectorKeepsTheQueueBoundedAndDropsTheOldest) {
  testing::LogCapture logs;
  FakeCollector collector;
  collector.SetStatus(503);
  AptabaseOptions o = Options(collector.URL());
  o.max_queue = 5;
  o.max_batch = 2;
  AptabaseClient client(o);
  for (int i = 0; i < 40; ++i) {
    client.Track("e" + std::to_string(i), {});
    EXPECT_LE(client.Queued(), 5u);
  }
  ASSERT_TRUE(testing::Eventually([&] { return collector.Requests().size() >= 2; }));
  ASSERT_TRUE(testing::Eventually([&] { return logs.Find("Aptabase: queue full, oldest events dropped") != nullptr; }));
  EXPECT_GE(client.Dropped(), 35u);

  // The collector is back: what is left are the newest events, in order.
  EXPECT_TRUE(collector.EventNames().empty());
  collector.SetStatus(200);
  ASSERT_TRUE(testing::Eventually([&] {
    const auto names = collector.EventNames();
    return client.Queued() == 0 && !names.empty() && names.back() == "e39";
  }));
  client.Stop(5s);
  const auto names = collector.EventNames();
  ASSERT_LE(names.size(), 5u);
  for (size_t i = 1; i < names.size(); ++i) EXPECT_LT(std::stoi(names[i - 1].substr(1)), std::stoi(names[i].substr(1)));
  EXPECT_GE(std::stoi(names.front().substr(1)), 35);
}

TEST(AptabaseTest, StopGivesUpOnAnUnreachableCollector) {
  // A port nobody listens on: every send fails, and Stop still ends.
  AptabaseOptions o = Options("http://127.0.0.1:" + std::to_string(testing::PickFreePort()));
  AptabaseClient client(o);
  client.Track("lost", {});
  client.Stop(200ms);
  client.Track("after stop", {});
  EXPECT_LE(client.Queued(), 1u);
}

}  // namespace
}  // namespace corvida::telemetry
