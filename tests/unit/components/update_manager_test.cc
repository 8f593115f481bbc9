#include "components/update_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/hash.h"
#include "support/origin_server.h"
#include "support/temp_dir.h"
#include "support/tool_fixture.h"
#include "support/zip_builder.h"

namespace corvida::components {
namespace {

namespace fs = std::filesystem;
using corvida::testing::OriginServer;
using corvida::testing::ReadFile;
using corvida::testing::RunTool;
using corvida::testing::VersionScript;
using corvida::testing::TempDir;
using corvida::testing::WriteZip;

class UpdateManagerTest : public ::testing::Test {
 protected:
  fs::path Tools() const { return tmp_ / "tools"; }
  fs::path Temp() const { return Tools() / ".corvida"; }
  fs::path Pending(const std::string& name, const std::string& version) const {
    return Temp() / "component-update" / "download-completed" / name / version;
  }

  // Serves `body` at `path` and returns the component pointing at it.
  Component Serve(const std::string& name, const std::string& version, const std::string& path, std::string body) {
    Component c{name, version, {origin_.URL(path)}, hash::MD5Hex(body)};
    origin_.SetFile(path, std::move(body));
    return c;
  }
  // A zip holding the tool under another name plus a companion file.
  std::string ToolZip(const std::string& exe_name, const std::string& version) {
    const fs::path zip = tmp_ / "build.zip";
    WriteZip(zip, {{exe_name, VersionScript(version), 0100755}, {"LICENSE", "free\n"}});
    return ReadFile(zip);
  }

  Status Run(std::vector<Component> components, fs::path target = {}, int64_t max_bytes = int64_t{1} << 30) {
    UpdateConfig cfg;
    cfg.MaxFileBytes = max_bytes;
    cfg.Components = std::move(components);
    cfg.TargetDir = target.empty() ? Tools() : target;
    cfg.TempDir = Temp();
    cfg.MaxRetries = 1;
    cfg.OnEvent = [this](const Event& e) {
      std::lock_guard lk(mu_);
      events_.push_back(e);
    };
    cfg.OnComponentSuccess = [this](const std::string& n, const std::string& v) {
      std::lock_guard lk(mu_);
      installed_.emplace_back(n, v);
    };
    UpdateManager m(std::move(cfg));
    return m.Update();
  }

  std::vector<Event> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Event types without progress events, in order.
  std::vector<std::string> Steps(const std::string& component = "") {
    std::vector<std::string> out;
    for (const Event& e : Events()) {
      if (e.Type == events::kComponentDownloadProgress) continue;
      if (!component.empty() && e.ComponentName != component) continue;
      out.push_back(e.Type);
    }
    return out;
  }
  std::vector<double> Progress(const std::string& component) {
    std::vector<double> out;
    for (const Event& e : Events()) {
      if (e.Type == events::kComponentDownloadProgress && e.ComponentName == component) out.push_back(e.Progress);
    }
    return out;
  }
  const Event* Find(std::string_view type) {
    std::lock_guard lk(mu_);
    for (const Event& e : events_) {
      if (e.Type == type) return &e;
    }
    return nullptr;
  }

