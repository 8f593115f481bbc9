#include "services/app_update_service.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/events.h"
#include "core/hash.h"
#include "corvida/build_config.h"
#include "support/eventually.h"
#include "support/fake_api_server.h"
#include "support/log_capture.h"
#include "support/origin_server.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace corvida::services {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using corvida::testing::FakeApiServer;
using corvida::testing::OriginServer;
using corvida::testing::ReadFile;
using corvida::testing::TempDir;
using corvida::testing::WriteFile;

// Enough of a Debian package for the magic check.
std::string DebBytes(const std::string& tag) {
  return std::string("!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n") + tag +
         std::string(300000, 'x');
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Nothing listens here: connecting is refused.
constexpr const char* kRefused = "http://127.0.0.1:1/Corvida.deb";

class AppUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sub_ = bus_->Subscribe("*", [this](std::string_view name, const json& data) {
      std::lock_guard lk(mu_);
      events_.emplace_back(std::string(name), data);
    });
    // The installer records its arguments and answers with the status in a file.
    WriteFile(installer_, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (tmp_ / "installed").string() +
                              "'\nexit $(cat '" + (tmp_ / "status").string() + "' 2>/dev/null || echo 0)\n");
    fs::permissions(installer_, fs::perms(0755));
    fs::create_directories(Temp());
    UpdateComponentConfig ccfg;
    ccfg.tools_dir = tmp_ / "tools";
    components_ = std::make_unique<UpdateComponentService>(config_, ccfg);
    svc_ = std::make_unique<UpdateService>(*components_, config_, Config());
    svc_->Inject(WithEmitter(Context(), bus_), Api(), &page_);
  }

  AppUpdateConfig Config() {
    AppUpdateConfig c;
    c.temp_dir = [this]() -> Result<fs::path> { return Temp(); };
    c.installer_command = {installer_.string(), "--yes"};
    c.open_file = [this](const std::string& p) -> Status {
      std::lock_guard lk(mu_);
      opened_.push_back(p);
      return {};
    };
    c.exit = [this](int status) {
      std::lock_guard lk(mu_);
      exits_.push_back(status);
    };
    c.component_check = [this] {
      std::lock_guard lk(mu_);
      ++component_checks_;
    };
    c.progress_options.interval_time = std::chrono::milliseconds(20);
    return c;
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

  fs::path Temp() const { return tmp_ / "temp"; }
  fs::path Installer(const std::string& version) const { return Temp() / ("Corvida_" + version + "_amd64.deb"); }

  // Running `current`; the configuration offers `latest` (forced from
  // `forced`) at `urls`, with `digests` under "downloadDigests"."linux".
  void Offer(const std::string& current, const std::string& latest, const std::string& forced,
             std::vector<std::string> urls, json digests = nullptr) {
    ASSERT_TRUE(config_.UpdatePreferences(Context(), {{"app.appVersion", current}}));
    json conf = FakeApiServer::SampleDesktopConfig();
    conf["latestVersion"] = latest;
    conf["forcedUpgradeVersion"] = forced;
    conf["downloadUrls"]["linux"] = urls;
    if (!digests.is_null()) conf["downloadDigests"] = {{"linux", digests}};
    api_.SetResponse(std::string(FakeApiServer::kConfigPath), 200, conf.dump());
  }

  // The "on:app-update" payloads, in order.
  std::vector<json> Updates() {
    std::vector<json> out;
    std::lock_guard lk(mu_);
    for (const auto& [name, data] : events_) {
      if (name == UpdateService::kEvent) out.push_back(data);
    }
    return out;
  }
  std::vector<std::string> UpdateEvents() {
    std::vector<std::string> out;
    for (const json& u : Updates()) out.push_back(u["data"].value("event", ""));
    return out;
  }
  std::vector<json> Progress() {
    std::vector<json> out;
    std::lock_guard lk(mu_);
    for (const auto& [name, data] : events_) {
      if (name == UpdateService::kProgressEvent) out.push_back(data);
    }
    return out;
  }
  // The installer's arguments, one per line; empty when it never ran.
  std::string InstalledArgs() const { return fs::exists(tmp_ / "installed") ? ReadFile(tmp_ / "installed") : ""; }
  std::vector<int> Exits() {
    std::lock_guard lk(mu_);
    return exits_;
  }
  int ComponentChecks() {
    std::lock_guard lk(mu_);
    return component_checks_;
  }

  TempDir tmp_;
  testing::LogCapture logs_;
  const fs::path installer_ = tmp_ / "fake-installer";
  storage::ConfigStorage config_{storage::LocalStorage(tmp_ / "config" / "preferences.yaml")};
  FakeApiServer api_;
  OriginServer origin_;
  shell::PageSignal page_;
  std::shared_ptr<EventBus> bus_ = std::make_shared<EventBus>();
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> events_;  // guarded by mu_
  std::vector<std::string> opened_;                   // guarded by mu_
  std::vector<int> exits_;                            // guarded by mu_
  int component_checks_ = 0;                          // guarded by mu_
  Subscription sub_;
  std::unique_ptr<UpdateComponentService> components_;
  std::unique_ptr<UpdateService> svc_;
};

