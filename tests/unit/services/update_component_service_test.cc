#include "services/update_component_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/hash.h"
#include "corvida/build_config.h"
#include "support/eventually.h"
#include "support/fake_api_server.h"
#include "support/log_capture.h"
#include "support/origin_server.h"
#include "support/temp_dir.h"
#include "support/tool_fixture.h"
#include "support/zip_builder.h"

namespace corvida::services {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using corvida::testing::FakeApiServer;
using corvida::testing::OriginServer;
using corvida::testing::ReadFile;
using corvida::testing::RunTool;
using corvida::testing::VersionScript;
using corvida::testing::TempDir;
using corvida::testing::WriteFile;

class UpdateComponentServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sub_ = bus_->Subscribe("*", [this](std::string_view name, const json& data) {
      std::lock_guard lk(mu_);
      events_.emplace_back(std::string(name), data);
    });
    UpdateComponentConfig cfg;
    cfg.tools_dir = tmp_ / "data" / "tools";
    cfg.legacy_tools_dir = tmp_ / "config" / "tools";
    cfg.max_retries = 1;
    cfg.system_tool = [this](const Context&, std::string_view name) -> std::optional<SystemTool> {
      std::lock_guard lk(mu_);
      auto it = system_.find(std::string(name));
      if (it == system_.end()) return std::nullopt;
      return it->second;
    };
    svc_ = std::make_unique<UpdateComponentService>(config_, cfg);
    svc_->Inject(WithEmitter(Context(), bus_), Api());
  }

  std::shared_ptr<net::Client> Api() {
    net::ClientConfig c;
    c.base_api = api_.BaseURL();
    c.wrenfetch_api = api_.BaseURL();
    c.config_dir = tmp_ / "config";
    c.language = [] { return std::string("en-US"); };
    c.device_id = [] { return std::string("DEVICE"); };
    c.time_zone = [] { return std::string("UTC"); };
    c.signing_secret = build::kSigningSecret;
    return std::make_shared<net::Client>(c);
  }

  fs::path Tools() const { return tmp_ / "data" / "tools"; }

  // The component list offers yt-dlp `version` as a zip at the origin
  // (digest `hash` when given); the other tools have no Linux artifact.
  void OfferYtDlp(const std::string& version, std::string hash = "") {
    const fs::path zip = tmp_ / "yt-dlp.zip";
    testing::WriteZip(zip, {{"yt-dlp_linux", VersionScript(version), 0100755}});
    const std::string body = ReadFile(zip);
    origin_.SetFile("/yt-dlp.zip", body);
    if (hash.empty()) hash = hash::MD5Hex(body);
    json windows_only = {{"version", "7.1"}, {"windows", {{"hash", "00"}, {"urls", {"https://example.invalid/f.zip"}}}}};
    json list = {{"ffmpeg", windows_only},
                 {"ffprobe", windows_only},
                 {"deno", nullptr},
                 {"ytDlp", {{"version", version}, {"linux", {{"hash", hash}, {"urls", {origin_.URL("/yt-dlp.zip")}}}}}}};
    api_.SetResponse(std::string(FakeApiServer::kComponentsPath), 200, list.dump());
  }
  // A copy installed earlier at `version` and recorded in the preferences.
  void InstallYtDlp(const std::string& version) {
    const fs::path exe = ComponentPath(Tools(), "yt-dlp", version);
    WriteFile(exe, VersionScript(version));
    fs::permissions(exe, fs::perms(0755));
    ASSERT_TRUE(config_.UpdatePreferences(Context(), {{"app.YtDlpVersion", version}}));
  }

  // The "on:component-update" event values of `task`, in order.
  std::vector<std::string> UpdateEvents() {
    std::vector<std::string> out;
    for (const auto& [name, data] : Events()) {
      if (name == UpdateComponentService::kEvent) out.push_back(data["data"].value("event", ""));
    }
    return out;
  }
  std::vector<std::pair<std::string, json>> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  int Count(std::string_view event) {
    int n = 0;
    for (const auto& [name, data] : Events()) n += name == event;
    return n;
  }

  TempDir tmp_;
  testing::LogCapture logs_;
  storage::ConfigStorage config_{storage::LocalStorage(tmp_ / "config" / "preferences.yaml")};
  FakeApiServer api_;
  OriginServer origin_;
  std::shared_ptr<EventBus> bus_ = std::make_shared<EventBus>();
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> events_;  // guarded by mu_
  std::map<std::string, SystemTool> system_ = {{"ffmpeg", {"/usr/bin/ffmpeg", "5.1.6"}},
                                               {"ffprobe", {"/usr/bin/ffprobe", "5.1.6"}}};  // guarded by mu_
  Subscription sub_;
  std::unique_ptr<UpdateComponentService> svc_;
};

