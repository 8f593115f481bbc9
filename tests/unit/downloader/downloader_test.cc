// The download pipeline against a test origin on 127.0.0.1: refusals, the
// scene's concurrency limit, restarts from a finished stage, conversion rules,
// unique names, the connectivity test and the crash-report rule.

#include "downloader/downloader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "core/language.h"
#include "core/records/client_codes.h"
#include "core/telemetry.h"
#include "download/segment/client.h"
#include "downloader/naming.h"
#include "media/ffmpeg/tools.h"
#include "platform/subprocess.h"
#include "support/eventually.h"
#include "support/origin_server.h"
#include "storage/kv_storage.h"
#include "support/temp_dir.h"

namespace corvida::downloader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvida::testing::Eventually;
using nlohmann::json;

// The statuses, output files and connectivity results the pipeline emits.
class Events {
 public:
  // Each handler takes mu_ and then wakes cv_, because the pipeline may emit from task threads
  // while the test thread reads or waits.
  explicit Events(EventBus& bus)
      : status_(bus.Subscribe("task:download:status",
                              [this](std::string_view, const json& d) {
                                std::lock_guard lk(mu_);
                                const std::string id = d.value("taskID", "");
                                // Statuses are appended, not replaced, so a test can compare the
                                // whole sequence a task went through. A second run under the same
                                // id continues the same list.
                                statuses_[id].push_back(d["data"].value("status", ""));
                                // Nothing erases an entry here, so after a failed run and a
                                // successful retry the old error text is still returned by
                                // Error().
                                if (d.contains("error")) errors_[id] = d.value("error", "");
                                cv_.notify_all();
                              })),
        output_(bus.Subscribe("task:download:outputFile",
                              [this](std::string_view, const json& d) {
                                std::lock_guard lk(mu_);
                                outputs_[d.value("taskID", "")] = d.value("data", "");
                                cv_.notify_all();
                              })),
        test_(bus.Subscribe("task:download:test:url", [this](std::string_view, const json& d) {
          std::lock_guard lk(mu_);
          // An event without data adds no result, so waiting for a given number of results counts
          // real answers.
          if (d.contains("data")) tests_.push_back(d["data"]);
          cv_.notify_all();
        })) {}

  // Returns a copy made under the lock, so the caller can walk or compare it while new events
  // arrive. An unknown id gives an empty list.
  std::vector<std::string> Statuses(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = statuses_.find(id);
    return it == statuses_.end() ? std::vector<std::string>{} : it->second;
  }
  // Takes no lock of its own: Statuses() locks mu_, and a std::mutex must not be locked twice by
  // one thread.
  std::string Last(const std::string& id) const {
    auto s = Statuses(id);
    return s.empty() ? "" : s.back();
  }
  // Waits for "completed" (with its output file) or "failed".
  bool WaitEnd(const std::string& id, std::chrono::seconds limit = 60s) {
    std::unique_lock lk(mu_);
    // "completed" alone does not end the wait, since the output path comes in a separate event and
    // callers read it right afterwards. The predicate looks at the latest status, so for an id
    // that has already ended once it is true immediately; a test that runs an id twice has to wait
    // in another way.
    return cv_.wait_for(lk, limit, [&] {
      auto it = statuses_.find(id);
      if (it == statuses_.end() || it->second.empty()) return false;
      return it->second.back() == "failed" || (it->second.back() == "completed" && outputs_.contains(id));
    });
  }
  // An empty string means that no output event came for this id, which is how tests recognise a
  // run that produced no file.
  std::string Output(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = outputs_.find(id);
    return it == outputs_.end() ? "" : it->second;
  }
  std::string Error(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = errors_.find(id);
    return it == errors_.end() ? "" : it->second;
  }
  std::vector<json> Tests() const {
    std::lock_guard lk(mu_);
    return tests_;
  }

 private:
  // Mutable so that the const getters can lock it; it guards the maps and the list below.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::string>> statuses_;
  std::map<std::string, std::string> outputs_, errors_;
  std::vector<json> tests_;
  // Declared last on purpose: the mutex, the condition variable and the containers exist before
  // the first handler can run, and the subscriptions are destroyed before the state their handlers
  // use.
  Subscription status_, output_, test_;
};

// Keeps the text of captured exceptions and drops every other kind of report, so a test can count
// what would reach the crash reports.
class CapturingReporter : public telemetry::Reporter {
 public:
  void TrackEvent(const std::string&, const json&) override {}
  // Locked because a failing task may report from its own thread while the test calls Count().
  void CaptureException(const corvida::Error& err) override {
    std::lock_guard lk(mu);
    exceptions.push_back(err.Text());
  }
  void CaptureMessage(const std::string&) override {}
  void CaptureEvent(const telemetry::SentryEvent&) override {}
  void SetUser(const std::string&) override {}
  size_t Count() {
    std::lock_guard lk(mu);
    return exceptions.size();
  }
  std::mutex mu;
  std::vector<std::string> exceptions;
};

// Renders one 64x48 frame of ffmpeg's synthetic test source and returns the file's bytes. The
// extension in the name selects the image format, so "pic.webp" and "pic.png" give different
// encodings of the same picture.
std::string MakeImage(const fs::path& dir, const std::string& name) {
  platform::ProcessOptions o;
  o.argv = {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1",
            (dir / name).string()};
  auto r = platform::Run(Context::Background(), o);
  // Two failures are told apart: without a result the process could not be run and the error says
  // why; with one, ffmpeg itself failed and its stderr is shown.
  EXPECT_TRUE(r && r->status.ok()) << (r ? r->err : r.error().Text());
  return corvida::testing::ReadFile(dir / name);
}