  TempDir tmp_;
  OriginServer origin_;
  std::mutex mu_;
  std::vector<Event> events_;                               // guarded by mu_
  std::vector<std::pair<std::string, std::string>> installed_;  // guarded by mu_
};

TEST_F(UpdateManagerTest, InstallsPlainFileAndArchiveWithEventsInOrder) {
  const std::string body(300 * 1024, 'x');  // a few ranges; the script is at the start
  Component ytdlp = Serve("yt-dlp", "2025.01.02", "/dl/yt-dlp_linux", VersionScript("2025.01.02") + "#" + body);
  Component ffmpeg = Serve("ffmpeg", "7.1", "/dl/ffmpeg-linux64.zip", ToolZip("ffmpeg-7.1-linux64", "7.1"));

  ASSERT_TRUE(Run({ytdlp, ffmpeg}));

  for (const auto& [name, version] : {std::pair{"yt-dlp", "2025.01.02"}, std::pair{"ffmpeg", "7.1"}}) {
    const fs::path exe = Tools() / name / version / name;
    ASSERT_TRUE(fs::is_regular_file(exe)) << exe;
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(RunTool(exe), std::string(version) + "\n");
    EXPECT_FALSE(fs::exists(Pending(name, version)));
    EXPECT_EQ(Steps(name), (std::vector<std::string>{"component_download_start", "component_download_complete",
                                                     "component_install_start", "component_install_complete"}));
    auto p = Progress(name);
    ASSERT_FALSE(p.empty()) << name;
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end())) << name;
    EXPECT_EQ(p.back(), 100) << name;
  }
  // The archive's whole tree is there, the executable under its own name only.
  EXPECT_EQ(ReadFile(Tools() / "ffmpeg" / "7.1" / "LICENSE"), "free\n");
  EXPECT_FALSE(fs::exists(Tools() / "ffmpeg" / "7.1" / "ffmpeg-7.1-linux64"));
  EXPECT_FALSE(fs::exists(Temp() / "component-update" / "unzip"));

  std::vector<std::string> steps = Steps();
  ASSERT_GE(steps.size(), 5u);
  EXPECT_EQ(steps.front(), "download_start");
  const auto pos = [&](const std::string& t) { return std::find(steps.begin(), steps.end(), t) - steps.begin(); };
  EXPECT_LT(pos("download_complete"), pos("install_start"));
  EXPECT_EQ(steps.back(), "install_complete");
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "component_download_complete"), 2);
  EXPECT_LT(pos("component_download_complete"), pos("download_complete"));
  const Event* done = Find(events::kInstallComplete);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->Data["total_components"], 2);
  EXPECT_EQ(done->Data["install_paths"]["yt-dlp"], (Tools() / "yt-dlp" / "2025.01.02").string());
  EXPECT_EQ(installed_.size(), 2u);
  // Installed in list order.
  EXPECT_EQ(installed_[0], (std::pair<std::string, std::string>{"yt-dlp", "2025.01.02"}));
}

TEST_F(UpdateManagerTest, WrongDigestIsDeletedAndNeverInstalled) {
  Component c = Serve("yt-dlp", "2025.02.01", "/dl/yt-dlp", VersionScript("2025.02.01"));
  c.Hash = hash::MD5Hex("something else");

  auto s = Run({c});

  ASSERT_FALSE(s);
  EXPECT_TRUE(IsKind(s.error(), ErrComponentValidation()));
  EXPECT_NE(s.error().Text().find("文件md5值不一致"), std::string::npos) << s.error().Text();
  const Event* err = Find(events::kError);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message, "下载组件失败");
  EXPECT_TRUE(IsKind(err->Err, ErrComponentValidation()));
  EXPECT_FALSE(fs::exists(Tools() / "yt-dlp" / "2025.02.01"));
  EXPECT_TRUE(!fs::exists(Pending("yt-dlp", "2025.02.01")) || fs::is_empty(Pending("yt-dlp", "2025.02.01")));
  // Neither the pending folder nor the working folder keeps the bad file.
  for (const auto& e : fs::recursive_directory_iterator(Temp())) {
    EXPECT_FALSE(e.is_regular_file() && ReadFile(e.path()) == VersionScript("2025.02.01")) << e.path();
  }
  EXPECT_TRUE(installed_.empty());
  // Every attempt downloaded again (MaxRetries 1: two attempts).
  EXPECT_GE(origin_.RequestCount("/dl/yt-dlp"), 2);
}

