#include "telemetry/sentry.h"

#include <gtest/gtest.h>

#include "unit/telemetry/fakes.h"

namespace corvida::telemetry {
namespace {

using namespace std::chrono_literals;

SentryOptions Options(std::string dsn, std::function<double()> random = [] { return 0.0; }) {
  SentryOptions o;
  o.dsn = std::move(dsn);
  o.random = std::move(random);
  return o;
}

TEST(SentryDSNTest, ParsesAndDerivesTheEnvelopeEndpoint) {
  struct Case {
    std::string dsn, url, key;
  } cases[] = {
      {"https://abc@o1.ingest.sentry.io/42", "https://o1.ingest.sentry.io/api/42/envelope/", "abc"},
      {"http://k:legacy@127.0.0.1:9000/sub/path/7/", "http://127.0.0.1:9000/sub/path/api/7/envelope/", "k"},
  };
  for (const auto& c : cases) {
    auto d = SentryDSN::Parse(c.dsn);
    ASSERT_TRUE(d) << c.dsn;
    EXPECT_EQ(d->EnvelopeURL(), c.url);
    EXPECT_EQ(d->public_key, c.key);
    EXPECT_EQ(d->AuthHeader("x/1"), "Sentry sentry_version=7, sentry_client=x/1, sentry_key=" + c.key);
  }
  for (const char* bad : {"", "abc", "ftp://k@h/1", "https://h/1", "https://k@h", "https://k@h/", "https://@h/1",
                          "https://k@/1", "https://k@h/1?x=1"}) {
    EXPECT_FALSE(SentryDSN::Parse(bad)) << bad;
  }
  EXPECT_FALSE(SentryClient::New(Options("not a dsn")));
}

TEST(SentryClientTest, SendsEnvelopesWithTheAuthHeader) {
  testing::FakeSentry sentry("42");
  SentryOptions o = Options(sentry.DSN("pk1"), [] { return 0.1; });
  o.release = "1.0.0";
  o.environment = "development";
  o.os_version = "Debian 12";
  auto client = SentryClient::New(o).value();
  client->SetUser("gina");
  SentryEvent e;
  e.Level = "warn";
  e.Message = "hello";
  e.Exceptions = {{"*errors.errorString", "inner"}, {"*fmt.wrapError", "outer: inner"}};
  e.Extra = {{"k", 1}};
  client->Capture(e);
  ASSERT_TRUE(client->Flush(5s));
  const auto envs = sentry.Envelopes();
  ASSERT_EQ(envs.size(), 1u);
  const auto& env = envs[0];
  EXPECT_EQ(env.request.method, "POST");
  EXPECT_EQ(env.request.target, "/api/42/envelope/");
  EXPECT_EQ(env.request.Header("X-Sentry-Auth").find("Sentry sentry_version=7"), 0u);
  EXPECT_NE(env.request.Header("X-Sentry-Auth").find("sentry_key=pk1"), std::string::npos);
  EXPECT_EQ(env.request.Header("Content-Type"), "application/x-sentry-envelope");
  EXPECT_EQ(env.header["event_id"], env.event["event_id"]);
  EXPECT_EQ(env.event["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(env.item["type"], "event");
  EXPECT_EQ(env.item["length"], env.event.dump().size());
  const auto& ev = env.event;
  EXPECT_EQ(ev["level"], "warning");
  EXPECT_EQ(ev["message"]["formatted"], "hello");
  EXPECT_EQ(ev["release"], "1.0.0");
  EXPECT_EQ(ev["environment"], "development");
  EXPECT_EQ(ev["user"]["username"], "gina");
  EXPECT_EQ(ev["extra"]["k"], 1);
  EXPECT_EQ(ev["contexts"]["os"]["name"], "Linux");
  EXPECT_EQ(ev["exception"]["values"][1]["value"], "outer: inner");
}

TEST(SentryClientTest, SamplesEventsAtTheConfiguredRate) {
  testing::FakeSentry sentry;
  std::vector<double> draws = {0.0, 0.69, 0.7, 0.99, 0.3};
  size_t next = 0;
  auto client = SentryClient::New(Options(sentry.DSN(), [&] { return draws[next++ % draws.size()]; })).value();
  for (int i = 0; i < 5; ++i) {
    SentryEvent e;
    e.Message = "m" + std::to_string(i);
    client->Capture(e);
  }
  ASSERT_TRUE(client->Flush(5s));
  std::vector<std::string> sent;
  for (const auto& env : sentry.Envelopes()) sent.push_back(env.event["message"]["formatted"]);
  EXPECT_EQ(sent, (std::vector<std::string>{"m0", "m1", "m4"}));
  EXPECT_EQ(client->Sampled(), 2u);
}

TEST(SentryClientTest, WithoutADSNNothingIsSent) {
  auto client = SentryClient::New(Options("")).value();
  EXPECT_FALSE(client->Enabled());
  client->Capture(SentryEvent{});
  EXPECT_TRUE(client->Flush(0ms));
}

}  // namespace
}  // namespace corvida::telemetry
