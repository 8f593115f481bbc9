#include "services/browser_extension_service.h"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "core/contextx.h"
#include "extract/extractor.h"
#include "ipc/client.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace corvida::services {
namespace {

using corvida::testing::Eventually;
namespace fs = std::filesystem;

// One connected extension: records every one-way event it receives.
struct Peer {
  std::shared_ptr<ipc::Client> client;
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;

  std::vector<std::pair<std::string, nlohmann::json>> Events(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const auto& e : events) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }
};

class BrowserExtensionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto prefs = config_.GetPreferences();
    prefs.App.AppVersion = "3.4.5";
    prefs.General.DownloadDir = (tmp_ / "downloads").string();
    prefs.App.BrowserExtensionIds = {"companionidcompanionidcompanioni"};
    ASSERT_TRUE(config_.SetPreferences(prefs));
    fs::create_directories(tmp_ / "downloads");
  }
  void TearDown() override {
    for (auto& p : peers_) {
      if (!p->client) continue;
      (void)p->client->Close();
      p->client->WaitHandlers();
    }
    service_.Stop();
  }

  void Start(BrowserExtensionDownloadService::ListenFunc listen = {}) {
    if (!listen) listen = [path = Socket()] { return platform::LocalListener::Listen(path); };
    service_.Start(Context::Background(), std::move(listen));
  }
  fs::path Socket() const { return tmp_ / "ext.sock"; }

  // Connects one more extension (the serving thread may not listen yet).
  Peer& Connect(const fs::path& path) {
    Result<std::shared_ptr<platform::LocalConn>> conn = Fail(Error::New("not dialled"));
    EXPECT_TRUE(Eventually([&] { return bool(conn = platform::DialLocal(path)); })) << conn.error().Text();
    auto& peer = *peers_.emplace_back(std::make_unique<Peer>());
    if (!conn) return peer;
    peer.client = *ipc::Client::New(ipc::NewTransport(*conn), {ipc::WithRequestTimeout(std::chrono::seconds(20))});
    for (const char* e : {"on-connect", "on-task-status", "on-progress", "on-download-live", "on-extract-post"}) {
      EXPECT_TRUE(peer.client->RegisterHandler(
          e, [&peer](const Context&, const ipc::Request& r) -> Result<std::optional<ipc::Response>> {
            std::lock_guard lock(peer.mu);
            peer.events.emplace_back(r.Event, r.Payload);
            return std::nullopt;
          }));
    }
    EXPECT_TRUE(peer.client->Start(Context::Background()));
    return peer;
  }
  Peer& Connect() { return Connect(Socket()); }

  static ipc::Envelope Call(Peer& peer, const std::string& event, const nlohmann::json& payload) {
    auto reply = peer.client->SendRequest(Context::Background(), event, payload);
    EXPECT_TRUE(reply) << reply.error().Text();
    return reply ? *reply : ipc::Envelope{};
  }
  static std::string Detail(const ipc::Envelope& env) {
    return nlohmann::json::parse(env.Payload.value("error", "{}")).value("detail", nlohmann::json("")).dump();
  }

  corvida::testing::TempDir tmp_;
  storage::ConfigStorage config_{storage::LocalStorage(tmp_ / "preferences.yaml")};
  task::Manager manager_;
  EventBus bus_;
  BrowserExtensionDownloadService service_{config_, manager_, bus_};
  std::vector<std::unique_ptr<Peer>> peers_;
};

TEST_F(BrowserExtensionServiceTest, EveryConnectedExtensionHearsOfEachNewConnection) {
  Start();
  Peer& first = Connect();
  ASSERT_TRUE(Eventually([&] { return first.Events("on-connect").size() == 1; }));
  Peer& second = Connect();
  ASSERT_TRUE(Eventually([&] { return first.Events("on-connect").size() == 2; }));
  ASSERT_TRUE(Eventually([&] { return second.Events("on-connect").size() == 1; }));
  EXPECT_EQ(second.Events("on-connect")[0].second,
            nlohmann::json({{"version", "3.4.5"}, {"defaultDownloadDir", (tmp_ / "downloads").string()}}));
}