TEST_F(UpdateManagerTest, InterruptedRunIsCompletedWithoutDownloadingAgain) {
  Component c = Serve("yt-dlp", "2025.03.01", "/dl/yt-dlp", VersionScript("2025.03.01"));
  // The first run stops after the download: the target cannot take folders,
  // which leaves the disk as a kill between download and install would.
  testing::WriteFile(tmp_ / "blocked", "file");
  ASSERT_FALSE(Run({c}, tmp_ / "blocked"));
  ASSERT_TRUE(fs::exists(Pending("yt-dlp", "2025.03.01")));
  const int requests = origin_.RequestCount("/dl/yt-dlp");
  ASSERT_GT(requests, 0);
  {
    std::lock_guard lk(mu_);
    events_.clear();
  }

  ASSERT_TRUE(Run({c}));

  EXPECT_EQ(origin_.RequestCount("/dl/yt-dlp"), requests);
  EXPECT_EQ(RunTool(Tools() / "yt-dlp" / "2025.03.01" / "yt-dlp"), "2025.03.01\n");
  EXPECT_EQ(Progress("yt-dlp"), std::vector<double>{100});
  bool reused = false;
  for (const Event& e : Events()) reused |= e.Message == "组件下载已存在，复用缓存: yt-dlp";
  EXPECT_TRUE(reused);
  EXPECT_FALSE(fs::exists(Pending("yt-dlp", "2025.03.01")));
}

TEST_F(UpdateManagerTest, CorruptedPendingFileIsDiscardedAndDownloadedAgain) {
  Component c = Serve("yt-dlp", "2025.03.02", "/dl/yt-dlp", VersionScript("2025.03.02"));
  testing::WriteFile(Pending("yt-dlp", "2025.03.02") / "yt-dlp", "tampered");

  ASSERT_TRUE(Run({c}));

  EXPECT_GT(origin_.RequestCount("/dl/yt-dlp"), 0);
  EXPECT_EQ(RunTool(Tools() / "yt-dlp" / "2025.03.02" / "yt-dlp"), "2025.03.02\n");
}

TEST_F(UpdateManagerTest, PlainHttpToOtherHostsIsRefusedAndTheNextAddressIsTried) {
  Component c = Serve("yt-dlp", "2025.04.01", "/dl/yt-dlp", VersionScript("2025.04.01"));
  const std::string local = c.URLs[0];

  c.URLs = {"http://10.255.255.1:9/yt-dlp", "ftp://127.0.0.1/yt-dlp"};
  auto s = Run({c});
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsKind(s.error(), ErrDownload()));
  EXPECT_EQ(origin_.RequestCount("/dl/yt-dlp"), 0);
  EXPECT_FALSE(fs::exists(Tools() / "yt-dlp" / "2025.04.01"));

  c.URLs = {"http://10.255.255.1:9/yt-dlp", local};
  ASSERT_TRUE(Run({c}));
  EXPECT_EQ(RunTool(Tools() / "yt-dlp" / "2025.04.01" / "yt-dlp"), "2025.04.01\n");
}

TEST_F(UpdateManagerTest, FilesLargerThanTheLimitAreRefused) {
  Component c = Serve("yt-dlp", "2025.05.01", "/dl/yt-dlp", VersionScript("2025.05.01") + std::string(4096, '#'));
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "length announced" : "no length");
    if (!announced) origin_.SetFault("/dl/yt-dlp", {.no_length = true});

    auto s = Run({c}, {}, 1024);

    ASSERT_FALSE(s);
    EXPECT_TRUE(IsKind(s.error(), ErrDownload())) << s.error().Text();
    EXPECT_FALSE(fs::exists(Tools() / "yt-dlp" / "2025.05.01"));
    EXPECT_FALSE(fs::exists(Pending("yt-dlp", "2025.05.01") / "yt-dlp"));
  }
}

TEST(CheckDownloadAddressTest, HttpsEverywhereHttpOnlyToLoopback) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://github.com/yt-dlp/yt-dlp/releases/download/x/yt-dlp", true},
      {"http://127.0.0.1:8080/yt-dlp", true},
      {"http://127.1.2.3/yt-dlp", true},
      {"http://localhost:1/x", true},
      {"http://[::1]:8080/x", true},
      {"http://10.0.0.1/yt-dlp", false},
      {"http://example.com/yt-dlp", false},
      {"http://127.0.0.1.example.com/yt-dlp", false},
      {"http://1270.0.0.1/x", false},
      {"ftp://127.0.0.1/yt-dlp", false},
      {"file:///usr/bin/yt-dlp", false},
      {"not a url", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(CheckDownloadAddress(url).has_value(), ok) << url;
}

