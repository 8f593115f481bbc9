// The native-messaging host run as the browser runs it: a child whose
// standard input and output are the browser's port, with temporary home and
// XDG folders. The desktop side is a listener of this test, or a stand-in
// program placed as "Corvida" beside a link to the host.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "platform/subprocess.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace corvida {
namespace {

namespace fs = std::filesystem;

std::string Frame(const std::string& json) {
  const auto n = static_cast<uint32_t>(json.size());
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  return out + json;
}

// Reads exactly `n` bytes from a child's output ("" when it ends before).
std::string ReadN(io::Reader& r, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(std::span<char>(out.data() + got, n - got));
    if (!k || *k == 0) return "";
    got += *k;
  }
  return out;
}

class HostsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"home", "config", "run/corvida", "bin"}) fs::create_directories(dir_ / sub);
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    fs::permissions(dir_ / "run" / "corvida", fs::perms::owner_all);
    fs::create_symlink(fs::path(CORVIDA_BIN_DIR) / "hosts", Host());
  }
  fs::path Host() const { return dir_ / "bin" / "hosts"; }
  fs::path Socket() const { return dir_ / "run" / "corvida" / "corvida_extension_ipc"; }
  platform::ProcessOptions Options(std::vector<std::string> args = {}) const {
    platform::ProcessOptions o;
    o.argv = {Host().string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.pipe_stdin = true;
    o.env = {{"HOME", (dir_ / "home").string()},
             {"XDG_CONFIG_HOME", (dir_ / "config").string()},
             {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
             {"STANDIN_SOCKET", Socket().string()},
             {"STANDIN_ARGS", (dir_ / "args.txt").string()}};
    return o;
  }
  // Starts the host with a listener of this test in place and accepts its connection.
  void StartConnected(std::vector<std::string> args = {}) {
    auto listener = platform::LocalListener::Listen(Socket());
    ASSERT_TRUE(listener) << listener.error().Text();
    listener_ = std::move(*listener);
    auto host = platform::Process::Start(Options(std::move(args)));
    ASSERT_TRUE(host) << host.error().Text();
    host_.emplace(std::move(*host));
    auto conn = listener_->Accept();
    ASSERT_TRUE(conn) << conn.error().Text();
    conn_ = std::move(*conn);
  }
  std::string HostLog() const {
    for (const auto& e : fs::directory_iterator(dir_ / "config" / "Corvida" / "logs")) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("hosts_") && name.ends_with(".log")) return testing::ReadFile(e.path());
    }
    return "";
  }
  testing::TempDir dir_;
  std::unique_ptr<platform::LocalListener> listener_;
  std::optional<platform::Process> host_;
  std::shared_ptr<platform::LocalConn> conn_;
};

TEST_F(HostsProgram, RelaysFramesUnchangedBothWaysAndEndsWithInput) {
  ASSERT_NO_FATAL_FAILURE(StartConnected({"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}));
  auto& host = *host_;

  // A frame whose length has bytes above the first, and non-ASCII text.
  const std::string request = Frame(R"({"id":"1","event":"extract-post","payload":{"link":"https://例え.jp/)" +
                                    std::string(300, 'x') + R"("}})");
  ASSERT_TRUE(host.Stdin().Write(request));
  std::string got(request.size(), '\0');
  ASSERT_TRUE(conn_->ReadFull(got));
  EXPECT_EQ(got, request);

  const std::string reply = Frame(R"({"id":"1","code":"OK","payload":{"title":"标题"}})");
  ASSERT_TRUE(conn_->WriteAll(reply));
  EXPECT_EQ(ReadN(host.Stdout(), reply.size()), reply);

  // The browser closing the port ends the host, which closes its connection.
  host.CloseStdin();
  auto status = host.Wait(Context::Background());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ok()) << status->code;
  char byte;
  auto end = conn_->ReadFull(std::span<char>(&byte, 1));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(platform::ErrEndOfStream()));
  EXPECT_NE(HostLog().find("连接成功"), std::string::npos);
}

TEST_F(HostsProgram, EndsWhenTheDesktopProgramCloses) {
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  auto& host = *host_;
  ASSERT_TRUE(conn_->Shutdown());
  auto status = host.Wait(Context::Background());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ok()) << status->code;
}

// The stand-in desktop program: records its arguments, then (after a pause,
// so the host has to retry) listens and echoes everything back.
constexpr const char* kStandIn = R"(#!/usr/bin/python3
import os, socket, sys, time
with open(os.environ["STANDIN_ARGS"], "w") as f:
    f.write("\n".join(sys.argv[1:]))
time.sleep(1)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(os.environ["STANDIN_SOCKET"])
s.listen(1)
c, _ = s.accept()
while True:
    data = c.recv(65536)
    if not data:
        break
    c.sendall(data)
)";

TEST_F(HostsProgram, StartsTheProgramBesideItWithTheBrowsersArgumentsWhenNothingListens) {
  testing::WriteFile(dir_ / "bin" / "Corvida", kStandIn);
  fs::permissions(dir_ / "bin" / "Corvida", fs::perms::owner_all);
  const std::vector<std::string> args = {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "--parent-window=0"};
  auto host = platform::Process::Start(Options(args));
  ASSERT_TRUE(host) << host.error().Text();

  const std::string frame = Frame(R"({"id":"2","event":"start-download","payload":null})");
  ASSERT_TRUE(host->Stdin().Write(frame));
  EXPECT_EQ(ReadN(host->Stdout(), frame.size()), frame);
  EXPECT_EQ(testing::ReadFile(dir_ / "args.txt"), args[0] + "\n" + args[1]);
  host->CloseStdin();
  auto status = host->Wait(Context::Background());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ok());
}

TEST_F(HostsProgram, GivesUpQuietlyWhenTheProgramCannotStart) {
  // No "Corvida" beside the host and nothing listening.
  auto host = platform::Process::Start(Options());
  ASSERT_TRUE(host);
  auto status = host->Wait(Context::Background());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ok());
  EXPECT_EQ(ReadN(host->Stdout(), 1), "");
  EXPECT_NE(HostLog().find("启动应用失败"), std::string::npos);
}

TEST_F(HostsProgram, DebugModeLogsEveryChunkWithItsSizeAndHexPreview) {
  testing::WriteFile(dir_ / "bin" / "hosts_debug", "");
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  auto& host = *host_;

  // One write below the pipe's atomic size arrives as one chunk.
  const std::string chunk = Frame(std::string(296, 'a'));
  ASSERT_EQ(chunk.size(), 300u);
  ASSERT_TRUE(host.Stdin().Write(chunk));
  std::string got(chunk.size(), '\0');
  ASSERT_TRUE(conn_->ReadFull(got));
  const std::string back = Frame("{}");
  ASSERT_TRUE(conn_->WriteAll(back));
  EXPECT_EQ(ReadN(host.Stdout(), back.size()), back);
  host.CloseStdin();
  ASSERT_TRUE(host.Wait(Context::Background()));

  const std::string log = HostLog();
  EXPECT_NE(log.find("Debug 模式已启用"), std::string::npos) << log;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("数据传输 方向=browser->app 字节数=300 数据预览\\(hex\\)=([0-9a-f]+) ")))
      << log;
  EXPECT_EQ(m[1].str().size(), 512u);
  EXPECT_TRUE(m[1].str().starts_with("2801000061616161"));
  EXPECT_NE(log.find("数据传输 方向=app->browser 字节数=6 数据预览(hex)=020000007b7d "), std::string::npos) << log;
}

}  // namespace
}  // namespace corvida
