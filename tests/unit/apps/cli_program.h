#pragma once
// The built command-line client, run as a user would: with temporary home
// and XDG folders and no desktop program running. The desktop program the
// client starts is stopped at the end of each test.

#include <signal.h>

#include <fstream>
#include <optional>
#include <thread>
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
    if (pid_t pid = AppPid(); pid > 0) {
      ::kill(pid, SIGTERM);
      EXPECT_TRUE(corvida::testing::Eventually([&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string skip, state;
        return !(stat >> skip >> skip >> state) || state == "Z";
      }));
    }
  }
  platform::ProcessOptions Client(std::vector<std::string> args) const {
    platform::ProcessOptions o;
    o.argv = {std::string(CORVIDA_BIN_DIR) + "/cli/corvida"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"HOME", (dir_ / "home").string()},        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
             {"XDG_CACHE_HOME", (dir_ / "cache").string()}, {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
             {"DISPLAY", ""},                              {"WAYLAND_DISPLAY", ""},
             {"CORVIDA_API_BASE", "http://127.0.0.1:9"}};
    return o;
  }
  platform::RunResult Run(std::vector<std::string> args, const Context& ctx = Context::Background()) {
    auto r = platform::Run(ctx, Client(std::move(args)));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : platform::RunResult{};
  }
  /// The pid of the desktop program running for this test, or 0.
  pid_t AppPid() const {
    std::ifstream lock(dir_ / "run" / "corvida" / "instance.lock");
    pid_t pid = 0;
    return lock >> pid ? pid : 0;
  }
  std::filesystem::path CliSocket() const { return dir_ / "run" / "corvida" / "corvida_cli_ipc"; }
  corvida::testing::TempDir dir_;
};

/// A client started in the background (to be interrupted as a user would),
/// its outputs collected on threads of their own.
class BackgroundClient {
 public:
  explicit BackgroundClient(const platform::ProcessOptions& o) {
    auto p = platform::Process::Start(o);
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return;
    process_.emplace(std::move(*p));
    out_thread_ = std::thread([this] { Drain(process_->Stdout(), out_); });
    err_thread_ = std::thread([this] { Drain(process_->Stderr(), err_); });
  }
  ~BackgroundClient() {
    if (process_) process_->Terminate();
    Join();
  }
  pid_t Pid() const { return process_ ? process_->Pid() : 0; }
  void Signal(int sig) const {
    if (process_) ::kill(process_->Pid(), sig);
  }
  /// Waits for the exit (the child is terminated after `limit`) and the outputs.
  platform::RunResult Finish(std::chrono::seconds limit) {
    platform::RunResult r;
    if (!process_) return r;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
    auto st = process_->Wait(ctx);
    EXPECT_TRUE(st) << "the client did not exit in time";
    if (st) r.status = *st;
    Join();
    r.out = out_;
    r.err = err_;
    return r;
  }

 private:
  static void Drain(io::Reader& in, std::string& text) {
    char buf[4096];
    for (;;) {
      auto n = in.Read(buf);
      if (!n || *n == 0) return;
      text.append(buf, *n);
    }
  }
  void Join() {
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
  }
  std::optional<platform::Process> process_;
  std::string out_, err_;
  std::thread out_thread_, err_thread_;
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