TEST_F(UpdateManagerTest, ArchiveLeadingOutsideInstallsNothing) {
  const std::vector<std::string> bad = {"../escaped", "/tmp/corvida-absolute-entry"};
  for (const std::string& entry : bad) {
    SCOPED_TRACE(entry);
    const fs::path zip = tmp_ / "evil.zip";
    WriteZip(zip, {{"yt-dlp", VersionScript("6.6.6"), 0100755}, {entry, "boom", 0100755}});
    Component c = Serve("yt-dlp", "6.6.6", "/dl/evil.zip", ReadFile(zip));

    auto s = Run({c});

    ASSERT_FALSE(s);
    EXPECT_TRUE(IsKind(s.error(), ErrInstall()));
    const Event* err = Find(events::kError);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Message, "安装组件失败");
    EXPECT_FALSE(fs::exists(Tools() / "yt-dlp" / "6.6.6"));
    EXPECT_FALSE(fs::exists(Tools() / "yt-dlp" / "escaped"));
    EXPECT_FALSE(fs::exists(Tools() / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/corvida-absolute-entry"));
    EXPECT_TRUE(installed_.empty());
  }
}

TEST_F(UpdateManagerTest, ComponentsWithoutAddressDigestOrPlainNamesAreRefusedUpFront) {
  Component good = Serve("yt-dlp", "1.0", "/dl/yt-dlp", VersionScript("1.0"));
  struct Case {
    std::string what;
    Component c;
    const Error* kind;
  };
  std::vector<Case> cases = {
      {"no address", {"yt-dlp", "1.0", {}, good.Hash}, &ErrDownload()},
      {"no digest", {"yt-dlp", "1.0", good.URLs, ""}, &ErrComponentValidation()},
      {"version leaves the folder", {"yt-dlp", "../../x", good.URLs, good.Hash}, &ErrComponentValidation()},
      {"name with a slash", {"a/b", "1.0", good.URLs, good.Hash}, &ErrComponentValidation()},
  };
  for (const Case& tc : cases) {
    auto s = Run({good, tc.c});
    ASSERT_FALSE(s) << tc.what;
    EXPECT_TRUE(IsKind(s.error(), *tc.kind)) << tc.what << ": " << s.error().Text();
  }
  EXPECT_EQ(origin_.RequestCount("/dl/yt-dlp"), 0);
  EXPECT_TRUE(Events().empty());
}

TEST(UpdateErrorsTest, JoinedErrorsKeepBothKindAndDetail) {
  const Error detail = Error::New("write /x: No space left on device");
  const Error joined = JoinKind(ErrDownload(), detail);
  EXPECT_TRUE(IsKind(joined, ErrDownload()));
  EXPECT_FALSE(IsKind(joined, ErrNetwork()));
  EXPECT_TRUE(joined.Is(detail));
  EXPECT_EQ(joined.Text(), "download error: write /x: No space left on device");
  EXPECT_TRUE(IsKind(Error::Wrap("文件md5值不一致", ErrComponentValidation()), ErrComponentValidation()));
  EXPECT_FALSE(IsKind(Error::New("download error"), ErrDownload()));
}

TEST(UpdateAddressTest, ArchivesAndExtensions) {
  struct Case {
    std::string url;
    std::string ext;
    bool archive;
  };
  const std::vector<Case> cases = {
      {"https://h/a/ffmpeg.zip", ".zip", true},
      {"https://h/a/FFMPEG.ZIP", ".ZIP", true},
      {"https://h/a/ffmpeg.zip?sig=1", ".zip", false},
      {"https://h/a/ffmpeg?f=.zip", "", true},
      {"https://h/a/yt-dlp", "", false},
      {"https://h/a/yt-dlp.tar.gz", ".gz", false},
      {"::", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetFileExtFromURL(c.url), c.ext) << c.url;
    EXPECT_EQ(IsArchiveFile(c.url), c.archive) << c.url;
  }
}

}  // namespace
}  // namespace corvida::components