TEST_F(BrowserExtensionServiceTest, TheDefaultSocketIsPrivateToTheUser) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  fs::create_directories(tmp_ / "run");
  fs::permissions(tmp_ / "run", fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (tmp_ / "run").c_str(), 1);
  service_.Start(Context::Background());
  const fs::path sock = tmp_ / "run" / "corvida" / "corvida_extension_ipc";
  Peer& peer = Connect(sock);
  if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(Eventually([&] { return peer.Events("on-connect").size() == 1; }));
  struct stat st{};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(sock.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(BrowserExtensionServiceTest, AMalformedFrameClosesOnlyItsConnection) {
  Start();
  Peer& good = Connect();
  ASSERT_TRUE(Eventually([&] { return good.Events("on-connect").size() == 1; }));
  auto bad = platform::DialLocal(Socket());
  ASSERT_TRUE(bad);
  const std::string junk = "{not json";
  std::string frame = {static_cast<char>(junk.size()), 0, 0, 0};
  ASSERT_TRUE((*bad)->WriteAll(frame + junk));
  // The server may greet it first; then it closes it.
  std::array<char, 4096> buf{};
  while ((*bad)->ReadSome(buf)) {
  }
  EXPECT_EQ(Call(good, "remove-task", {{"id", "t1"}}).Code, "OK");
}

TEST_F(BrowserExtensionServiceTest, RefusedRequestsStartNothing) {
  std::atomic<int> submitted{0}, added{0};
  service_.Ports().submit_downloads = [&](const Context&, std::vector<types::DownloadReq>) -> Status {
    ++submitted;
    return {};
  };
  auto sub = bus_.Subscribe("task:extension:download:add", [&](std::string_view, const nlohmann::json&) { ++added; });
  Start();
  Peer& peer = Connect();
  fs::create_directories(tmp_ / "locked");
  fs::permissions(tmp_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const bool root = ::geteuid() == 0;  // root writes anywhere

  struct Case {
    const char* event;
    nlohmann::json payload;
    const char* code;
    const char* detail;  // JSON text of the error's detail; "" = not checked
  };
  nlohmann::json url = {{{"url", "http://127.0.0.1/x"}}};
  nlohmann::json good = {{"id", "ok"}, {"fileURLs", url}};
  std::vector<Case> cases = {
      {"start-download", nullptr, "invalidParameterError", R"("id or fileURLs is empty")"},
      {"start-download", {{"id", "t1"}, {"fileURLs", nlohmann::json::array()}}, "invalidParameterError",
       R"("id or fileURLs is empty")"},
      {"start-download", {{"id", "../../etc"}, {"fileURLs", url}}, "invalidParameterError", R"("invalid task id")"},
      {"start-download", {{"id", "t1"}, {"fileURLs", url}, {"fileExt", "mp4/../../x"}}, "invalidParameterError",
       R"("invalid file extension")"},
      {"start-download", {{"id", "t1"}, {"fileURLs", url}, {"saveDir", "relative/dir"}}, "invalidParameterError", ""},
      {"start-download", {{"id", "t1"}, {"fileURLs", url}, {"saveDir", (tmp_ / "missing").string()}},
       "downloadDirNotExistError", ""},
      {"start-download", {{"id", "t1"}, {"fileURLs", "not a list"}}, "jsonParseError", ""},
      {"batch-start-download", nlohmann::json::array({good, {{"id", "t2"}}}), "invalidParameterError",
       R"("id or fileURLs is empty")"},
      {"batch-start-download", nlohmann::json::array({good, nullptr}), "invalidParameterError",
       R"("id or fileURLs is empty")"},
      {"batch-start-download", nlohmann::json::array({good, {{"id", "t/2"}, {"fileURLs", url}}}),
       "invalidParameterError", R"("invalid task id")"},
      {"batch-start-download", {{"id", "x"}}, "jsonParseError", ""},
      {"remove-task", {{"id", ""}}, "invalidParameterError", R"("id is empty")"},
      {"stop-live-stream", nullptr, "invalidParameterError", R"("id is empty")"},
      {"update-download-dir", {{"title", "t"}}, "invalidParameterError", R"("download directory is empty")"},
      {"open-download-folder", {{"directory", ""}}, "invalidParameterError", R"("open directory is empty")"},
  };
  if (!root) {
    cases.push_back({"start-download", {{"id", "t1"}, {"fileURLs", url}, {"saveDir", (tmp_ / "locked").string()}},
                     "diskPermissionError", ""});
  }
  for (const Case& c : cases) {
    auto reply = Call(peer, c.event, c.payload);
    EXPECT_EQ(reply.Code, c.code) << c.event << " " << c.payload << " " << reply.Payload;
    if (*c.detail) {
      EXPECT_EQ(Detail(reply), c.detail) << c.event << " " << c.payload;
    }
  }
  EXPECT_EQ(submitted, 0) << "a refused request submits nothing";
  EXPECT_EQ(added, 0) << "nor shows anything on the page";
  auto empty = Call(peer, "batch-start-download", nlohmann::json::array());
  EXPECT_EQ(empty.Code, "OK");
  EXPECT_TRUE(empty.Payload.is_null());
  fs::permissions(tmp_ / "locked", fs::perms::owner_all);
}

TEST_F(BrowserExtensionServiceTest, DownloadsAreShownOnThePageAndSubmittedTogether) {
  std::vector<types::DownloadReq> got;
  std::string source;
  service_.Ports().submit_downloads = [&](const Context& ctx, std::vector<types::DownloadReq> reqs) -> Status {
    got = std::move(reqs);
    source = contextx::GetSource(ctx);
    return {};
  };
  std::atomic<bool> page_waited{false};
  service_.Ports().wait_page_started = [&](std::chrono::milliseconds) {
    page_waited = true;
    return false;  // a program without a page still starts the downloads
  };
  std::mutex mu;
  std::vector<nlohmann::json> shown;
  auto sub = bus_.Subscribe("task:extension:download:add", [&](std::string_view, const nlohmann::json& d) {
    std::lock_guard lock(mu);
    shown.push_back(d);
  });
  Start();
  Peer& peer = Connect();
  nlohmann::json url = {{{"url", "http://127.0.0.1/x"}, {"type", "video"}}};
  auto reply = Call(peer, "batch-start-download",
                    nlohmann::json::array({{{"id", "a"},
                                            {"fileURLs", url},
                                            {"fileExt", "mp4"},
                                            {"filename", "Clip"},
                                            {"fileType", "video"},
                                            {"outputTypeCopywriting", "视频"},
                                            {"saveDir", (tmp_ / "downloads").string()},
                                            {"lastMotifyTime", "2026-01-02T03:04:05Z"}},
                                           {{"id", "b"}, {"fileURLs", url}, {"fileExt", ".m4a"}, {"fileType", "audio"}}}));
  ASSERT_EQ(reply.Code, "OK") << reply.Payload;
  EXPECT_EQ(reply.Payload, nlohmann::json({{"ids", {"a", "b"}}}));
  EXPECT_TRUE(page_waited);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(source, "browser-extension");
  EXPECT_EQ(got[0].TaskID, "a");
  EXPECT_EQ(got[0].Scene, "browser-extension");
  EXPECT_EQ(got[0].ResourceURLType, "resource");
  EXPECT_EQ(got[0].OutputType, "video");
  EXPECT_EQ(got[0].OutputTypeCopywriting, "") << "the extension's label is not used";
  EXPECT_EQ(got[0].FileExt, ".mp4");
  EXPECT_EQ(got[0].PostText, "Clip");
  EXPECT_EQ(got[0].SaveDir, (tmp_ / "downloads").string());
  EXPECT_EQ(got[0].LastMotifyTime, "2026-01-02T03:04:05Z");
  EXPECT_EQ(got[0].PostSerialNumber, 0);
  EXPECT_EQ(got[1].FileExt, ".m4a");
  EXPECT_EQ(got[1].SaveDir, "") << "the preferences' folder is used";
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].value("id", ""), "a");
    EXPECT_EQ(shown[0].value("fileExt", ""), ".mp4");
    EXPECT_EQ(shown[0].value("filename", ""), "Clip");
    EXPECT_EQ(shown[1].value("id", ""), "b");
  }

  auto one = Call(peer, "start-download", {{"id", "c"}, {"fileURLs", url}});
  EXPECT_EQ(one.Payload, nlohmann::json({{"id", "c"}}));
}

