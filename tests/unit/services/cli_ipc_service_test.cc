#include "services/cli_ipc_service.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/contextx.h"
#include "ipc/client.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace corvida::services {
namespace {

using corvida::testing::Eventually;

class CliIPCServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto prefs = config_.GetPreferences();
    prefs.App.AppVersion = "3.4.5";
    ASSERT_TRUE(config_.SetPreferences(prefs));
  }
  void TearDown() override {
    if (client_) {
      (void)client_->Close();
      // Handlers record into this fixture: none may run once it is gone.
      client_->WaitHandlers();
    }
    service_.Stop();
  }

  // Starts the service on a socket in the test folder and connects a client
  // that records every event it receives.
  void Start() {
    ASSERT_NO_FATAL_FAILURE(Connect());
  }
  void Connect() {
    auto path = tmp_ / "cli.sock";
    service_.Start(Context::Background(), [path] { return platform::LocalListener::Listen(path); });
    Result<std::shared_ptr<platform::LocalConn>> conn = Fail(Error::New("not dialled"));
    // The serving thread may not be listening yet.
    ASSERT_TRUE(Eventually([&] { return bool(conn = platform::DialLocal(path)); })) << conn.error().Text();
    client_ = *ipc::Client::New(ipc::NewTransport(*conn), {ipc::WithRequestTimeout(std::chrono::seconds(20))});
    for (const char* e : {"task:download:status", "task:download:progress", "task:download:outputFile"}) {
      ASSERT_TRUE(client_->RegisterHandler(e, [this](const Context&, const ipc::Request& r) -> Result<std::optional<ipc::Response>> {
        std::lock_guard lock(mu_);
        events_.push_back(r.Event + " " + r.Payload.value("taskID", ""));
        return std::nullopt;
      }));
    }
    ASSERT_TRUE(client_->Start(Context::Background()));
  }
  ipc::Envelope Call(const std::string& event, const nlohmann::json& payload) {
    auto reply = client_->SendRequest(Context::Background(), event, payload);
    EXPECT_TRUE(reply) << reply.error().Text();
    return reply ? *reply : ipc::Envelope{};
  }
  static std::string Detail(const ipc::Envelope& env) {
    return nlohmann::json::parse(env.Payload.value("error", "{}")).value("detail", "");
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  corvida::testing::TempDir tmp_;
  storage::ConfigStorage config_{storage::LocalStorage(tmp_ / "preferences.yaml")};
  storage::KVStorage kv_{storage::LocalStorage(tmp_ / "kv.json")};
  task::Manager manager_;
  EventBus bus_;
  CliIPCService service_{config_, kv_, manager_, bus_};
  std::shared_ptr<ipc::Client> client_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(CliIPCServiceTest, MissingServicesAnswerInternalErrorAndVersionWorks) {
  Start();
  auto version = Call("get-app-version", nlohmann::json::object());
  EXPECT_EQ(version.Code, "OK");
  EXPECT_EQ(version.Payload, nlohmann::json({{"version", "3.4.5"}}));

  struct Case {
    const char* event;
    nlohmann::json payload;
    const char* error;
  };
  nlohmann::json download = {{"id", "t1"}, {"fileURLs", {{{"url", "http://127.0.0.1/x"}}}}};
  for (const Case& c : {Case{"extract-post", {{"link", "http://127.0.0.1/p"}}, "extract service not initialized"},
                        Case{"start-download", download, "download service not initialized"},
                        Case{"start-convert", {{"input_path", "/v/a.mkv"}, {"target_ext", "mp4"}}, "converter service not initialized"},
                        Case{"alter-md5", {{"paths", {"/v/a.mp4"}}}, "checksum service not initialized"}}) {
    auto reply = Call(c.event, c.payload);
    EXPECT_EQ(reply.Code, "INTERNAL_ERROR") << c.event;
    EXPECT_EQ(reply.Payload.value("error", ""), c.error);
  }
}

TEST_F(CliIPCServiceTest, BadPayloadsAreRefusedWithTheirCodes) {
  std::atomic<int> submitted{0};
  service_.Ports().submit_downloads = [&](const Context&, std::vector<types::DownloadReq>) -> Status {
    ++submitted;
    return {};
  };
  Start();
  struct Case {
    const char* event;
    nlohmann::json payload;
    const char* code;
    const char* detail;
  };
  nlohmann::json url = {{{"url", "http://127.0.0.1/x"}}};
  for (const Case& c : {
           Case{"extract-post", {{"link", ""}}, "invalidParameterError", "link is empty"},
           Case{"extract-post", "not an object", "jsonParseError", ""},
           Case{"start-download", {{"id", ""}, {"fileURLs", url}}, "invalidParameterError", "id or fileURLs is empty"},
           Case{"start-download", {{"id", "../../etc"}, {"fileURLs", url}}, "invalidParameterError", "invalid task id"},
           Case{"start-download", {{"id", "t1"}, {"fileURLs", url}, {"fileExt", "mp4/../../x"}}, "invalidParameterError",
                "invalid file extension"},
           Case{"batch-start-download", nlohmann::json::array({{{"id", "ok"}, {"fileURLs", url}}, {{"id", "t2"}}}),
                "invalidParameterError", "id or fileURLs is empty"},
           Case{"start-convert", nullptr, "invalidParameterError", "payload is empty"},
           Case{"start-convert", {{"input_path", " "}, {"target_ext", "mp4"}}, "invalidParameterError",
                "input_path or target_ext is empty"},
           Case{"remove-task", {{"id", ""}}, "invalidParameterError", "id is empty"},
           Case{"alter-md5", {{"paths", {" ", ""}}}, "invalidParameterError", "paths is empty"},
       }) {
    auto reply = Call(c.event, c.payload);
    EXPECT_EQ(reply.Code, c.code) << c.event << " " << c.payload;
    if (*c.detail) {
      EXPECT_EQ(Detail(reply), c.detail) << c.event << " " << c.payload;
    }
  }
  EXPECT_EQ(submitted, 0) << "a refused batch submits nothing";
  auto empty = Call("batch-start-download", nlohmann::json::array());
  EXPECT_EQ(empty.Code, "OK");
  EXPECT_TRUE(empty.Payload.is_null());
}

TEST_F(CliIPCServiceTest, DownloadsGetTheirRequestFieldsAndEventsAreForwarded) {
  std::vector<types::DownloadReq> got;
  std::string source;
  service_.Ports().submit_downloads = [&](const Context& ctx, std::vector<types::DownloadReq> reqs) -> Status {
    got = std::move(reqs);
    source = contextx::GetSource(ctx);
    return {};
  };
  Start();
  nlohmann::json url = {{{"url", "http://127.0.0.1/x"}}};
  auto reply = Call("batch-start-download",
                    nlohmann::json::array({{{"id", "a"}, {"fileURLs", url}, {"fileExt", "mp4"}, {"filename", "Clip"}},
                                           {{"id", "b"}, {"fileURLs", url}, {"fileExt", ".m4a"}, {"fileType", "audio"},
                                            {"allowDuplicate", true}}}));
  EXPECT_EQ(reply.Code, "OK");
  EXPECT_EQ(reply.Payload, nlohmann::json({{"ids", {"a", "b"}}}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].FileExt, ".mp4");
  EXPECT_EQ(got[1].FileExt, ".m4a");
  EXPECT_EQ(got[0].Scene, "cli");
  EXPECT_EQ(got[0].ResourceURLType, "resource");
  EXPECT_EQ(got[0].PostText, "Clip");
  EXPECT_EQ(got[1].OutputType, "audio");
  EXPECT_FALSE(got[0].AllowDuplicate);
  EXPECT_TRUE(got[1].AllowDuplicate);
  EXPECT_EQ(source, "cli");

  bus_.Emit("task:download:status", {{"taskID", "a"}, {"scene", "page"}, {"data", {{"status", "downloading"}}}});
  bus_.Emit("task:download:progress", {{"taskID", "stranger"}, {"data", {{"done", 1}}}});
  bus_.Emit("task:download:progress", {{"taskID", "a"}, {"data", {{"done", 1}}}});
  bus_.Emit("task:download:outputFile", {{"taskID", "a"}, {"data", "/out/Clip.mp4"}});
  ASSERT_TRUE(Eventually([&] { return Events().size() == 2; }));
  auto events = Events();
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"task:download:outputFile a", "task:download:progress a"}));
  EXPECT_FALSE(service_.IsActive("a")) << "the output file ends the task";
  EXPECT_TRUE(service_.IsActive("b"));
  bus_.Emit("task:download:status", {{"taskID", "b"}, {"scene", "cli"}, {"data", {{"status", "failed"}}}});
  EXPECT_FALSE(service_.IsActive("b"));
}