TEST_F(UpdateComponentServiceTest, FirstStartWithoutYtDlpAnywhereInstallsItAsForcedUpdate) {
  OfferYtDlp("2025.06.30");

  ASSERT_TRUE(svc_->Check(Context(), "T1"));

  EXPECT_EQ(UpdateEvents(), (std::vector<std::string>{"downloadDialog", "installingDialog", "success"}));
  for (const auto& [name, data] : Events()) {
    if (name != UpdateComponentService::kEvent) continue;
    const std::string ev = data["data"]["event"];
    EXPECT_EQ(data["data"].value("dialogUnclosable", false), ev != "success") << ev;
    EXPECT_EQ(data["taskID"], "T1");
  }
  std::vector<int64_t> done;
  for (const auto& [name, data] : Events()) {
    if (name != UpdateComponentService::kProgressEvent) continue;
    EXPECT_EQ(data["data"]["total"], 100);
    done.push_back(data["data"]["done"]);
  }
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back(), 100);
  EXPECT_EQ(config_.GetPreferences().App.YtDlpVersion, "2025.06.30");
  EXPECT_GE(Count("app:update:config"), 1);
  const fs::path exe = Tools() / "yt-dlp" / "2025.06.30" / "yt-dlp";
  EXPECT_EQ(RunTool(exe), "2025.06.30\n");
  // Tools whose list entry has no Linux artifact were not touched.
  EXPECT_FALSE(fs::exists(Tools() / "ffmpeg"));
}

TEST_F(UpdateComponentServiceTest, WrongDigestInstallsNothingAndTheOldToolStays) {
  InstallYtDlp("2024.01.01");
  OfferYtDlp("2025.06.30", hash::MD5Hex("not the archive"));

  auto s = svc_->Check(Context(), "T2");

  ASSERT_FALSE(s);
  EXPECT_EQ(UpdateEvents(), (std::vector<std::string>{"updating", "failed"}));
  const json failed = Events().back().second;
  EXPECT_EQ(json::parse(failed["error"].get<std::string>())["clientCode"], "corruptedFileError");
  EXPECT_EQ(config_.GetPreferences().App.YtDlpVersion, "2024.01.01");
  EXPECT_FALSE(fs::exists(Tools() / "yt-dlp" / "2025.06.30"));
  const fs::path pending = Tools() / ".corvida" / "component-update" / "download-completed" / "yt-dlp" / "2025.06.30";
  EXPECT_TRUE(!fs::exists(pending) || fs::is_empty(pending));
  EXPECT_EQ(RunTool(ComponentPath(Tools(), "yt-dlp", "2024.01.01")), "2024.01.01\n");
  EXPECT_NE(logs_.Find("文件md5值不一致"), nullptr);
}