TEST_F(AppUpdateTest, NewerLatestButNotForcedPreparesThePackageAndOffersTheInstallButton) {
  const std::string deb = DebBytes("2.0.10");
  origin_.SetFile("/c.deb", deb);
  Offer("2.0.9", "2.0.10", "1.0.0", {origin_.URL("/c.deb")}, {{"hash", hash::MD5Hex(deb)}, {"sha256", Sha256Hex(deb)}});

  ASSERT_TRUE(svc_->Check(Context(), "T1"));

  const std::vector<json> updates = Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["data"], (json{{"event", "installButton"}, {"optionalData", Installer("2.0.10").string()}}));
  EXPECT_FALSE(updates[0].value("done", false));
  EXPECT_EQ(ReadFile(Installer("2.0.10")), deb);
  EXPECT_EQ(ComponentChecks(), 1);
  EXPECT_TRUE(Progress().empty());
  EXPECT_EQ(InstalledArgs(), "");  // the user decides when
  EXPECT_TRUE(Exits().empty());

  // The page's button installs the prepared package.
  ASSERT_TRUE(svc_->InstallSoftware(updates[0]["data"]["optionalData"]));
  EXPECT_EQ(InstalledArgs(), "--yes\n" + Installer("2.0.10").string() + "\n");
  EXPECT_TRUE(Exits().empty());
}

TEST_F(AppUpdateTest, ForcedVersionDownloadsWithProgressInstallsAndExits) {
  const std::string deb = DebBytes("2.0.0");
  origin_.SetFile("/c.deb", deb);
  Offer("1.9.0", "2.0.0", "2.0.0", {origin_.URL("/c.deb")});

  ASSERT_TRUE(svc_->Check(Context(), "T2"));

  const std::vector<json> updates = Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], (json{{"taskID", "T2"}, {"data", {{"dialogNoClosed", true}, {"event", "progressDialog"}}}}));
  const std::vector<json> progress = Progress();
  ASSERT_FALSE(progress.empty());
  for (const json& p : progress) {
    EXPECT_EQ(p["taskID"], "T2");
    EXPECT_EQ(p["data"]["total"], deb.size());
  }
  EXPECT_EQ(progress.back()["data"]["done"], deb.size());
  EXPECT_EQ(InstalledArgs(), "--yes\n" + Installer("2.0.0").string() + "\n");
  EXPECT_EQ(Exits(), std::vector<int>{0});
  EXPECT_EQ(ComponentChecks(), 0);
  EXPECT_EQ(fs::status(Installer("2.0.0")).permissions() & fs::perms::others_write, fs::perms::none);
}

TEST_F(AppUpdateTest, ForcedVersionAlreadyDownloadedOnlyAsksToInstall) {
  WriteFile(Installer("2.0.0"), DebBytes("kept"));
  origin_.SetFile("/c.deb", DebBytes("2.0.0"));
  Offer("1.9.0", "2.0.0", "2.0.0", {origin_.URL("/c.deb")});

  ASSERT_TRUE(svc_->Check(Context(), "T3"));

  const std::vector<json> updates = Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], (json{{"taskID", ""},
                              {"done", true},
                              {"data", {{"dialogNoClosed", true}, {"event", "installDialog"},
                                        {"optionalData", Installer("2.0.0").string()}}}}));
  EXPECT_EQ(origin_.RequestCount("/c.deb"), 0);
  EXPECT_EQ(InstalledArgs(), "");
  EXPECT_TRUE(Exits().empty());

  // A leftover that is not a package is fetched again.
  WriteFile(Installer("2.0.0"), "<html>captive portal</html>");
  ASSERT_TRUE(svc_->Check(Context(), "T4"));
  EXPECT_EQ(UpdateEvents().back(), "progressDialog");
  EXPECT_EQ(ReadFile(Installer("2.0.0")), DebBytes("2.0.0"));
  EXPECT_EQ(Exits(), std::vector<int>{0});
}