// A task's events go to the connection that started it, not to every
// command-line client connected.
TEST_F(CliIPCServiceTest, TaskEventsGoOnlyToTheClientThatStartedTheTask) {
  service_.Ports().submit_downloads = [](const Context&, std::vector<types::DownloadReq>) -> Status { return {}; };
  Start();
  auto conn = platform::DialLocal(tmp_ / "cli.sock");
  ASSERT_TRUE(conn);
  auto other = *ipc::Client::New(ipc::NewTransport(*conn), {ipc::WithRequestTimeout(std::chrono::seconds(20))});
  std::atomic<int> other_events{0};
  for (const char* e : {"task:download:status", "task:download:progress", "task:download:outputFile"}) {
    ASSERT_TRUE(other->RegisterHandler(e, [&](const Context&, const ipc::Request&) -> Result<std::optional<ipc::Response>> {
      ++other_events;
      return std::nullopt;
    }));
  }
  ASSERT_TRUE(other->Start(Context::Background()));
  nlohmann::json url = {{{"url", "http://127.0.0.1/x"}}};
  EXPECT_EQ(Call("start-download", {{"id", "mine"}, {"fileURLs", url}, {"fileExt", "mp4"}}).Code, "OK");
  auto theirs = other->SendRequest(Context::Background(), "start-download", {{"id", "theirs"}, {"fileURLs", url}, {"fileExt", "mp4"}});
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->Code, "OK");

  bus_.Emit("task:download:status", {{"taskID", "mine"}, {"scene", "cli"}, {"data", {{"status", "downloading"}}}});
  bus_.Emit("task:download:progress", {{"taskID", "mine"}, {"data", {{"done", 1}}}});
  bus_.Emit("task:download:outputFile", {{"taskID", "mine"}, {"data", "/out/mine.mp4"}});
  bus_.Emit("task:download:progress", {{"taskID", "theirs"}, {"data", {{"done", 1}}}});
  ASSERT_TRUE(Eventually([&] { return Events().size() == 3 && other_events == 1; }));
  // Each event is handled on a thread of its own: the order of arrival is
  // not the order of recording.
  auto mine = Events();
  std::sort(mine.begin(), mine.end());
  EXPECT_EQ(mine, (std::vector<std::string>{"task:download:outputFile mine", "task:download:progress mine",
                                            "task:download:status mine"}));
  // A round trip on each connection: anything sent before it has arrived.
  EXPECT_EQ(Call("get-app-version", nullptr).Code, "OK");
  ASSERT_TRUE(other->SendRequest(Context::Background(), "get-app-version", nullptr));
  EXPECT_EQ(Events().size(), 3u);
  EXPECT_EQ(other_events, 1);
  (void)other->Close();
  other->WaitHandlers();
}

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