TEST_F(UpdateComponentServiceTest, NewerVersionIsInstalledSilentlyBesideTheOldOne) {
  InstallYtDlp("2024.01.01");
  OfferYtDlp("2024.01.10");  // numerically later piece by piece: "10" > "01"

  ASSERT_TRUE(svc_->Check(Context(), "T3"));

  EXPECT_EQ(UpdateEvents(), (std::vector<std::string>{"updating", "success"}));
  EXPECT_EQ(Count(UpdateComponentService::kProgressEvent), 0);
  EXPECT_EQ(config_.GetPreferences().App.YtDlpVersion, "2024.01.10");
  EXPECT_EQ(RunTool(ComponentPath(Tools(), "yt-dlp", "2024.01.10")), "2024.01.10\n");
  EXPECT_EQ(RunTool(ComponentPath(Tools(), "yt-dlp", "2024.01.01")), "2024.01.01\n");

  // Up to date now: a second check does nothing.
  const size_t before = Events().size();
  ASSERT_TRUE(svc_->Check(Context(), "T4"));
  EXPECT_EQ(Events().size(), before);
}

TEST_F(UpdateComponentServiceTest, SystemCopyCountsAsPresentAndIsReplacedWhenOlder) {
  struct Case {
    std::string system_version;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"2025.06.30", {}},                       // as new as the list
      {"", {}},                                 // version unknown: the user's choice
      {"2023.03.04", {"updating", "success"}},  // Debian's: replaced by an installed copy
  };
  OfferYtDlp("2025.06.30");
  for (const Case& c : cases) {
    {
      std::lock_guard lk(mu_);
      system_["yt-dlp"] = {"/usr/bin/yt-dlp", c.system_version};
      events_.clear();
    }
    ASSERT_TRUE(svc_->Check(Context(), "T")) << c.system_version;
    EXPECT_EQ(UpdateEvents(), c.events) << c.system_version;
  }
  EXPECT_EQ(config_.GetPreferences().App.YtDlpVersion, "2025.06.30");
  EXPECT_EQ(*svc_->InstalledPath("yt-dlp", "2025.06.30"), ComponentPath(Tools(), "yt-dlp", "2025.06.30"));
  const json tools = svc_->GetComponents(Context());
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0], (json{{"name", "ffmpeg"}, {"version", "5.1.6"}, {"source", "system"}}));
  EXPECT_EQ(tools[2], (json{{"name", "yt-dlp"}, {"version", "2025.06.30"}, {"source", "corvida"}}));
  EXPECT_EQ(tools[3], (json{{"name", "deno"}, {"version", ""}, {"source", "missing"}}));
}

TEST_F(UpdateComponentServiceTest, SecondCheckDuringARunningOneEndsAtOnce) {
  OfferYtDlp("2025.06.30");
  // Holds the first check inside its download until the test lets it go.
  origin_.SetFault("/yt-dlp.zip", {.stall = std::chrono::seconds(2), .method = "GET"});

  const std::string first = svc_->CheckComponentUpdate();
  ASSERT_TRUE(testing::Eventually([&] { return origin_.RequestCount("/yt-dlp.zip") > 0; }));
  ASSERT_TRUE(svc_->Check(Context(), "SECOND"));
  for (const auto& [name, data] : Events()) EXPECT_NE(data.value("taskID", ""), "SECOND");

  ASSERT_TRUE(testing::Eventually([&] { return UpdateEvents().size() == 3; }, std::chrono::seconds(30)));
  EXPECT_EQ(UpdateEvents().back(), "success");
  // The flag is freed once the first check has returned: a new check then
  // runs (and finds nothing to do).
  auto list_requests = [&] {
    int n = 0;
    for (const auto& r : api_.Requests()) n += r.target.starts_with(FakeApiServer::kComponentsPath);
    return n;
  };
  const int before = list_requests();
  EXPECT_TRUE(testing::Eventually([&] {
    EXPECT_TRUE(svc_->Check(Context(), "THIRD"));
    return list_requests() > before;
  }));
  EXPECT_EQ(UpdateEvents().size(), 3u);
  EXPECT_FALSE(first.empty());
}