// Gives each test its own temporary folder, preferences, event bus, task manager and origin. The
// downloader emits to bus_, events_ records what arrives there, and tests judge a run by those
// events and by the files under Downloads().
class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Supplies empty tool versions for the duration of a test; TearDown removes the provider
    // again.
    media::SetToolVersionProvider([] { return media::ToolVersions{}; });
    telemetry::Install(reporter_);
    SetGeneral([&](storage::PreferencesGeneral& g) { g.DownloadDir = (tmp_ / "downloads").string(); });
    // The context carries the bus as its emitter; this is what connects the downloader's events to
    // events_.
    downloader_.Inject(WithEmitter(Context::Background(), bus_));
  }
  // Stops whatever a test left running, for example a task stuck on a stalled body. The manager
  // must be empty before the reporter and the provider are taken away, because a task still ending
  // could use them. The 30s limit is shorter than the 60s stalls, so cancelling has to break a
  // stall, not sit it out.
  void TearDown() override {
    manager_.CancelAll();
    EXPECT_TRUE(Eventually([&] { return manager_.Size() == 0; }, 30s));
    telemetry::Install(nullptr);
    media::SetToolVersionProvider(nullptr);
  }
  template <typename F>
  void SetGeneral(F change) {
    // Reads the full preferences, changes the General part and writes everything back, so edits
    // made by earlier calls are kept.
    auto p = config_.GetPreferences();
    change(p.General);
    // In a helper, ASSERT leaves just the helper: the test is marked as failed but its body goes
    // on.
    ASSERT_TRUE(config_.SetPreferences(p));
  }
  // A request for one URL of the origin, saved under downloads/.
  types::DownloadReq Req(const std::string& id, const std::string& path, const std::string& output_type,
                         const std::string& title, const std::string& scene = "test") {
    types::DownloadReq r;
    r.TaskID = id;
    // An empty path leaves the URL list empty. Tests use this for a request without URLs, or to
    // add a hand-made entry afterwards.
    if (!path.empty()) r.FileURLs.emplace_back().URL = origin_.URL(path);
    r.OutputType = output_type;
    r.PostText = title;
    r.Scene = scene;
    return r;
  }
  // Submits and waits for the end; the output path ("" after a failure).
  std::string Download(types::DownloadReq r) {
    // Copied first, because r is moved into Submit and its TaskID is needed for the waits below.
    const std::string id = r.TaskID;
    EXPECT_TRUE(downloader_.Submit({std::move(r)}));
    EXPECT_TRUE(events_.WaitEnd(id)) << id << " did not end";
    // The final event leaves before the task's last reports: wait for its end.
    EXPECT_TRUE(Eventually([&] { return manager_.Size() == 0; }, 30s));
    return events_.Output(id);
  }
  fs::path Downloads() const { return tmp_ / "downloads"; }

  // The order of these members matters. config_ needs the path from tmp_, events_ subscribes to
  // bus_, and downloader_ is built from config_ and manager_. Destruction runs in reverse, so the
  // downloader goes before the manager, the preferences and the folder it was given.
  corvida::testing::TempDir tmp_;
  storage::ConfigStorage config_{storage::LocalStorage(tmp_ / "preferences.yaml")};
  std::shared_ptr<EventBus> bus_ = std::make_shared<EventBus>();
  std::shared_ptr<CapturingReporter> reporter_ = std::make_shared<CapturingReporter>();
  Events events_{*bus_};
  task::Manager manager_;
  Downloader downloader_{config_, manager_};
  corvida::testing::OriginServer origin_;
};

// Task ids and extensions become parts of file paths, so separators, parent steps and overlong ids
// must be refused by Submit itself, as a parameter error that names the bad field. The last two
// cases use a valid id to show that the extension is checked separately.
TEST_F(DownloaderTest, RefusesNamesThatCouldLeaveTheWorkFolderBeforeStarting) {
  struct Case {
    std::string id, ext, detail;
  } cases[] = {{"../x", ".mp4", "invalid task id"},
               {"a/b", ".mp4", "invalid task id"},
               {std::string(65, 'a'), ".mp4", "invalid task id"},
               {"ok-id", "./../x", "invalid file extension"},
               {"ok-id", ".mp4/x", "invalid file extension"}};
  for (const auto& c : cases) {
    auto r = Req(c.id, "/a.bin", "file", "t");
    r.FileExt = c.ext;
    auto st = downloader_.Submit({r});
    ASSERT_FALSE(st) << c.id << " " << c.ext;
    // The refusal must be the structured kind with a client code; the pointer is asserted before
    // it is used because other errors would give none.
    const JSError* js = st.error().AsJS();
    ASSERT_TRUE(js);
    EXPECT_EQ(js->ClientCode, codes::kInvalidParameterError);
    EXPECT_EQ(js->Detail, json(c.detail));
  }
  EXPECT_FALSE(fs::exists(tmp_ / "x"));
  EXPECT_EQ(manager_.Size(), 0u) << "nothing started";
}

// Three failures at different points: a request without URLs, an HTTP error from the origin and a
// missing setting. Each passes Submit and then ends the task with a "failed" event whose error
// text says what went wrong.
TEST_F(DownloaderTest, RequestErrorsEndTheTaskAsFailed) {
  // No URL at all.
  Download(Req("no-urls", "", "file", "t"));
  EXPECT_EQ(events_.Last("no-urls"), "failed");
  EXPECT_NE(events_.Error("no-urls").find("download urls == 0"), std::string::npos) << events_.Error("no-urls");
  // An HTTP error is captured for the crash reports; a bad request is not.
  EXPECT_EQ(reporter_->Count(), 0u);
  // The origin has no file at this path, so it answers 404.
  Download(Req("gone", "/gone.bin", "file", "t"));
  EXPECT_EQ(events_.Last("gone"), "failed");
  EXPECT_NE(events_.Error("gone").find("404"), std::string::npos) << events_.Error("gone");
  // The count goes from 0 to exactly 1: the request without URLs added nothing, and the HTTP error
  // was reported once.
  EXPECT_EQ(reporter_->Count(), 1u);
  // No download folder in the preferences.
  SetGeneral([](storage::PreferencesGeneral& g) { g.DownloadDir.clear(); });
  // The file does exist on the origin, so the empty folder setting is the one thing that can fail
  // this task.
  origin_.SetFile("/a.bin", "abc");
  Download(Req("no-dir", "/a.bin", "file", "t"));
  EXPECT_EQ(events_.Last("no-dir"), "failed");
  EXPECT_NE(events_.Error("no-dir").find(codes::kDownloadDirNotSetError), std::string::npos) << events_.Error("no-dir");
}