TEST_F(AppUpdateTest, ConnectionFailureMovesOnAndOtherFailuresStop) {
  struct Case {
    std::string name;
    std::string first;  // the first address
    bool installed;     // the second address was used
  };
  origin_.SetFile("/c.deb", DebBytes("2.0.0"));
  origin_.SetFault("/missing.deb", {.status = 404});
  const std::vector<Case> cases = {
      {"refused", kRefused, true},
      {"404", origin_.URL("/missing.deb"), false},
      {"plain http elsewhere", "http://example.invalid/c.deb", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Temp());
    fs::remove(tmp_ / "installed");
    {
      std::lock_guard lk(mu_);
      events_.clear();
      exits_.clear();
    }
    Offer("1.9.0", "2.0.0", "2.0.0", {c.first, origin_.URL("/c.deb")});

    auto s = svc_->Check(Context(), "T");

    EXPECT_EQ(s.has_value(), c.installed) << (s ? "" : s.error().Text());
    EXPECT_EQ(fs::exists(Installer("2.0.0")), c.installed);
    EXPECT_EQ(InstalledArgs().empty(), !c.installed);
    EXPECT_EQ(Exits().size(), c.installed ? 1u : 0u);
    if (!c.installed) {
      EXPECT_EQ(UpdateEvents(), (std::vector<std::string>{"progressDialog", "jumpWebDialog"}));
      const json last = Updates().back();
      EXPECT_EQ(last["taskID"], "T");
      EXPECT_EQ(last["done"], true);
      EXPECT_EQ(last["data"]["dialogNoClosed"], true);
      EXPECT_EQ(last["data"]["optionalData"], FakeApiServer::SampleDesktopConfig()["customerService"]);
    }
  }
  EXPECT_EQ(ComponentChecks(), 0);
}

TEST_F(AppUpdateTest, BadPackageNeverReachesTheInstaller) {
  struct Case {
    std::string name;
    std::string body;
    json digests;
    bool forced;
  };
  const std::string deb = DebBytes("2.0.0");
  const std::vector<Case> cases = {
      {"md5 mismatch", deb, {{"hash", hash::MD5Hex("other")}}, true},
      {"sha256 mismatch", deb, {{"hash", hash::MD5Hex(deb)}, {"sha256", Sha256Hex("other")}}, true},
      {"not a package", "#!/bin/sh\nrm -rf ~\n" + std::string(1000, ' '), nullptr, true},
      {"optional, not a package", "<html></html>", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu_);
      events_.clear();
    }
    origin_.SetFile("/c.deb", c.body);
    Offer(c.forced ? "1.9.0" : "1.99.0", "2.0.0", c.forced ? "2.0.0" : "1.0.0", {origin_.URL("/c.deb")}, c.digests);

    EXPECT_FALSE(svc_->Check(Context(), "T"));

    const std::string end = c.forced ? "jumpWebDialog" : "jumpWebButton";
    EXPECT_EQ(UpdateEvents().back(), end);
    EXPECT_FALSE(fs::exists(Installer("2.0.0")));
  }
  EXPECT_EQ(InstalledArgs(), "");
  EXPECT_TRUE(Exits().empty());
  EXPECT_EQ(Updates().back()["data"], (json{{"event", "jumpWebButton"}}));
}

TEST_F(AppUpdateTest, ZipHoldingThePackageIsReplacedByIt) {
  const std::string deb = DebBytes("2.0.0");
  const fs::path zip = tmp_ / "c.zip";
  testing::WriteZip(zip, {{"corvida_2.0.0_amd64.deb", deb, 0100644}, {"README", "second file", 0100644}});
  origin_.SetFile("/c.zip", ReadFile(zip));
  Offer("1.9.0", "2.0.0", "2.0.0", {origin_.URL("/c.zip")}, {{"hash", hash::MD5Hex(ReadFile(zip))}});

  ASSERT_TRUE(svc_->Check(Context(), "T5"));

  EXPECT_EQ(ReadFile(Installer("2.0.0")), deb);
  EXPECT_EQ(InstalledArgs(), "--yes\n" + Installer("2.0.0").string() + "\n");
  EXPECT_EQ(Exits(), std::vector<int>{0});
  // Only the package is left in the temporary folder.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(Temp())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"Corvida_2.0.0_amd64.deb"});
}

TEST_F(AppUpdateTest, NothingNewOrNoConfigurationRunsTheComponentCheckOnly) {
  Offer("2.0.10", "2.0.10", "1.0.0", {kRefused});
  ASSERT_TRUE(svc_->Check(Context(), "T"));
  api_.SetResponse(std::string(FakeApiServer::kConfigPath), 500, "{}");
  ASSERT_TRUE(svc_->Check(Context(), "T"));

  EXPECT_EQ(ComponentChecks(), 2);
  EXPECT_TRUE(Updates().empty());
}