TEST_F(BrowserExtensionServiceTest, OnePickerAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> pickers{0}, raised{0};
  service_.Ports().raise_window = [&](bool) { ++raised; };
  service_.Ports().pick_directory = [&](const std::string& title, const std::string& start) -> Result<std::string> {
    ++pickers;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return start + "/" + title;
  };
  Start();
  Peer& peer = Connect();
  nlohmann::json req = {{"title", "chosen"}, {"downloadDir", "/home/u"}};
  auto first = std::async(std::launch::async, [&] { return Call(peer, "update-download-dir", req); });
  ASSERT_TRUE(Eventually([&] { return pickers == 1; }));
  // While the picker shows, a second request is answered at once.
  auto second = Call(peer, "update-download-dir", req);
  EXPECT_EQ(second.Code, "OK");
  EXPECT_EQ(second.Payload, nlohmann::json({{"downloadDir", nullptr}}));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto chosen = first.get();
  EXPECT_EQ(chosen.Code, "OK");
  EXPECT_EQ(chosen.Payload, nlohmann::json({{"downloadDir", "/home/u/chosen"}}));
  EXPECT_EQ(pickers, 1);
  EXPECT_EQ(raised, 2);
  // Once closed, the picker opens again; a cancelled one answers null.
  service_.Ports().pick_directory = [&](const std::string&, const std::string&) -> Result<std::string> {
    ++pickers;
    return std::string();
  };
  auto cancelled = Call(peer, "update-download-dir", req);
  EXPECT_EQ(cancelled.Payload, nlohmann::json({{"downloadDir", nullptr}}));
  EXPECT_EQ(pickers, 2);
  EXPECT_EQ(config_.GetPreferences().General.DownloadDir, (tmp_ / "downloads").string()) << "preferences unchanged";
}