TEST_F(UpdateComponentServiceTest, LegacyFileInTheToolsFolderIsMovedAside) {
  WriteFile(Tools() / "yt-dlp", "old single-file layout");
  OfferYtDlp("2025.06.30");

  ASSERT_TRUE(svc_->Check(Context(), "T5"));

  bool moved = false;
  for (const auto& e : fs::directory_iterator(Tools())) {
    const std::string n = e.path().filename().string();
    if (std::regex_match(n, std::regex(R"(yt-dlp\.legacy\.\d{14})"))) {
      moved = true;
      EXPECT_EQ(ReadFile(e.path()), "old single-file layout");
    }
  }
  EXPECT_TRUE(moved);
  EXPECT_EQ(RunTool(ComponentPath(Tools(), "yt-dlp", "2025.06.30")), "2025.06.30\n");
}

TEST_F(UpdateComponentServiceTest, OutdatedExtractorChecksOnceAndSaysWhatHappened) {
  InstallYtDlp("2024.01.01");
  OfferYtDlp("2024.01.10");

  const std::string note = svc_->CheckForOutdatedExtractor(Context());

  EXPECT_NE(note.find("updated to 2024.01.10"), std::string::npos) << note;
  EXPECT_EQ(config_.GetPreferences().App.YtDlpVersion, "2024.01.10");
  EXPECT_EQ(UpdateEvents(), (std::vector<std::string>{"updating", "success"}));
  // A burst of failures does not start a check each.
  const size_t requests = api_.Requests().size();
  EXPECT_EQ(svc_->CheckForOutdatedExtractor(Context()), "");
  EXPECT_EQ(api_.Requests().size(), requests);
}

TEST(ComponentUpdateHelpersTest, ToolVersionsAndClientCodes) {
  const std::vector<std::pair<std::string, std::string>> versions = {
      {"ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000-2024 the FFmpeg developers\nbuilt with gcc", "5.1.6"},
      {"ffprobe version n7.1 Copyright (c) 2007-2024", "7.1"},
      {"2023.03.04\n", "2023.03.04"},
      {"deno 2.1.4 (stable, release, x86_64-unknown-linux-gnu)\nv8 13.0", "2.1.4"},
      {"no digits here", ""},
      {"", ""},
  };
  for (const auto& [out, want] : versions) EXPECT_EQ(ParseToolVersion(out), want) << out;

  using components::JoinKind;
  EXPECT_EQ(ComponentUpdateClientCode(JoinKind(components::ErrDownload(), Error::New("write x: No space left on device"))),
            "diskFullError");
  EXPECT_EQ(ComponentUpdateClientCode(JoinKind(components::ErrInstall(), Error::New("mkdir x: Permission denied"))),
            "diskPermissionError");
  EXPECT_EQ(ComponentUpdateClientCode(JoinKind(components::ErrNetwork(), Error::New("reset"))), "networkError");
  EXPECT_EQ(ComponentUpdateClientCode(JoinKind(components::ErrDownload(), Error::New("500"))), "downloadError");
  EXPECT_EQ(ComponentUpdateClientCode(Error::Wrap("文件md5值不一致", components::ErrComponentValidation())),
            "corruptedFileError");
  EXPECT_EQ(ComponentUpdateClientCode(Error::New("other")), "installComponentError");
}

TEST(ComponentUpdateHelpersTest, SystemToolsReportTheirVersions) {
  for (const char* name : {"ffmpeg", "ffprobe", "yt-dlp"}) {
    if (!platform::LookPath(name)) continue;
    auto t = FindSystemTool(Context(), name);
    ASSERT_TRUE(t.has_value()) << name;
    EXPECT_FALSE(t->Version.empty()) << name;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(t->Version[0]))) << name << " " << t->Version;
  }
  EXPECT_FALSE(FindSystemTool(Context(), "corvida-no-such-tool").has_value());
}

}  // namespace
}  // namespace corvida::services