std::string Frame(const nlohmann::json& j) {
  const std::string body = j.dump();
  const auto n = static_cast<uint32_t>(body.size());
  std::string out{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff), static_cast<char>((n >> 16) & 0xff),
                  static_cast<char>((n >> 24) & 0xff)};
  return out + body;
}

// 2,000 requests with 20 idle clients and 20 that send requests but never
// read their replies: afterwards the service is back to the threads it had
// (the figures are printed, resident memory too).
TEST_F(CliIPCServiceTest, ThreadsComeBackAfterASoakWithIdleAndNonReadingClients) {
  Start();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Call("get-app-version", nullptr).Code, "OK");  // warm-up
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int threads_before = ThreadCount();
  const long rss_before = ResidentKiB();

  std::vector<std::shared_ptr<platform::LocalConn>> idle, stalled;
  for (int i = 0; i < 20; ++i) idle.push_back(*platform::DialLocal(tmp_ / "cli.sock"));
  for (int i = 0; i < 20; ++i) {
    auto c = *platform::DialLocal(tmp_ / "cli.sock");
    std::string burst;
    for (int k = 0; k < 40; ++k) {
      burst += Frame({{"event", "get-app-version"}, {"requestId", "s" + std::to_string(k)}, {"payload", std::string(2048, 'x')}});
    }
    ASSERT_TRUE(c->WriteAll(burst));
    stalled.push_back(std::move(c));
  }
  int peak = 0;
  for (int i = 0; i < 2000; ++i) {
    const char* event = i % 2 ? "get-app-version" : "no-such-event";
    auto reply = client_->SendRequest(Context::Background(), event, nullptr);
    ASSERT_TRUE(reply) << i << ": " << reply.error().Text();
    ASSERT_EQ(reply->Code, i % 2 ? "OK" : "unknownEventError");
    if (i % 100 == 0) peak = std::max(peak, ThreadCount());
  }
  const long rss_during = ResidentKiB();
  idle.clear();
  stalled.clear();
  const bool back = Eventually([&] { return ThreadCount() <= threads_before + threads_before / 10; });
  const int threads_after = ThreadCount();
  const long rss_after = ResidentKiB();
  std::printf("soak: threads %d -> peak %d -> %d; resident %ld -> %ld -> %ld KiB\n", threads_before, peak,
              threads_after, rss_before, rss_during, rss_after);
  EXPECT_TRUE(back) << threads_before << " -> " << threads_after;
  // Per connection: its reader, its writer, the server's watcher and at
  // most kMaxHandlersPerConnection handlers.
  EXPECT_LE(peak, threads_before + 41 * (3 + ipc::kMaxHandlersPerConnection)) << "bounded by connections, not by requests";
}

