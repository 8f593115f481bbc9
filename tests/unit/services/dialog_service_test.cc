#include "services/dialog_service.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "support/temp_dir.h"

namespace corvida::services {
namespace {

using corvida::testing::TempDir;
using nlohmann::json;

constexpr const char* kVideoPattern =
    "*.mp4;*.mkv;*.mov;*.webm;*.avi;*.flv;*.ts;*.mpg;*.mpeg;*.wmv;*.ogv;*.3gp;*.swf;*.vob;*.3g2";
constexpr const char* kAudioPattern =
    "*.mp3;*.aac;*.m4a;*.wav;*.flac;*.opus;*.ogg;*.oga;*.aif;*.aiff;*.wma;*.alac;*.m4r;*.mp2;*.amr;*.mmf";
constexpr const char* kImagePattern =
    "*.jpeg;*.jpg;*.png;*.bmp;*.tiff;*.webp;*.gif;*.tga;*.avif;*.exr;*.ico;*.heic;*.heics;*.heif;*.heifs;*.hif";
constexpr const char* kSubtitlePattern = "*.srt;*.ass;*.vtt";

// Records every dialog; a dialog can be held open until the test releases it.
class FakeShell : public shell::Shell {
 public:
  void SetTitle(const std::string&) override {}
  shell::Size GetSize() override { return {}; }
  void SetSize(shell::Size) override {}
  shell::Position GetPosition() override { return {}; }
  void SetPosition(shell::Position) override {}
  void Center() override {}
  void Show() override {}
  void Hide() override {}
  void Minimise() override {}
  void Unminimise() override {}
  bool IsMinimised() override { return false; }
  void SetAlwaysOnTop(bool) override {}
  Result<std::vector<shell::Screen>> Screens() override { return std::vector<shell::Screen>{}; }
  void Quit() override {}
  std::string ClipboardText() override { return {}; }

  Result<std::string> OpenDirectoryDialog(const shell::DialogOptions& o) override { return Show("dir", o); }
  Result<std::string> OpenFileDialog(const shell::DialogOptions& o) override { return Show("file", o); }
  Result<std::vector<std::string>> OpenMultipleFilesDialog(const shell::DialogOptions& o) override {
    auto r = Show("files", o);
    if (!r) return Fail(r.error());
    return std::vector<std::string>{*r, *r + "2"};
  }
  Result<std::string> SaveFileDialog(const shell::DialogOptions& o) override { return Show("save", o); }
  Result<std::string> MessageDialog(const shell::MessageOptions& o) override {
    std::lock_guard lk(mu_);
    messages.push_back(o);
    return std::string("OK");
  }

  /// Makes the next dialogs wait in Show until Release.
  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void WaitUntilShowing() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return showing_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  std::vector<std::pair<std::string, shell::DialogOptions>> Shown() {
    std::lock_guard lk(mu_);
    return shown_;
  }

  std::string answer = "/chosen";
  Error fail;
  std::vector<shell::MessageOptions> messages;

 private:
  Result<std::string> Show(const std::string& kind, const shell::DialogOptions& o) {
    std::unique_lock lk(mu_);
    shown_.emplace_back(kind, o);
    showing_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !hold_; });
    showing_ = false;
    if (fail) return Fail(fail);
    return answer;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool showing_ = false;
  std::vector<std::pair<std::string, shell::DialogOptions>> shown_;
};

TEST(DialogFilters, PatternsInRequestOrder) {
  struct Case {
    std::vector<std::string> types;
    std::string language, name, pattern;
  } cases[] = {
      {{"video", "subtitle"}, "en", "File", std::string(kVideoPattern) + ";" + kSubtitlePattern},
      {{"subtitle", "video"}, "zh-CN", "文件", std::string(kSubtitlePattern) + ";" + kVideoPattern},
      {{"audio"}, "zh", "文件", kAudioPattern},
      {{"image", "bogus"}, "", "File", kImagePattern},
      {{"audio", "audio"}, "ja", "File", std::string(kAudioPattern) + ";" + kAudioPattern},
      {{"bogus"}, "en", "", ""},
      {{}, "en", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.types).dump() + " " + c.language);
    auto f = DialogFilters(c.types, c.language);
    if (c.pattern.empty()) {
      EXPECT_TRUE(f.empty());
      continue;
    }
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].display_name, c.name);
    EXPECT_EQ(f[0].pattern, c.pattern);
  }
}

TEST(DialogFilters, VideoAndSubtitleHoldEighteenExtensions) {
  auto f = DialogFilters({"video", "subtitle"}, "en");
  ASSERT_EQ(f.size(), 1u);
  std::vector<std::string> parts;
  for (size_t at = 0, semi; at <= f[0].pattern.size(); at = semi + 1) {
    semi = f[0].pattern.find(';', at);
    if (semi == std::string::npos) semi = f[0].pattern.size();
    parts.push_back(f[0].pattern.substr(at, semi - at));
  }
  ASSERT_EQ(parts.size(), 18u);
  EXPECT_EQ(parts[0], "*.mp4");
  EXPECT_EQ(parts[14], "*.3g2");
  EXPECT_EQ(std::vector<std::string>(parts.begin() + 15, parts.end()),
            (std::vector<std::string>{"*.srt", "*.ass", "*.vtt"}));
}