TEST_F(DownloaderTest, AThirdTaskWaitsWhileTwoRunWithALimitOfTwo) {
  // The setting is bounded: 0 counts as not set and gives 20, 25 is cut down to 20, and 2 is
  // within the range and is used as it is.
  EXPECT_EQ(Downloader::MaxTasks(0), 20);
  EXPECT_EQ(Downloader::MaxTasks(25), 20);
  EXPECT_EQ(Downloader::MaxTasks(2), 2);
  SetGeneral([](storage::PreferencesGeneral& g) { g.MaxDownloadTaskNumber = 2; });
  // Bodies that stall until the test ends them: the tasks stay busy.
  for (const char* p : {"/s1.bin", "/s2.bin", "/s3.bin"}) {
    origin_.SetFile(p, std::string(64 * 1024, 'x'));
    // Each body stops for 60s after its first 1024 bytes of 64 KiB, so a task stays in
    // "downloading" and holds its place until it is cancelled.
    origin_.SetFault(p, {.stall = 60s, .stall_after = 1024, .range_start = 0});
  }
  // All three requests share the scene "limit", which puts them under the same limit of two.
  ASSERT_TRUE(downloader_.Submit({Req("busy-1", "/s1.bin", "file", "a", "limit"),
                                  Req("busy-2", "/s2.bin", "file", "b", "limit")}));
  // Both places must be taken before the third task is submitted; otherwise it could win one of
  // them and the test would prove nothing.
  ASSERT_TRUE(Eventually([&] { return events_.Last("busy-1") == "downloading" && events_.Last("busy-2") == "downloading"; },
                         30s));
  ASSERT_TRUE(downloader_.Submit({Req("third", "/s3.bin", "file", "c", "limit")}));
  ASSERT_TRUE(Eventually([&] { return events_.Last("third") == "pending"; }));
  // A task that wrongly started would need a moment to show it, so the test gives it 300ms and
  // then requires that "pending" is still the full history.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events_.Statuses("third"), std::vector<std::string>{"pending"}) << "waits for a free place";

  // Cleared before a place becomes free, so the third task gets its whole body. "/s2.bin" goes on
  // stalling, which means the place can come only from the cancelled "busy-1".
  origin_.ClearFault("/s3.bin");
  downloader_.Cancel({"busy-1"});
  ASSERT_TRUE(events_.WaitEnd("third"));
  EXPECT_EQ(events_.Last("third"), "completed");
  EXPECT_TRUE(events_.WaitEnd("busy-1"));
  // Cancelling has no status of its own in the events: the task ends as "failed" and the cancel
  // code appears in its error text.
  EXPECT_EQ(events_.Last("busy-1"), "failed");
  EXPECT_NE(events_.Error("busy-1").find(codes::kDownloadCanceledError), std::string::npos);
}

TEST_F(DownloaderTest, ARestartWithAConvertedFileGoesStraightToMoving) {
  const std::string id = "restarted";
  // Rebuilds by hand what an earlier run leaves behind: a work folder named after the task id
  // under .corvida in the download folder, with the finished file in "converted".
  const fs::path converted = Downloads() / ".corvida" / id / "converted";
  fs::create_directories(converted);
  // The converted file is looked up by name, the MD5 of the task id plus the output extension, so
  // the test has to build exactly that name.
  corvida::testing::WriteFile(converted / (hash::MD5Hex(id) + ".mp4"), "finished earlier");
  // The URL is never fetched: the work was done before the restart.
  const std::string out = Download(Req(id, "/never.bin", "video", "Earlier"));
  // The full sequence is compared: the absence of "downloading" shows that the stage was skipped
  // and not merely fast.
  EXPECT_EQ(events_.Statuses(id), (std::vector<std::string>{"pending", "moving", "completed"}));
  EXPECT_EQ(out, (Downloads() / "Earlier.mp4").string());
  EXPECT_EQ(corvida::testing::ReadFile(out), "finished earlier");
  EXPECT_EQ(origin_.RequestCount("/never.bin"), 0);
  EXPECT_FALSE(fs::exists(Downloads() / ".corvida" / id)) << "the task's work folder is removed";
}

// A run killed after it moved its output into place but before it removed
// its work folder (partly removed, in any order) is finished: the restart
// reports the output it made and never downloads it again.
TEST_F(DownloaderTest, ARestartAfterTheOutputWasPlacedReportsItWithoutDownloading) {
  // Which stage folders are still there when the task starts again; the three rows stand for a
  // removal interrupted at different points.
  struct Case {
    const char* id;
    bool download_dir, converted_dir;
  };
  for (const Case c : {Case{"placed-a", true, true}, Case{"placed-b", true, false}, Case{"placed-c", false, false}}) {
    SCOPED_TRACE(c.id);
    const fs::path home = Downloads() / ".corvida" / c.id;
    fs::create_directories(home);
    if (c.download_dir) fs::create_directories(home / "download");
    if (c.converted_dir) fs::create_directories(home / "converted");
    // The title passed to Req is the id, so this is the very path the task would choose for its
    // output.
    const fs::path placed = Downloads() / (std::string(c.id) + ".mp4");
    corvida::testing::WriteFile(placed, "placed before the kill");
    // The work folder's "output" file holds the path of the placed file as plain text. It is what
    // tells a finished run from one that has yet to download.
    corvida::testing::WriteFile(home / "output", placed.string());
    EXPECT_EQ(Download(Req(c.id, "/never.bin", "video", c.id)), placed.string());
    EXPECT_EQ(corvida::testing::ReadFile(placed), "placed before the kill");
    // The restart also completes the interrupted clean-up, whichever folders were left.
    EXPECT_FALSE(fs::exists(home));
  }
  EXPECT_EQ(origin_.RequestCount("/never.bin"), 0);

  // A record naming a file outside the task's output folder is not believed.
  const fs::path home = Downloads() / ".corvida" / "planted";
  fs::create_directories(home / "download");
  corvida::testing::WriteFile(tmp_.path() / "elsewhere.mp4", "not ours");
  corvida::testing::WriteFile(home / "output", (tmp_.path() / "elsewhere.mp4").string());
  // With the record ignored the task runs normally and fails, since the origin does not serve this
  // URL. The empty result shows that the foreign path was not reported as the task's output.
  EXPECT_EQ(Download(Req("planted", "/never.bin", "video", "planted")), "");
  EXPECT_TRUE(fs::exists(tmp_.path() / "elsewhere.mp4"));
}

TEST_F(DownloaderTest, OutputTypesDecideWhetherToConvert) {
  const std::string webp = MakeImage(tmp_.path(), "pic.webp");
  const std::string png = MakeImage(tmp_.path(), "pic.png");
  // 200 KiB of one letter under a video name and type: any attempt to convert it would fail, which
  // makes it a good probe for "file".
  const std::string mkv(200 * 1024, 'm');
  origin_.SetFile("/pic.webp", webp, "image/webp");
  origin_.SetFile("/pic.png", png, "image/png");
  origin_.SetFile("/clip.mkv", mkv, "video/x-matroska");

  // A still WebP becomes a JPEG.
  const std::string jpg = Download(Req("webp", "/pic.webp", "image", "Picture"));
  EXPECT_EQ(fs::path(jpg).extension(), ".jpg") << jpg;
  // JPEG data begins with the bytes FF D8, so this checks the content and not just the new
  // extension.
  EXPECT_EQ(corvida::testing::ReadFile(jpg).substr(0, 2), "\xFF\xD8") << "a JPEG";
  // A PNG is moved as it is.
  const std::string moved = Download(Req("png", "/pic.png", "image", "Picture"));
  EXPECT_EQ(fs::path(moved).extension(), ".png") << moved;
  // Compared inside EXPECT_TRUE so that a mismatch does not print the binary contents of both
  // files.
  EXPECT_TRUE(corvida::testing::ReadFile(moved) == png);
  // "file" never converts, whatever the bytes (these are no Matroska).
  const std::string file = Download(Req("file", "/clip.mkv", "file", "Clip"));
  EXPECT_EQ(events_.Last("file"), "completed") << events_.Error("file");
  EXPECT_EQ(fs::path(file).extension(), ".mkv") << file;
  EXPECT_TRUE(corvida::testing::ReadFile(file) == mkv);
}