TEST_F(BrowserExtensionServiceTest, TaskEventsReachEveryExtension) {
  Start();
  Peer& a = Connect();
  Peer& b = Connect();
  ASSERT_TRUE(Eventually([&] { return a.Events("on-connect").size() == 2; }));
  bus_.Emit("task:download:browser:extension:progress",
            {{"id", "t1"}, {"type", "downloading"}, {"done", 5}, {"total", 10}, {"speed", 2}, {"status", "downloading"},
             {"doneBytes", 5}, {"progressDataType", "byte"}});
  bus_.Emit("task:download:browser:extension:status", {{"id", "t1"}, {"status", "completed"}, {"downloadFilePath", "/d/x.mp4"}});
  bus_.Emit("task:download:live", {{"taskID", "t2"}, {"scene", "post"}, {"data", nullptr}});
  bus_.Emit("task:extract:post", {{"taskID", "t3"}, {"data", {{"title", "T"}}}, {"error", ""}});
  bus_.Emit("task:download:browser:extension:status", "not an object");
  for (Peer* p : {&a, &b}) {
    ASSERT_TRUE(Eventually([&] {
      return p->Events("on-progress").size() == 1 && p->Events("on-task-status").size() == 1 &&
             p->Events("on-download-live").size() == 1 && p->Events("on-extract-post").size() == 1;
    }));
    EXPECT_EQ(p->Events("on-progress")[0].second,
              nlohmann::json({{"id", "t1"}, {"type", "downloading"}, {"done", 5}, {"total", 10}, {"speed", 2},
                              {"remainingTime", nullptr}, {"status", "downloading"}}));
    EXPECT_EQ(p->Events("on-task-status")[0].second,
              nlohmann::json({{"id", "t1"}, {"status", "completed"}, {"downloadFilePath", "/d/x.mp4"}}));
    EXPECT_EQ(p->Events("on-download-live")[0].second, nlohmann::json({{"id", "t2"}}));
    EXPECT_EQ(p->Events("on-extract-post")[0].second,
              nlohmann::json({{"id", "t3"}, {"data", {{"title", "T"}}}, {"error", ""}}));
  }
}