TEST(DialogService, OptionsPassedToTheShell) {
  TempDir tmp;
  FakeShell sh;
  std::string language = "zh-TW";
  DialogService svc(sh, [&] { return language; });
  const std::string home = platform::HomeDir().string();
  const std::string dir = tmp.path().string();

  EXPECT_EQ(svc.PickDirectory("Pick", dir).value(), "/chosen");
  EXPECT_EQ(svc.PickFile("File", (tmp / "missing").string(), {"video", "subtitle"}).value(), "/chosen");
  language = "en-US";
  EXPECT_EQ(svc.PickMultipleFiles("Files", "", {"image"}).value(), (std::vector<std::string>{"/chosen", "/chosen2"}));
  EXPECT_EQ(svc.SaveFile("Save", dir, "out.mp4").value(), "/chosen");

  auto shown = sh.Shown();
  ASSERT_EQ(shown.size(), 4u);
  struct Expect {
    std::string kind, title, directory, filename, filter_name, pattern;
  } want[] = {
      {"dir", "Pick", dir, "", "", ""},
      {"file", "File", home, "", "文件", std::string(kVideoPattern) + ";" + kSubtitlePattern},
      {"files", "Files", home, "", "File", kImagePattern},
      {"save", "Save", dir, "out.mp4", "", ""},
  };
  for (size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(want[i].kind);
    const auto& [kind, o] = shown[i];
    EXPECT_EQ(kind, want[i].kind);
    EXPECT_EQ(o.title, want[i].title);
    EXPECT_EQ(o.default_directory, want[i].directory);
    EXPECT_EQ(o.default_filename, want[i].filename);
    if (want[i].pattern.empty()) {
      EXPECT_TRUE(o.filters.empty());
    } else {
      ASSERT_EQ(o.filters.size(), 1u);
      EXPECT_EQ(o.filters[0].display_name, want[i].filter_name);
      EXPECT_EQ(o.filters[0].pattern, want[i].pattern);
    }
  }
}

TEST(DialogService, CancelAndShellErrorsPassThrough) {
  FakeShell sh;
  DialogService svc(sh, [] { return std::string("en"); });
  sh.answer = "";
  EXPECT_EQ(svc.PickDirectory("t", "").value(), "");
  sh.fail = Error::New("no display");
  auto r = svc.PickFile("t", "", {"video"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no display");
  sh.fail = Error();
  EXPECT_EQ(svc.SaveFile("t", "", "x").value(), "");  // the failure released the lock
}

TEST(DialogService, OnlyOneDialogAtATime) {
  FakeShell sh;
  DialogService svc(sh, [] { return std::string("en"); });
  sh.Hold();
  Result<std::string> first;
  std::thread t([&] { first = svc.PickDirectory("first", ""); });
  sh.WaitUntilShowing();

  // Every picker answers empty at once while the first dialog shows.
  EXPECT_EQ(svc.PickDirectory("second", "").value(), "");
  EXPECT_EQ(svc.PickFile("second", "", {"video"}).value(), "");
  EXPECT_TRUE(svc.PickMultipleFiles("second", "", {}).value().empty());
  EXPECT_EQ(svc.SaveFile("second", "", "x").value(), "");
  // A message box is not held back.
  EXPECT_EQ(svc.ShowMessage("m", "text", "info").value(), "OK");
  EXPECT_EQ(sh.Shown().size(), 1u);

  sh.Release();
  t.join();
  EXPECT_EQ(first.value(), "/chosen");
  EXPECT_EQ(svc.PickDirectory("third", "").value(), "/chosen");
  EXPECT_EQ(sh.Shown().size(), 2u);
}

TEST(DialogService, MessageTypes) {
  FakeShell sh;
  DialogService svc(sh, [] { return std::string("en"); });
  struct Case {
    std::string given, shown;
  } cases[] = {{"info", "info"},     {"error", "error"}, {"warning", "warning"}, {"question", "question"},
               {"fatal", "info"},    {"", "info"},       {"Error", "info"}};
  for (const auto& c : cases) {
    EXPECT_EQ(svc.ShowMessage("Title", "Body", c.given).value(), "OK");
    ASSERT_FALSE(sh.messages.empty());
    EXPECT_EQ(sh.messages.back().type, c.shown) << c.given;
    EXPECT_EQ(sh.messages.back().title, "Title");
    EXPECT_EQ(sh.messages.back().message, "Body");
  }
}

TEST(DialogService, BoundMethods) {
  FakeShell sh;
  DialogService svc(sh, [] { return std::string("en"); });
  shell::Bindings b;
  svc.Register(b);
  const auto ctx = Context::Background();
  EXPECT_EQ(b.Call(ctx, "DialogService.PickDirectory", {"t", ""}).value(), "/chosen");
  EXPECT_EQ(b.Call(ctx, "DialogService.PickFile", {"t", "", {"subtitle"}}).value(), "/chosen");
  EXPECT_EQ(b.Call(ctx, "DialogService.PickMultipleFiles", {"t", "", {"audio"}}).value(), json({"/chosen", "/chosen2"}));
  EXPECT_EQ(b.Call(ctx, "DialogService.SaveFile", {"t", "", "name.mp4"}).value(), "/chosen");
  EXPECT_EQ(b.Call(ctx, "DialogService.ShowMessage", {"t", "m", "fatal"}).value(), "OK");
  EXPECT_EQ(sh.messages.back().type, "info");
  auto shown = sh.Shown();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[1].second.filters.at(0).pattern, kSubtitlePattern);
  EXPECT_EQ(shown[3].second.default_filename, "name.mp4");
}

}  // namespace
}  // namespace corvida::services
