// The built command-line client, run as a user would: with temporary home
// and XDG folders and no desktop program running.

#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/subprocess.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace corvida::cli {
namespace {

using corvida::testing::Eventually;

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
      EXPECT_TRUE(Eventually([&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string skip, state;
        return !(stat >> skip >> skip >> state) || state == "Z";
      }));
    }
  }
  platform::RunResult Run(std::vector<std::string> args) {
    platform::ProcessOptions o;
    o.argv = {std::string(CORVIDA_BIN_DIR) + "/cli/corvida"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"HOME", (dir_ / "home").string()},        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
             {"XDG_CACHE_HOME", (dir_ / "cache").string()}, {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
             {"DISPLAY", ""},                              {"WAYLAND_DISPLAY", ""},
             {"CORVIDA_API_BASE", "http://127.0.0.1:9"}};
    auto r = platform::Run(Context::Background(), o);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : platform::RunResult{};
  }
  corvida::testing::TempDir dir_;
};

TEST_F(CliProgram, VersionStartsTheDesktopProgram) {
  auto r = Run({"version"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  auto reply = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << r.out;
  EXPECT_FALSE(reply.value("version", "").empty());
  // Connected the second time without starting anything.
  auto again = Run({"version"});
  EXPECT_EQ(again.out, r.out);
}

TEST_F(CliProgram, BadArgumentsFailWithAnErrorLine) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  for (const Case& c : {Case{{"info"}, "URL is empty or invalid."}, Case{{"download"}, "URL is empty or invalid."},
                        Case{{"info", "no-host"}, "URL is empty or invalid."},
                        Case{{"convert", (dir_ / "*.xyz").string(), "--to", "mp4"}, "No file paths provided."},
                        Case{{"md5"}, "requires at least 1 arg(s), only received 0"}}) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status.code, 1) << c.args[0];
    EXPECT_EQ(r.err, std::string("ERROR ") + c.message + "\n") << c.args[0];
  }
}

}  // namespace
}  // namespace corvida::cli
