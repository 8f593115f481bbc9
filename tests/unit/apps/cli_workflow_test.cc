// The workflows against a stand-in for the desktop program: an envelope
// server on a socket in a temporary folder that answers the requests and
// sends task events the way the desktop program does.

#include <thread>

#include <gtest/gtest.h>

#include "apps/cli/clierr/errors.h"
#include "apps/cli/workflow/convert.h"
#include "apps/cli/workflow/download.h"
#include "apps/cli/workflow/md5.h"
#include "ipc/server.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace corvida::cli::workflow {
namespace {

using corvida::testing::Eventually;
using nlohmann::json;

json Event(const std::string& id, json data, bool done = false, const std::string& error = "") {
  json e = {{"taskID", id}, {"scene", "cli"}, {"data", std::move(data)}};
  if (done) e["done"] = true;
  if (!error.empty()) e["error"] = error;
  return e;
}

garden::Media VideoWithAudio() {
  garden::Media m;
  m.MediaType = "video";
  garden::MediaVariant low, best;
  low.VideoURL = "http://127.0.0.1/low.mp4";
  best.VideoURL = "http://127.0.0.1/v.mp4";
  best.AudioURL = "http://127.0.0.1/a.m4a";
  best.VideoExt = "mp4";
  best.AudioExt = "m4a";
  best.IsDefault = true;
  m.Variants = {low, best};
  return m;
}

TEST(SelectMedias, DefaultsCoversAndTypeFilters) {
  garden::Post post;
  EXPECT_TRUE(selectMedias(&post, {}).error().Is(clierr::ErrNoMediaFound()));

  garden::Media image;
  image.MediaType = "image";
  image.ResourceURL = "http://127.0.0.1/i.jpg";
  garden::Media video = VideoWithAudio();
  video.PreviewURL = "//127.0.0.1/thumb.jpg";
  video.Subtitles = {{"English", "en", {{" ", "vtt"}, {"http://127.0.0.1/en.vtt", " VTT "}}}};
  post.Medias = {image, video};

  auto all = selectMedias(&post, {});
  ASSERT_TRUE(all);
  std::vector<std::string> labels;
  for (const auto& s : *all) labels.push_back(s.mediaType);
  EXPECT_EQ(labels, (std::vector<std::string>{"image", "video", "subtitle", "image"}));
  EXPECT_EQ(all->at(3).media.ResourceURL, "http://127.0.0.1/thumb.jpg") << "the cover comes from the second media";
  EXPECT_EQ(all->at(2).format->VideoExt, "vtt");

  auto urls = buildFileURLs(all->at(1).media, all->at(1).format);
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0].URL, "http://127.0.0.1/v.mp4") << "video first";
  EXPECT_EQ(urls[1].URL, "http://127.0.0.1/a.m4a");
  EXPECT_EQ(pickFileExt(all->at(1).format, "audio"), "m4a");
  EXPECT_EQ(outputTypeFromMedia("live"), "video");
  EXPECT_EQ(outputTypeFromMedia("weird"), "file");

  auto audio = selectMedias(&post, {"audio"});
  ASSERT_TRUE(audio);
  EXPECT_TRUE(audio->empty()) << "no media matches: the command reports ErrNoMatchingMediaFound";
  auto subs = selectMedias(&post, {"subtitle", "video"});
  ASSERT_TRUE(subs);
  ASSERT_EQ(subs->size(), 2u);
  EXPECT_EQ(subs->at(0).mediaType, "subtitle");
  EXPECT_EQ(subs->at(1).mediaType, "video");
}

TEST(DownloadState, CompletionNeedsTheOutputFileWhateverTheOrder) {
  output::MultiProgressReporter reporter(stderr, false);
  downloadState state(reporter);
  state.Add("a", "video");
  state.Add("b", "audio");
  state.OnStatus(Event("a", {{"status", "completed"}}));
  state.OnProgress(Event("a", {{"total", 200}, {"done", 114}, {"dateType", "byte"}}));
  EXPECT_FALSE(state.Done().Closed()) << "completed status alone does not finish a task";
  state.OnOutputFile(Event("b", "/out/b.m4a"));  // the file before the status
  state.OnStatus(Event("b", {{"status", "completed"}}));
  state.OnStatus(Event("stranger", {{"status", "failed"}}));
  EXPECT_FALSE(state.Done().Closed());
  state.OnOutputFile(Event("a", "/out/a.mp4"));
  EXPECT_TRUE(state.Done().Closed());
  auto [tasks, failed] = state.Snapshot();
  EXPECT_FALSE(failed);
  EXPECT_EQ(tasks[0].outputPath, "/out/a.mp4");
  EXPECT_EQ(tasks[1].status, "completed");
}