// A plain video file already in its output container arrives byte for byte;
// one whose content is another container than its name says is remuxed.
TEST_F(DownloaderTest, AVideoAlreadyInItsContainerIsKeptAsServed) {
  // Makes a one-second H.264 and AAC clip. The extra format arguments go in before the output path
  // because ffmpeg applies options to the file that follows them.
  auto make = [&](const std::string& name, std::vector<std::string> format) {
    platform::ProcessOptions o;
    o.argv = {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=160x120:r=10", "-f", "lavfi",
              "-i", "sine", "-t", "1", "-c:v", "libx264", "-c:a", "aac"};
    o.argv.insert(o.argv.end(), format.begin(), format.end());
    o.argv.push_back((tmp_ / name).string());
    auto r = platform::Run(Context::Background(), o);
    EXPECT_TRUE(r && r->status.ok()) << (r ? r->err : r.error().Text());
    return corvida::testing::ReadFile(tmp_ / name);
  };
  const std::string mp4 = make("clip.mp4", {});
  const std::string mov = make("clip.mov", {"-f", "mov"});
  origin_.SetFile("/clip.mp4", mp4, "video/mp4");
  // QuickTime bytes behind an .mp4 path and a video/mp4 type: neither the name nor the header
  // gives them away, so the decision has to come from the content.
  origin_.SetFile("/quicktime.mp4", mov, "video/mp4");

  const std::string kept = Download(Req("kept", "/clip.mp4", "video", "Kept"));
  ASSERT_EQ(events_.Last("kept"), "completed") << events_.Error("kept");
  EXPECT_TRUE(corvida::testing::ReadFile(kept) == mp4) << "the served file, unchanged";

  const std::string remuxed = Download(Req("remuxed", "/quicktime.mp4", "video", "Remuxed"));
  ASSERT_EQ(events_.Last("remuxed"), "completed") << events_.Error("remuxed");
  EXPECT_EQ(fs::path(remuxed).extension(), ".mp4");
  // The extension was .mp4 from the start and proves little; the changed bytes show that the file
  // was really rewritten.
  EXPECT_FALSE(corvida::testing::ReadFile(remuxed) == mov) << "QuickTime content is rewritten as MP4";
}

// A master whose variant names subtitle renditions: the WebVTT is never
// handed to the remux as the audio track.
TEST_F(DownloaderTest, SubtitleRenditionsNeverBecomeTheAudioTrack) {
  const fs::path dir = tmp_ / "hls";
  fs::create_directories(dir);
  platform::ProcessOptions o;
  // At 10 frames per second, "-g 10" sets a key frame every second, so the 4s clip can be cut
  // cleanly at the 2s segment length. A list size of 0 keeps every segment in the playlist instead
  // of just the latest ones.
  o.argv = {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=160x120:r=10", "-f", "lavfi",
            "-i", "sine", "-t", "4", "-c:v", "libx264", "-g", "10", "-c:a", "aac", "-f", "hls", "-hls_time", "2",
            "-hls_list_size", "0", "-hls_segment_filename", (dir / "v%d.ts").string(), (dir / "v.m3u8").string()};
  auto r = platform::Run(Context::Background(), o);
  ASSERT_TRUE(r && r->status.ok()) << (r ? r->err : r.error().Text());
  corvida::testing::WriteFile(dir / "en.vtt", "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\nHello\n");
  corvida::testing::WriteFile(dir / "subs.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nen.vtt\n#EXT-X-ENDLIST\n");
  // The variant names a subtitle group and no audio group, because its sound is multiplexed into
  // the .ts segments. The subtitle playlist is thus the only separate rendition that could be
  // mistaken for an audio track.
  corvida::testing::WriteFile(dir / "master.m3u8",
                              "#EXTM3U\n#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"en\",DEFAULT=YES,"
                              "AUTOSELECT=YES,URI=\"subs.m3u8\"\n"
                              "#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=160x120,SUBTITLES=\"subs\"\nv.m3u8\n");
  origin_.ServeDirectory("/h", dir);
  const std::string out = Download(Req("subs", "/h/master.m3u8", "video", "With subtitles"));
  ASSERT_EQ(events_.Last("subs"), "completed") << events_.Error("subs");
  platform::ProcessOptions probe;
  // Prints one line per stream with its type, so a plain text search shows which kinds of track
  // the output has.
  probe.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", out};
  auto streams = platform::Run(Context::Background(), probe);
  ASSERT_TRUE(streams && streams->status.ok()) << (streams ? streams->err : streams.error().Text());
  EXPECT_NE(streams->out.find("video"), std::string::npos) << streams->out;
  EXPECT_NE(streams->out.find("audio"), std::string::npos) << streams->out;  // the variant's own audio
  EXPECT_EQ(streams->out.find("subtitle"), std::string::npos) << streams->out;

  // The same master behind a URL without an extension, known by its Content-Type.
  origin_.SetFile("/h/stream", corvida::testing::ReadFile(dir / "master.m3u8"), "application/x-mpegURL");
  const std::string named = Download(Req("typed", "/h/stream", "video", "Typed"));
  ASSERT_EQ(events_.Last("typed"), "completed") << events_.Error("typed");
  EXPECT_EQ(fs::path(named).extension(), ".mp4") << named;
  // The media path is the last argument, so replacing it reuses the same probe for the second
  // output.
  probe.argv.back() = named;
  auto typed = platform::Run(Context::Background(), probe);
  ASSERT_TRUE(typed && typed->status.ok()) << (typed ? typed->err : typed.error().Text());
  EXPECT_NE(typed->out.find("video"), std::string::npos) << typed->out;
}