TEST_F(AppUpdateTest, SecondCheckDuringARunningOneEndsAtOnce) {
  origin_.SetFile("/c.deb", DebBytes("2.0.0"));
  // Holds the first check inside its download until the test lets it go.
  origin_.SetFault("/c.deb", {.stall = std::chrono::seconds(2), .method = "GET"});
  Offer("1.9.0", "2.0.0", "2.0.0", {origin_.URL("/c.deb")});

  std::jthread first([&] { EXPECT_TRUE(svc_->Check(Context(), "FIRST")); });
  ASSERT_TRUE(testing::Eventually([&] { return UpdateEvents() == std::vector<std::string>{"progressDialog"}; }));
  ASSERT_TRUE(svc_->Check(Context(), "SECOND"));
  EXPECT_EQ(UpdateEvents(), std::vector<std::string>{"progressDialog"});
  first.join();

  EXPECT_EQ(Exits(), std::vector<int>{0});
  for (const json& u : Updates()) EXPECT_NE(u["taskID"], "SECOND");
  EXPECT_EQ(ComponentChecks(), 0);
}

TEST_F(AppUpdateTest, CheckUpdateSignalsThePageAndRunsInTheBackground) {
  origin_.SetFile("/c.deb", DebBytes("2.0.10"));
  Offer("2.0.9", "2.0.10", "1.0.0", {origin_.URL("/c.deb")});

  svc_->CheckUpdate();

  EXPECT_TRUE(page_.Started());
  ASSERT_TRUE(testing::Eventually([&] { return UpdateEvents() == std::vector<std::string>{"installButton"}; }));
}

TEST_F(AppUpdateTest, InstallSoftwareRefusesWhatItCannotInstallAndReportsTheInstallersVerdict) {
  auto empty = svc_->InstallSoftware("");
  ASSERT_FALSE(empty);
  ASSERT_NE(empty.error().FindJS(), nullptr);
  EXPECT_EQ(empty.error().FindJS()->ClientCode, "invalidParameterError");
  EXPECT_EQ(empty.error().FindJS()->Detail, "filePath");

  const fs::path script = tmp_ / "evil.deb";
  WriteFile(script, "#!/bin/sh\n");
  EXPECT_FALSE(svc_->InstallSoftware(script.string()));

  const fs::path deb = tmp_ / "ok.deb";
  WriteFile(deb, DebBytes("x"));
  WriteFile(tmp_ / "status", "100");
  auto failed = svc_->InstallSoftware(deb.string());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("启动安装程序失败"), std::string::npos) << failed.error().Text();
  EXPECT_NE(failed.error().Text().find("100"), std::string::npos) << failed.error().Text();
  EXPECT_EQ(InstalledArgs(), "--yes\n" + deb.string() + "\n");

  // Without the installer program the desktop's package installer opens it.
  AppUpdateConfig cfg = Config();
  cfg.installer_command = {"corvida-no-such-installer"};
  UpdateService other(*components_, config_, cfg);
  ASSERT_TRUE(other.InstallSoftware(deb.string()));
  std::lock_guard lk(mu_);
  EXPECT_EQ(opened_, std::vector<std::string>{deb.string()});
}

TEST(AppUpdateHelpersTest, VersionsAndAddresses) {
  const std::vector<std::tuple<std::string, std::string, int>> versions = {
      {"2.0.9", "2.0.10", -1}, {"1.9.0", "2.0.0", -1}, {"2.0", "2.0.0", 0},
      {"2.0.x", "2.0.0", 0},   {"10.0", "9.9.9", 1},   {"", "0.0.1", -1},
  };
  for (const auto& [a, b, want] : versions) {
    const int got = CompareAppVersion(a, b);
    EXPECT_EQ((got > 0) - (got < 0), want) << a << " vs " << b;
  }
  const std::vector<std::pair<std::string, bool>> urls = {
      {"https://dl.example.com/c.deb", true}, {"http://127.0.0.1:8080/c.deb", true},
      {"http://[::1]:8080/c.deb", true},      {"http://dl.example.com/c.deb", false},
      {"http://10.0.0.1/c.deb", false},       {"ftp://127.0.0.1/c.deb", false},
      {"file:///tmp/c.deb", false},           {"not a url", false},
  };
  for (const auto& [u, want] : urls) EXPECT_EQ(IsAllowedInstallerURL(u), want) << u;
}

}  // namespace
}  // namespace corvida::services