TEST(ConvertState, IgnoresOtherTasksAndFinishesOnDone) {
  std::vector<ConvertOneUpdate> updates;
  convertState state("/v/a.mkv", [&](const ConvertOneUpdate& u) { updates.push_back(u); });
  state.Init("t1", "");
  state.OnProgress(Event("t2", {{"total", 10}, {"done", 5}}));
  EXPECT_EQ(updates.size(), 1u) << "another task's event changes nothing";
  state.OnProgress(Event("t1", {{"total", 10}, {"done", 5}}));
  EXPECT_EQ(updates.back().Progress, 50);
  state.OnProgress(Event("t1", "/v/a.mp4", true));
  EXPECT_TRUE(state.Done().Closed());
  EXPECT_EQ(state.Result().Status, "completed");
  EXPECT_EQ(updates.back().Progress, 100);

  convertState failed("/v/b.mkv", nullptr);
  failed.OnProgress(Event("t3", nullptr, true));
  EXPECT_EQ(failed.Result().Status, "failed");
  EXPECT_EQ(failed.Result().Error, "Convert failed, please try again later");
}

TEST(AlterMD5State, DoneBeforeThePathStillCompletes) {
  alterMD5State state;
  state.OnStatus(Event("m1", {{"oldMD5", "aa"}}, true));  // before the start reply names it
  state.Init({{"m1", "/v/a.mp4"}, {"m2", "/v/b.mp4"}});
  state.OnStatus(Event("m2", nullptr, true, "copy failed"));
  EXPECT_FALSE(state.Done().Closed()) << "m1 has no new path yet";
  state.OnStatus(Event("m1", {{"newMD5", "bb"}, {"newMD5FilePath", "/v/a_1.mp4"}}));
  EXPECT_TRUE(state.Done().Closed());
  auto [tasks, failed] = state.Snapshot();
  EXPECT_TRUE(failed);
  EXPECT_EQ(tasks[0].Status, "completed");
  EXPECT_EQ(tasks[0].OldMD5, "aa");
  EXPECT_EQ(tasks[0].NewFilePath, "/v/a_1.mp4");
  EXPECT_EQ(tasks[1].Status, "failed");
}

class FakeDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_.socket = dir_ / "cli.sock";
    conn_.start_app = [](const std::vector<std::string>&) -> Status { return Fail(Error::New("not here")); };
    auto l = platform::LocalListener::Listen(conn_.socket);
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
  }
  void Serve() {
    serve_ = std::thread([s = server_, l = std::move(listener_)]() mutable { (void)s->Serve(std::move(l)); });
  }
  void TearDown() override {
    server_->Shutdown();
    if (serve_.joinable()) serve_.join();
  }
  void Later(std::function<void()> fn) {
    std::thread([fn = std::move(fn)] { fn(); }).detach();
  }

  corvida::testing::TempDir dir_;
  ipcconn::ConnectOptions conn_;
  std::unique_ptr<platform::LocalListener> listener_;
  std::shared_ptr<ipc::Server> server_ = ipc::Server::New();
  std::thread serve_;
};

TEST_F(FakeDesktop, DownloadSendsOneTaskPerFileAndWaitsForItsOutput) {
  json batch;
  ASSERT_TRUE(server_->RegisterHandler("extract-post", [](const Context&, const ipc::Request&) -> Result<std::optional<ipc::Response>> {
    garden::Post post;
    post.Title = "  My clip ";
    post.Medias = {VideoWithAudio()};
    return ipc::Response{"", post};
  }));
  ASSERT_TRUE(server_->RegisterHandler("batch-start-download", [&](const Context&, const ipc::Request& r) -> Result<std::optional<ipc::Response>> {
    batch = r.Payload;
    std::string id = r.Payload[0]["id"];
    // Events after the reply, the status before the file.
    Later([this, id] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      server_->Broadcast(Context::Background(), "task:download:status", Event(id, {{"status", "completed"}}));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      server_->Broadcast(Context::Background(), "task:download:outputFile", Event(id, "/out/My clip.mp4"));
    });
    return ipc::Response{"", {{"ids", {id}}}};
  }));
  Serve();
  output::MultiProgressReporter reporter(stderr, false);
  auto [resp, err] = Download(Context::Background(), Context::Background(), "http://127.0.0.1/p", {}, "/out", reporter, conn_);
  ASSERT_TRUE(resp) << err.Text();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(resp->Status, "completed");
  EXPECT_EQ(resp->OutputPath, "/out/My clip.mp4");
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["filename"], "My clip");
  EXPECT_EQ(batch[0]["fileType"], "video");
  EXPECT_EQ(batch[0]["fileExt"], "mp4");
  EXPECT_EQ(batch[0]["saveDir"], "/out");
  ASSERT_EQ(batch[0]["fileURLs"].size(), 2u);
  EXPECT_EQ(batch[0]["fileURLs"][0]["url"], "http://127.0.0.1/v.mp4");
}