TEST_F(DownloaderTest, OutputsWithOneTitleGetUniqueNames) {
  origin_.SetFile("/a.bin", "first");
  origin_.SetFile("/b.bin", "second");
  auto first = Req("one", "/a.bin", "file", "Same title");
  first.FileExt = ".bin";
  auto second = Req("two", "/b.bin", "file", "Same title");
  second.FileExt = ".bin";
  // Download() waits for the end, so the first file is on disk when the second task picks its name
  // and has to add "(1)".
  EXPECT_EQ(Download(first), (Downloads() / "Same title.bin").string());
  // The counter goes between the title and the extension, so the file keeps its type.
  EXPECT_EQ(Download(second), (Downloads() / "Same title(1).bin").string());
  EXPECT_EQ(corvida::testing::ReadFile(Downloads() / "Same title(1).bin"), "second");
}

TEST_F(DownloaderTest, AFinishedDownloadIsNotRepeatedIntoTheSameFolderUnlessAllowed) {
  storage::KVStorage kv{storage::LocalStorage(tmp_ / "kv.json")};
  // From here on, Submit can compare a request with finished downloads remembered in kv. The
  // downloader is given a plain pointer to a local object, which is why the test takes it back at
  // the end.
  downloader_.RememberOutputs(&kv);
  origin_.SetFile("/a.bin", "payload");
  // Builds requests that differ only in id and scene, so each case below can change a single
  // property.
  auto req = [&](const std::string& id, const std::string& scene) {
    auto r = Req(id, "/a.bin", "file", "Doc", scene);
    r.FileExt = ".bin";
    return r;
  };
  const std::string first = Download(req("first", "page"));
  ASSERT_EQ(first, (Downloads() / "Doc.bin").string());

  struct Case {
    types::DownloadReq r;
    bool refused;
  };
  // Each of the three variants lifts the refusal in one way: an explicit permission, another
  // folder, or another URL. For the last one a different query on the same path is enough.
  auto allowed = req("allowed", "page");
  allowed.AllowDuplicate = true;
  auto elsewhere = req("elsewhere", "page");
  elsewhere.SaveDir = (tmp_ / "other").string();
  auto other_file = req("other-file", "page");
  other_file.FileURLs[0].URL = origin_.URL("/a.bin?v=2");
  // The refused case comes first, while the first download is the only one finished, so the
  // earlier file named in the error can be no other.
  for (Case c : {Case{req("again", "page"), true}, Case{allowed, false}, Case{elsewhere, false},
                 Case{other_file, false}}) {
    auto st = downloader_.Submit({c.r});
    EXPECT_EQ(!st, c.refused) << c.r.TaskID;
    if (!st) {
      const JSError* js = st.error().AsJS();
      ASSERT_TRUE(js);
      EXPECT_EQ(js->ClientCode, codes::kDuplicateDownloadError);
      EXPECT_EQ(js->Detail, json(first)) << "the detail is the earlier file";
    } else {
      EXPECT_TRUE(events_.WaitEnd(c.r.TaskID));
    }
  }
  EXPECT_TRUE(Eventually([&] { return manager_.Size() == 0; }, 30s));
  // The command-line client's tasks are known by their identifier (it stands
  // for the page, the file and the folder), whatever the URLs say.
  Download(req("cli-same", "cli"));
  auto cli_again = req("cli-same", "cli");
  cli_again.FileURLs[0].URL = origin_.URL("/a.bin?signed=later");
  EXPECT_FALSE(downloader_.Submit({cli_again}));
  // Once the files are gone, downloading again is no duplicate.
  for (const auto& e : fs::directory_iterator(Downloads())) {
    if (e.is_regular_file()) fs::remove(e.path());
  }
  EXPECT_TRUE(downloader_.Submit({req("after-delete", "page")}));
  EXPECT_TRUE(events_.WaitEnd("after-delete"));
  EXPECT_EQ(events_.Last("after-delete"), "completed");
  EXPECT_TRUE(Eventually([&] { return manager_.Size() == 0; }, 30s));
  // kv is destroyed when this body ends, before TearDown runs, so the pointer is withdrawn now,
  // after the last task has gone.
  downloader_.RememberOutputs(nullptr);
}

TEST_F(DownloaderTest, ADiscardedTaskLeavesNoPartsACancelledOneKeepsThem) {
  for (const char* p : {"/kept.bin", "/dropped.bin"}) {
    origin_.SetFile(p, std::string(256 * 1024, 'x'));
    // A quarter of each body, 64 KiB of 256, arrives before the stall, so both tasks have partial
    // data when they are stopped.
    origin_.SetFault(p, {.stall = 60s, .stall_after = 64 * 1024, .range_start = 0});
  }
  ASSERT_TRUE(downloader_.Submit({Req("kept", "/kept.bin", "file", "a"), Req("dropped", "/dropped.bin", "file", "b")}));
  const fs::path work = Downloads() / ".corvida";
  ASSERT_TRUE(Eventually([&] { return events_.Last("kept") == "downloading" && events_.Last("dropped") == "downloading"; },
                         30s));
  downloader_.Cancel({"kept"});
  downloader_.Discard({"dropped"});
  ASSERT_TRUE(events_.WaitEnd("kept"));
  // Both calls end in a final event. The folders are checked directly after it without polling, so
  // a discarded task must have removed its folder before that event is sent.
  ASSERT_TRUE(events_.WaitEnd("dropped"));
  EXPECT_TRUE(fs::exists(work / "kept")) << "an interruption keeps what it has";
  EXPECT_FALSE(fs::exists(work / "dropped")) << "a task given up leaves nothing";
  downloader_.Discard({"never-started"});  // unknown tasks are ignored
}

// Bytes kept under a task's download folder: growing and finished parts, and
// ranges written in place as their records count them.
int64_t PartBytes(const fs::path& dir) {
  int64_t n = 0;
  std::error_code ec;
  // The error_code overloads are needed because tasks create, rename and remove files during the
  // walk. A missing folder gives 0, and an error ends the walk with the sum so far.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    // For a range written in place, the data file's size does not tell how much has arrived, so
    // the number stored in the record is added instead of a file size. An unreadable record counts
    // as 0.
    if (it->path().parent_path().filename() == download::segment::kRangeRecords) {
      n += download::segment::ReadRangeRecord(it->path()).value_or(0);
      continue;
    }
    const auto ext = it->path().extension();
    if (ext == ".part" || ext == ".seg") n += static_cast<int64_t>(it->file_size(ec));
  }
  return n;
}