TEST_F(BrowserExtensionServiceTest, ExtractionCarriesTheSessionAndCookie) {
  std::string session, cookie, link;
  service_.Ports().extract_post = [&](const Context& ctx, const std::string& l, const std::string& c) -> Result<garden::Post> {
    if (auto* s = ctx.Value(extract::kSessionIDKey)) session = *s;
    cookie = c;
    link = l;
    if (l.empty()) return Fail(Error::New("no link"));
    garden::Post p;
    p.Title = "title of " + l;
    return p;
  };
  Start();
  Peer& peer = Connect();
  auto reply = Call(peer, "extract-post", {{"link", "http://127.0.0.1/p"}, {"sessionID", "s-1"}, {"cookie", "a=b"}});
  ASSERT_EQ(reply.Code, "OK");
  EXPECT_EQ(reply.Payload.value("title", ""), "title of http://127.0.0.1/p");
  EXPECT_EQ(session, "s-1");
  EXPECT_EQ(cookie, "a=b");
  auto failed = Call(peer, "extract-post", nullptr);
  EXPECT_NE(failed.Code, "OK");
  EXPECT_EQ(link, "") << "an empty link goes to the extraction, which answers";
}

TEST_F(BrowserExtensionServiceTest, WithoutTheApiRecordNothingIsMergedNorRegistered) {
  std::atomic<int> registered{0}, asked{0};
  service_.Ports().extension_info = [&]() -> std::optional<net::ChromeExtensionsResp> {
    ++asked;
    return std::nullopt;
  };
  service_.Ports().register_host = [&] { ++registered; };
  Start();
  ASSERT_TRUE(Eventually([&] { return asked == 1; }));
  service_.Stop();
  EXPECT_EQ(registered, 0);
  EXPECT_EQ(config_.GetPreferences().App.BrowserExtensionIds,
            std::vector<std::string>{"companionidcompanionidcompanioni"});
}

TEST_F(BrowserExtensionServiceTest, PublishedIdsAreMergedInOrderThenTheHostIsRegistered) {
  std::atomic<int> registered{0};
  std::vector<std::string> ids_at_registration;
  service_.Ports().extension_info = [] {
    net::ChromeExtensionsResp r;
    r.Chrome = net::ChromeExtensionInfo{"chromeid", "1", {}, "", {"oldchrome", "edgeid"}};
    r.Edge = net::ChromeExtensionInfo{"edgeid", "1", {}, "", {"oldedge", "companionidcompanionidcompanioni"}};
    return std::optional<net::ChromeExtensionsResp>(r);
  };
  service_.Ports().register_host = [&] {
    ids_at_registration = config_.GetPreferences().App.BrowserExtensionIds;
    ++registered;
  };
  Start();
  ASSERT_TRUE(Eventually([&] { return registered == 1; }));
  service_.Stop();
  const std::vector<std::string> want = {"companionidcompanionidcompanioni", "edgeid", "chromeid", "oldedge",
                                         "oldchrome"};
  EXPECT_EQ(ids_at_registration, want);
  EXPECT_EQ(config_.GetPreferences().App.BrowserExtensionIds, want);
}

}  // namespace
}  // namespace corvida::services