TEST_F(FakeDesktop, InterruptedDownloadRemovesItsTasks) {
  std::vector<std::string> removed;
  std::string started;
  std::mutex mu;
  ASSERT_TRUE(server_->RegisterHandler("extract-post", [](const Context&, const ipc::Request&) -> Result<std::optional<ipc::Response>> {
    garden::Post post;
    post.Medias = {VideoWithAudio()};
    return ipc::Response{"", post};
  }));
  ASSERT_TRUE(server_->RegisterHandler("batch-start-download", [&](const Context&, const ipc::Request& r) -> Result<std::optional<ipc::Response>> {
    std::lock_guard lock(mu);
    started = r.Payload[0]["id"];
    return ipc::Response{"", {{"ids", {started}}}};
  }));
  ASSERT_TRUE(server_->RegisterHandler("remove-task", [&](const Context&, const ipc::Request& r) -> Result<std::optional<ipc::Response>> {
    std::lock_guard lock(mu);
    removed.push_back(r.Payload["id"]);
    // The desktop program answers with the failure status of the cancelled task.
    server_->Broadcast(Context::Background(), "task:download:status",
                       Event(r.Payload["id"], {{"status", "failed"}}, false, R"({"clientCode":"downloadCanceledError"})"));
    return ipc::Response{"", {{"id", r.Payload["id"]}}};
  }));
  Serve();
  output::MultiProgressReporter reporter(stderr, false);
  auto [interrupt, press_ctrl_c] = Context::WithCancel(Context::Background());
  std::thread user([&] {
    // Ctrl+C once the download is under way: its first progress is on screen.
    std::string id;
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      id = started;
      return !id.empty();
    }));
    ASSERT_TRUE(Eventually([&] {
      server_->Broadcast(Context::Background(), "task:download:progress", Event(id, {{"total", 10}, {"done", 1}}));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return reporter.Lines().at(0).ends_with(" 10%");
    }));
    press_ctrl_c.Cancel();
  });
  auto [resp, err] = Download(Context::Background(), interrupt, "http://127.0.0.1/p", {"video"}, "/out", reporter, conn_);
  user.join();
  ASSERT_TRUE(resp) << err.Text();
  EXPECT_EQ(resp->Status, "cancelled");
  EXPECT_TRUE(err.Is(clierr::ErrDownloadFailed()));
  std::lock_guard lock(mu);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], resp->Tasks[0].TaskID);
}

// A desktop program killed mid-download closes the connection: the client
// reports it at once (its parts stay to resume from) instead of waiting.
TEST_F(FakeDesktop, DownloadEndsWhenTheDesktopProgramGoesAway) {
  ASSERT_TRUE(server_->RegisterHandler("extract-post", [](const Context&, const ipc::Request&) -> Result<std::optional<ipc::Response>> {
    garden::Post post;
    post.Medias = {VideoWithAudio()};
    return ipc::Response{"", post};
  }));
  ASSERT_TRUE(server_->RegisterHandler("batch-start-download", [&](const Context&, const ipc::Request& r) -> Result<std::optional<ipc::Response>> {
    Later([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      server_->Shutdown();
    });
    return ipc::Response{"", {{"ids", {r.Payload[0]["id"]}}}};
  }));
  Serve();
  output::MultiProgressReporter reporter(stderr, false);
  auto [resp, err] = Download(Context::Background(), Context::Background(), "http://127.0.0.1/p", {"video"}, "/out", reporter, conn_);
  ASSERT_TRUE(resp) << err.Text();
  EXPECT_TRUE(err.Is(clierr::ErrDesktopAppStopped())) << err.Text();
  EXPECT_EQ(resp->Status, "failed");
  ASSERT_EQ(resp->Tasks.size(), 1u);
  EXPECT_EQ(resp->Tasks[0].Status, "failed");
}

TEST_F(FakeDesktop, MissingDesktopProgramIsReported) {
  listener_.reset();  // nothing listens
  int starts = 0;
  conn_.start_app = [&](const std::vector<std::string>& args) -> Status {
    ++starts;
    EXPECT_EQ(args, std::vector<std::string>{"--corvida-start-minimized"});
    return {};
  };
  conn_.retry_delay = std::chrono::milliseconds(1);
  auto v = Version(Context::Background(), conn_);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(clierr::ErrConnectWrenFetch()));
  EXPECT_EQ(starts, 1);
  conn_.start_app = [](const std::vector<std::string>&) -> Status { return Fail(Error::New("no such file")); };
  EXPECT_TRUE(Version(Context::Background(), conn_).error().Is(clierr::ErrStartWrenFetch()));
}

}  // namespace
}  // namespace corvida::cli::workflow