// Two downloaders play the same program before and after a restart. The first is interrupted with
// part of the file on disk; the second finds the link refused, looks the page up again, picks the
// matching variant and continues with the parts it has.
TEST_F(DownloaderTest, AnExpiredLinkOfAResumedTaskIsRenewedAndItsPartsKept) {
  const std::string body = corvida::testing::PatternBytes(5 * 1024 * 1024);  // three ranges: 2 + 2 + 1 MiB
  origin_.SetFile("/media/clip.mp4", body, "video/mp4");
  // Atomic because the look-up may run on a task's thread while the test reads the counter.
  std::atomic<int> extractions{0};
  const ExtractPostFunc extract = [&](const Context&, const std::string& page, const std::string&, const std::string&) {
    ++extractions;
    EXPECT_EQ(page, "https://site.test/watch/7");
    garden::Post post;
    garden::Media m = garden::NewVideoMedia("https://site.test/watch/7", "");
    for (int q : {360, 720}) {
      garden::MediaVariant v;
      v.Quality = q;
      v.VideoCodec = "avc1";
      // Only the 720 variant leads to the right file. If the renewal took the 360 one, small.mp4
      // would be requested, which the last check rules out.
      v.VideoURL = origin_.URL(q == 720 ? "/media/clip.mp4?token=new" : "/media/small.mp4?token=new");
      m.Variants.push_back(v);
    }
    post.Medias.push_back(m);
    return Result<garden::Post>(post);
  };
  // The first run belongs to a program that is then closed.
  auto earlier = std::make_unique<Downloader>(config_, manager_);
  earlier->Inject(WithEmitter(Context::Background(), bus_), nullptr, extract);
  downloader_.Inject(WithEmitter(Context::Background(), bus_), nullptr, extract);
  auto req = Req("expiring", "", "file", "clip");
  types::FileURL& u = req.FileURLs.emplace_back();
  u.URL = origin_.URL("/media/clip.mp4?token=old");
  // Kind, quality and codec describe the chosen variant, and PageURL below says where to look it
  // up. Together they let a new link be matched to the old choice.
  u.Kind = "video";
  u.Quality = 720;
  u.Codec = "avc1";
  req.PageURL = "https://site.test/watch/7";

  // The middle range hangs: the other two finish, then the task is interrupted.
  origin_.SetFault("/media/clip.mp4", {.stall = 60s, .range_start = 2 * 1024 * 1024});
  ASSERT_TRUE(earlier->Submit({req}));
  const fs::path downloading = Downloads() / ".corvida" / "expiring" / "downloading";
  ASSERT_TRUE(Eventually([&] { return PartBytes(downloading) >= 3 * 1024 * 1024; }, 30s));
  earlier->Cancel({"expiring"});
  ASSERT_TRUE(events_.WaitEnd("expiring"));
  ASSERT_EQ(events_.Last("expiring"), "failed");
  earlier.reset();  // waits until its task has let go
  const int64_t kept = PartBytes(downloading);
  ASSERT_GE(kept, 3 * 1024 * 1024);
  EXPECT_EQ(extractions.load(), 0) << "a fresh link needs no look-up";

  // Overnight the old token is revoked.
  origin_.SetFault("/media/clip.mp4", {.status = 403, .query = "token=old"});
  const int64_t served = origin_.BytesServed("/media/clip.mp4");
  // The first run ended as "failed" and WaitEnd would return on that at once. Counting the
  // statuses so far lets the wait below demand at least two new ones, the last of them final.
  const size_t before = events_.Statuses("expiring").size();
  ASSERT_TRUE(downloader_.Submit({req}));
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = events_.Statuses("expiring");
        return st.size() > before + 1 && (st.back() == "completed" || st.back() == "failed");
      },
      60s));
  ASSERT_EQ(events_.Last("expiring"), "completed") << events_.Error("expiring");
  // The output event is separate from the "completed" status, so it is awaited on its own.
  ASSERT_TRUE(Eventually([&] { return !events_.Output("expiring").empty(); }));
  EXPECT_TRUE(corvida::testing::ReadFile(events_.Output("expiring")) == body) << "byte-correct output";
  EXPECT_EQ(extractions.load(), 1) << "one look-up for the run";
  // Only what was missing came again (plus one-byte probes): no part twice.
  EXPECT_LE(origin_.BytesServed("/media/clip.mp4") - served, static_cast<int64_t>(body.size()) - kept + 8);
  EXPECT_EQ(origin_.RequestCount("/media/small.mp4"), 0);
}

TEST_F(DownloaderTest, AnAudioRenditionChosenAloneKeepsItsResumeData) {
  // Output "audio" downloads the master's audio rendition without the master
  // grab, whose metadata file the rendition still writes when it fails.
  origin_.SetFile("/v.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.6,\nv0.ts\n#EXT-X-ENDLIST\n");
  origin_.SetFile("/a.m3u8",
                  "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.6,\na0.ts\n#EXTINF:1.6,\na1.ts\n#EXT-X-ENDLIST\n");
  origin_.SetFile("/master.m3u8",
                  "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g\",NAME=\"en\",DEFAULT=YES,URI=\"a.m3u8\"\n"
                  "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"g\"\nv.m3u8\n");
  origin_.SetFile("/a0.ts", "a0");
  // The 404 is held back for 200ms, which gives a0.ts time to finish and be marked as done before
  // the failure ends the task.
  origin_.SetFault("/a1.ts", {.status = 404, .stall = 200ms});
  Download(Req("audio-only", "/master.m3u8", "audio", "song"));
  ASSERT_EQ(events_.Last("audio-only"), "failed");
  // The metadata file is named after the MD5 of the master's URL, the one in the request, and not
  // after the rendition's playlist.
  const fs::path meta = Downloads() / ".corvida" / "audio-only" / "downloading" /
                        (hash::MD5Hex(origin_.URL("/master.m3u8")) + ".json");
  ASSERT_TRUE(fs::exists(meta));
  const json j = json::parse(corvida::testing::ReadFile(meta));
  // One entry, the audio rendition: the video playlist was not part of this download.
  ASSERT_EQ(j["subMetas"].size(), 1u);
  // The record tells the segments apart, so a later run can keep a0.ts and fetch just a1.ts.
  EXPECT_EQ(j["subMetas"][0]["manifest"]["Segments"][0]["done"], true);
  EXPECT_EQ(j["subMetas"][0]["manifest"]["Segments"][1]["done"], false);
}

TEST_F(DownloaderTest, TestURLCountsAnyHTTPAnswerAsReachable) {
  origin_.SetFile("/here", "x");
  downloader_.TestURL({origin_.URL("/here"), origin_.URL("/missing"), "http://127.0.0.1:9/closed"});
  ASSERT_TRUE(Eventually([&] { return events_.Tests().size() == 3; }, 30s));
  // Keyed by URL because the three results may arrive in any order.
  std::map<std::string, bool> ok;
  for (const auto& t : events_.Tests()) ok[t.value("url", "")] = t.value("success", false);
  EXPECT_TRUE(ok[origin_.URL("/here")]);
  EXPECT_TRUE(ok[origin_.URL("/missing")]) << "a 404 still proves the connection works";
  EXPECT_FALSE(ok["http://127.0.0.1:9/closed"]);
}