TEST_F(CliIPCServiceTest, ConversionNamesFollowTheInput) {
  std::vector<types::ConverterTask> got;
  service_.Ports().submit_convert = [&](const Context&, types::ConverterTask t) -> Status {
    got.push_back(std::move(t));
    return {};
  };
  Start();
  struct Case {
    nlohmann::json payload;
    const char* dir;
    const char* name;
  };
  for (const Case& c : {Case{{{"input_path", " /v/clip.final.mkv "}, {"target_ext", "mp4"}}, "/v", "clip.final.mp4"},
                        Case{{{"input_path", "/v/.mkv"}, {"target_ext", ".mp3"}}, "/v", "output.mp3"},
                        Case{{{"input_path", "/v/a.wav"}, {"target_ext", "mp3"}, {"output_dir", "/out"}}, "/out", "a.mp3"}}) {
    got.clear();
    auto reply = Call("start-convert", c.payload);
    ASSERT_EQ(reply.Code, "OK") << reply.Payload;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].OutputDir, c.dir);
    EXPECT_EQ(got[0].OutputName, c.name);
    EXPECT_EQ(reply.Payload["task_id"], got[0].TaskID);
    EXPECT_TRUE(service_.IsActive(got[0].TaskID));
  }
  auto bad = Call("start-convert", {{"input_path", "/v/a.mkv"}, {"target_ext", "mp4;rm"}});
  EXPECT_EQ(bad.Code, "invalidParameterError");
}

TEST_F(CliIPCServiceTest, CancellingReachesTheServiceThatOwnsTheTask) {
  std::mutex mu;
  std::vector<std::string> cancelled, discarded;
  service_.Ports().submit_convert = [](const Context&, types::ConverterTask) -> Status { return {}; };
  service_.Ports().cancel_convert = [&](const std::string& id) {
    std::lock_guard lock(mu);
    cancelled.push_back(id);
  };
  service_.Ports().discard_download = [&](const std::string& id) {
    std::lock_guard lock(mu);
    discarded.push_back(id);
  };
  Start();
  auto started = Call("start-convert", {{"input_path", "/v/a.mkv"}, {"target_ext", "mp4"}});
  ASSERT_EQ(started.Code, "OK");
  const std::string id = started.Payload["task_id"];
  auto reply = Call("cancel-convert", {{"task_id", id}});
  EXPECT_EQ(reply.Code, "OK");
  EXPECT_EQ(reply.Payload, nlohmann::json({{"task_id", id}}));
  EXPECT_TRUE(service_.IsActive(id)) << "its final event still goes to the client";
  EXPECT_EQ(Call("cancel-convert", {{"task_id", ""}}).Code, "invalidParameterError");

  EXPECT_EQ(Call("remove-task", {{"id", "dl-1"}}).Code, "OK");
  std::lock_guard lock(mu);
  EXPECT_EQ(cancelled, std::vector<std::string>{id});
  EXPECT_EQ(discarded, std::vector<std::string>{"dl-1"}) << "a download the client gave up leaves no parts";
}

TEST_F(CliIPCServiceTest, ExtractionIsCachedAndMD5SkipsBlankPaths) {
  std::atomic<int> extractions{0};
  service_.Ports().extract_post = [&](const Context&, const std::string& link) -> Result<garden::Post> {
    ++extractions;
    garden::Post p;
    p.Title = "title of " + link;
    return p;
  };
  std::vector<types::AlterMD5Request> md5;
  service_.Ports().alter_md5 = [&](const Context&, std::vector<types::AlterMD5Request> reqs) -> Status {
    md5 = std::move(reqs);
    return {};
  };
  Start();
  for (int i = 0; i < 2; ++i) {
    auto reply = Call("extract-post", {{"link", "http://127.0.0.1/p"}});
    ASSERT_EQ(reply.Code, "OK");
    EXPECT_EQ(reply.Payload.value("title", ""), "title of http://127.0.0.1/p");
  }
  EXPECT_EQ(extractions, 1);

  auto reply = Call("alter-md5", {{"paths", {"  ", "/v/a.mp4"}}});
  ASSERT_EQ(reply.Code, "OK");
  ASSERT_EQ(md5.size(), 1u);
  EXPECT_EQ(md5[0].Path, "/v/a.mp4");
  EXPECT_EQ(reply.Payload, nlohmann::json({{"tasks", {{{"task_id", md5[0].TaskID}, {"path", "/v/a.mp4"}}}}}));
}

}  // namespace
}  // namespace corvida::services
