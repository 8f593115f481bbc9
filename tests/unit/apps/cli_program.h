#pragma once
// The built command-line client, run as a user would: with temporary home
// and XDG folders and no desktop program running. The desktop program the
// client starts is stopped at the end of each test.

#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/subprocess.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace corvida::cli {

class CliProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"home", "config", "cache", "run"}) std::filesystem::create_directories(dir_ / sub);
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  }
  void TearDown() override {
    // Stop the desktop program the client started, if it did.
    std::ifstream lock(dir_ / "run" / "corvida" / "instance.lock");
    pid_t pid = 0;
    if (lock >> pid && pid > 0) {
      ::kill(pid, SIGTERM);
      EXPECT_TRUE(corvida::testing::Eventually([&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string skip, state;
        return !(stat >> skip >> skip >> state) || state == "Z";
      }));
    }
  }
  platform::RunResult Run(std::vector<std::string> args, const Context& ctx = Context::Background()) {
    platform::ProcessOptions o;
    o.argv = {std::string(CORVIDA_BIN_DIR) + "/cli/corvida"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"HOME", (dir_ / "home").string()},        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
             {"XDG_CACHE_HOME", (dir_ / "cache").string()}, {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
             {"DISPLAY", ""},                              {"WAYLAND_DISPLAY", ""},
             {"CORVIDA_API_BASE", "http://127.0.0.1:9"}};
    auto r = platform::Run(ctx, o);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : platform::RunResult{};
  }
  corvida::testing::TempDir dir_;
};

/// ffprobe's JSON description of `path` (streams and format), or null.
inline nlohmann::json Probe(const std::string& path) {
  platform::ProcessOptions o;
  o.argv = {"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", path};
  auto r = platform::Run(Context::Background(), o);
  if (!r || !r->status.ok()) return nullptr;
  return nlohmann::json::parse(r->out, nullptr, false);
}

/// Runs a tool that must succeed (fixture generation).
inline void MustRun(std::vector<std::string> argv, const std::filesystem::path& cwd = {}) {
  platform::ProcessOptions o;
  o.argv = std::move(argv);
  if (!cwd.empty()) o.cwd = cwd;
  auto r = platform::Run(Context::Background(), o);
  ASSERT_TRUE(r && r->status.ok()) << o.argv[0] << ": " << (r ? r->err : r.error().Text());
}

}  // namespace corvida::cli