// A port nothing listens on once this returns (the kernel does not hand it out again at once).
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  // The port is held in network byte order and must be converted before it is printed into an
  // address.
  return ntohs(a.sin_port);
}

// Tests the port by making a real connection and dropping it at once, so the server sees one
// short-lived client per call.
bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Runs the connectivity test through a real SOCKS5 server and through a closed port. "proxy" means
// that the proxy could not be used; "site" means that the proxy worked but the target did not
// answer.
TEST_F(DownloaderTest, TestURLGoesThroughTheProxyUnderTestAndSaysWhichSideFailed) {
  origin_.SetFile("/here", "x");
  const int proxy_port = FreePort();
  platform::ProcessOptions o;
  o.argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxy_port)};
  auto proxy = platform::Process::Start(o);
  ASSERT_TRUE(proxy) << proxy.error().Text();
  // Starting the process does not mean that it accepts connections yet, so the test polls until
  // the port answers.
  ASSERT_TRUE(Eventually([&] { return Listening(proxy_port); }, 10s));
  // The stored settings say "direct": only the settings under test may be used.
  const storage::PreferencesNetwork socks{"socks5", "127.0.0.1", std::to_string(proxy_port), "", ""};
  const storage::PreferencesNetwork closed{"http", "127.0.0.1", std::to_string(FreePort()), "", ""};

  // Runs one test at a time: it waits for the result count to grow by one, so the last entry
  // belongs to this call. A success without a failure field yields an empty string.
  auto run = [&](const std::string& url, const storage::PreferencesNetwork& n) {
    const size_t before = events_.Tests().size();
    downloader_.TestURL({url}, n);
    EXPECT_TRUE(Eventually([&] { return events_.Tests().size() == before + 1; }, 30s));
    const json r = events_.Tests().back();
    return std::pair{r.value("success", false), r.value("failure", "")};
  };
  EXPECT_EQ(run(origin_.URL("/here"), socks), std::pair(true, std::string()));
  // The proxy is up and the target port is closed, so the blame falls on the site.
  EXPECT_EQ(run("http://127.0.0.1:" + std::to_string(FreePort()) + "/", socks), std::pair(false, std::string("site")));
  EXPECT_EQ(run(origin_.URL("/here"), closed), std::pair(false, std::string("proxy")));
  // A proxy type without host and port is also a proxy failure; it must not fall back to a direct
  // connection, which would succeed here.
  EXPECT_EQ(run(origin_.URL("/here"), storage::PreferencesNetwork{"http", "", "", "", ""}),
            std::pair(false, std::string("proxy")));

  proxy->Terminate();
  EXPECT_EQ(run(origin_.URL("/here"), socks), std::pair(false, std::string("proxy")))
      << "with the proxy gone the same test fails: it went through the proxy";
}

// The task list across a restart of the program: a finished download with
// its size, a deleted file, an interrupted task started again from its parts.
TEST_F(DownloaderTest, TheTaskListOutlivesARestartAndARetryResumesFromTheParts) {
  const fs::path history_file = tmp_ / "task_history.jsonl";
  const std::string body = corvida::testing::PatternBytes(3 * 1024 * 1024);
  origin_.SetFile("/done.bin", "finished bytes");
  origin_.SetFile("/gone.bin", "will be deleted");
  origin_.SetFile("/slow.bin", body);
  // A third of the body, 1 MiB of 3, arrives and then the transfer stalls, so the task is still
  // running when the first downloader is destroyed.
  origin_.SetFault("/slow.bin", {.stall = 60s, .stall_after = 1024 * 1024, .range_start = 0});
  std::string done_path, gone_path;
  {
    // Declared before the downloader that holds a pointer to it, so at the end of the block the
    // downloader is destroyed first and can still write its last entries.
    task::History history(history_file);
    Downloader earlier(config_, manager_);
    earlier.KeepHistory(&history);
    earlier.Inject(WithEmitter(Context::Background(), bus_));
    auto done = Req("done", "/done.bin", "file", "Done title", "cli");
    done.PageURL = "https://site.test/watch/1";
    // "/lost.bin" is not on the origin, so that task fails and supplies the failed entry of the
    // list.
    ASSERT_TRUE(earlier.Submit({done, Req("gone", "/gone.bin", "file", "Gone"), Req("lost", "/lost.bin", "file", "Lost")}));
    ASSERT_TRUE(events_.WaitEnd("done"));
    ASSERT_TRUE(events_.WaitEnd("gone"));
    ASSERT_TRUE(events_.WaitEnd("lost"));
    done_path = events_.Output("done");
    gone_path = events_.Output("gone");
    ASSERT_TRUE(Eventually([&] { return manager_.Size() == 0; }, 30s));
    // One that is stopped by the user, one still running when the program ends.
    ASSERT_TRUE(earlier.Submit({Req("slow", "/slow.bin", "file", "Slow")}));
    ASSERT_TRUE(Eventually([&] {
      auto list = earlier.ListTasks();
      // The newest task comes first in the list, so "slow" is expected at index 0 ahead of the
      // three that have ended.
      return !list.empty() && list[0].Entry.TaskID == "slow" && list[0].Running && list[0].Progress &&
             list[0].Progress->DoneBytes > 0;
    }, 30s)) << "a running download shows its progress";
    EXPECT_EQ(earlier.ListTasks()[0].Entry.Status, "downloading");
  }  // the program ends: "slow" is interrupted
  ASSERT_TRUE(fs::remove(gone_path));

  // A second History reads the same file, so everything checked below has passed through the disk
  // and not through memory.
  task::History history(history_file);
  downloader_.KeepHistory(&history);
  auto list = downloader_.ListTasks();
  std::map<std::string, TaskListItem> by_id;
  for (const auto& item : list) by_id[item.Entry.TaskID] = item;
  ASSERT_EQ(by_id.size(), 4u);
  const auto& done = by_id["done"];
  EXPECT_EQ(done.Entry.Status, "completed");
  EXPECT_EQ(done.Entry.Path, done_path);
  // "finished bytes" is 14 bytes long.
  EXPECT_EQ(done.Entry.Size, 14);
  EXPECT_EQ(done.Entry.Title, "Done title");
  EXPECT_EQ(done.Entry.Scene, "cli");
  EXPECT_EQ(done.Entry.PageURL, "https://site.test/watch/1");
  EXPECT_FALSE(done.FileMissing);
  EXPECT_FALSE(done.Retryable);
  // The entry stays in the list after its file was deleted and is flagged; a vanished file does
  // not turn a completed task into a failed one.
  EXPECT_TRUE(by_id["gone"].FileMissing);
  EXPECT_EQ(by_id["lost"].Entry.Status, "failed");
  EXPECT_TRUE(by_id["lost"].Retryable);
  // The last status seen while it ran was "downloading". After the restart nothing runs it any
  // more, so the entry reads "interrupted" and can be retried.
  EXPECT_EQ(by_id["slow"].Entry.Status, "interrupted");
  EXPECT_TRUE(by_id["slow"].Retryable);
  const json page = list;
  EXPECT_FALSE(page[0].contains("request")) << "the request stays in the program";
  EXPECT_EQ(page[0].value("status", ""), "interrupted");

  // Started again under its identifier, it fetches only what it lacked.
  const int64_t served = origin_.BytesServed("/slow.bin");
  origin_.ClearFault("/slow.bin");
  ASSERT_TRUE(downloader_.Retry("slow"));
  // Polls the history, not the events, because the final path and size checked next are read from
  // the history entry.
  ASSERT_TRUE(Eventually([&] { return history.Get("slow")->Status == "completed"; }, 60s));
  EXPECT_TRUE(corvida::testing::ReadFile(history.Get("slow")->Path) == body);
  // A restart from zero would serve at least the full 3 MiB again, so anything less shows that the
  // kept part was used.
  EXPECT_LT(origin_.BytesServed("/slow.bin") - served, static_cast<int64_t>(body.size()));
  EXPECT_EQ(history.Get("slow")->Size, static_cast<int64_t>(body.size()));

  const Status unknown = downloader_.Retry("never-seen");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().AsJS()->ClientCode, codes::kInvalidParameterError);

  // Edits of the list never touch the files.
  ASSERT_TRUE(Eventually([&] { return manager_.Size() == 0; }, 30s));
  downloader_.RemoveFromList({"lost"});
  EXPECT_FALSE(history.Get("lost"));
  downloader_.ClearFinished();
  EXPECT_TRUE(downloader_.ListTasks().empty());
  EXPECT_TRUE(fs::exists(done_path));
  // Opens the file once more to show that the removals were written to disk and would survive
  // another restart.
  EXPECT_TRUE(task::History(history_file).Entries().empty());
}

TEST_F(DownloaderTest, ACancelledTaskIsListedAsCancelledAndARunningOneIsNotRemoved) {
  task::History history(tmp_ / "task_history.jsonl");
  downloader_.KeepHistory(&history);
  origin_.SetFile("/stall.bin", std::string(256 * 1024, 'x'));
  origin_.SetFault("/stall.bin", {.stall = 60s, .stall_after = 1024, .range_start = 0});
  ASSERT_TRUE(downloader_.Submit({Req("a", "/stall.bin", "file", "A"), Req("b", "/stall.bin", "file", "B")}));
  ASSERT_TRUE(Eventually([&] { return events_.Last("a") == "downloading" && events_.Last("b") == "downloading"; }, 30s));
  // Neither removing by id nor clearing the finished ones may touch an entry whose task is still
  // running; both calls are ignored for "a" and "b".
  downloader_.RemoveFromList({"a"});
  downloader_.ClearFinished();
  EXPECT_EQ(downloader_.ListTasks().size(), 2u) << "running tasks stay listed";
  downloader_.Cancel({"a"});
  ASSERT_TRUE(events_.WaitEnd("a"));
  // The history distinguishes what the events do not: there the task ends as "failed", here as
  // "cancelled". It is polled because the entry may be written after the event.
  ASSERT_TRUE(Eventually([&] { return history.Get("a")->Status == "cancelled"; }));
  EXPECT_EQ(history.Get("a")->ErrorCode, codes::kDownloadCanceledError);
  // Retrying a running task reports success, so a caller need not check first whether it is
  // running.
  EXPECT_EQ(downloader_.Retry("b").has_value(), true) << "a running task is left alone";
  downloader_.Cancel({"b"});
  ASSERT_TRUE(events_.WaitEnd("b"));
}

TEST(NamingTest, ALongCJKTitleFitsWithItsExtensionAndLanguage) {
  storage::PreferencesGeneral g;
  types::DownloadReq r;
  r.SaveDir = "/home/user/Downloads";
  r.OutputType = "audio";
  r.FileExt = ".m4a";
  r.FileURLs.emplace_back().Language = "ja";
  std::string title;
  // Each of the four characters takes 3 bytes in UTF-8, so the title is 200 * 12 = 2400 bytes, ten
  // times the 240 bytes allowed for the whole path.
  for (int i = 0; i < 200; ++i) title += "長い題名";
  r.PostText = title;
  const std::string path = JoinPath(g, r);
  // The language name and the extension must survive the shortening in full; the title alone gives
  // way.
  const std::string suffix = "." + language::LanguageNameOf("ja").value() + ".m4a";
  EXPECT_LE(path.size(), 240u) << path;
  EXPECT_TRUE(path.ends_with(suffix)) << path;
  const std::string name = fs::path(path).filename().string();
  const std::string kept = name.substr(0, name.size() - suffix.size());
  EXPECT_FALSE(kept.empty());
  // Searching backwards from position 0 can match only at the start, so this checks that what was
  // kept is a prefix of the title.
  EXPECT_EQ(title.rfind(kept, 0), 0u) << "the title is cut at a character boundary: " << kept;
}

// Titles of dots alone name nothing: the file takes the fallback name
// instead of a hidden one (".mp4") or a path step ("..").
TEST(NamingTest, ATitleOfDotsTakesTheFallbackName) {
  storage::PreferencesGeneral g;
  // Fixed because the expected fallback, "video", is the English word.
  g.Language = "en";
  // With a folder per post the title would also name a directory, and ".." there would step out of
  // the download folder. The expected path is the same in both modes, so such a title creates no
  // folder either.
  for (bool folder_per_post : {false, true}) {
    g.PostTitleCreateDirectory = folder_per_post;
    // The last title has spaces around the dots: it must be treated like the bare dots.
    for (const char* title : {"..", ".", "...", " .. "}) {
      types::DownloadReq r;
      r.SaveDir = "/home/user/Downloads";
      r.OutputType = "video";
      r.FileExt = ".mp4";
      r.PostText = title;
      const fs::path path = JoinPath(g, r);
      SCOPED_TRACE(std::string(title) + " -> " + path.string());
      EXPECT_EQ(path, fs::path("/home/user/Downloads/video.mp4"));
    }
  }
}

}  // namespace
}  // namespace corvida::downloader
