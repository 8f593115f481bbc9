// The browser's native-messaging host: copies bytes unchanged between its
// standard input/output (the browser's port) and the desktop program's
// extension socket. The browser's framing (4-byte little-endian length, then
// JSON) is the desktop program's framing, so nothing here reads frames: each
// chunk is forwarded as it arrives. When nothing listens, the desktop program
// beside this executable is started with the browser's arguments.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/log_file.h"
#include "core/logging.h"
#include "core/project_info.h"
#include "ipc/endpoints.h"
#include "platform/paths.h"
#include "platform/socket.h"
#include "platform/subprocess.h"
#include "task/retry.h"

using namespace corvida;
namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kPreviewBytes = 256;
constexpr int kDialRetries = 10;
constexpr auto kDialDelay = std::chrono::milliseconds(500);

// The folder this executable was started from, as the browser named it:
// links are not resolved, so a linked host finds the program linked beside it.
fs::path OwnDir(const char* argv0) {
  std::error_code ec;
  if (argv0 && std::string_view(argv0).find('/') != std::string_view::npos) {
    fs::path p = fs::absolute(argv0, ec);
    if (!ec) return p.parent_path();
  }
  auto exe = platform::ExecutablePath();
  return exe ? exe->parent_path() : fs::current_path(ec);
}

fs::path AppPath(const fs::path& dir) { return dir / "Corvida"; }

bool CheckDebugMode(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / "hosts_debug", ec);
}

void InitLogger(bool debug) {
  logging::FileSinkOptions o;
  o.name_prefix = "hosts_";
  o.text = true;
  logging::SetSinks({std::make_shared<logging::FileSink>(platform::ConfigDir() / "logs", std::move(o))});
  logging::SetLevel(debug ? logging::Level::kDebug : logging::Level::kInfo);
}

// Records one chunk of one direction (debug mode only).
void LogChunk(std::string_view direction, std::span<const char> chunk) {
  if (chunk.empty()) return;
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t n = std::min(chunk.size(), kPreviewBytes);
  std::string hex;
  hex.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    auto b = static_cast<unsigned char>(chunk[i]);
    hex += kHex[b >> 4];
    hex += kHex[b & 0xf];
  }
  logging::Debug("数据传输", {{"方向", direction},
                              {"字节数", static_cast<int64_t>(chunk.size())},
                              {"数据预览(hex)", hex},
                              {"数据预览(text)", std::string(chunk.data(), n)}});
}

Status StartApp(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{AppPath(dir).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::StartDetached(argv);
}

Result<std::shared_ptr<platform::LocalConn>> Dial() {
  auto path = ipc::SocketPath(ipc::kExtensionSocketName);
  if (!path) return Fail(path.error());
  return platform::DialLocal(*path);
}

// Raised once by whichever copy ends first.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void Raise() {
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
};

Status WriteFd(int fd, std::span<const char> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("write: {}", std::strerror(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

// Standard input → socket. The end of input is a clean end (no error).
Status CopyToApp(platform::LocalConn& conn, bool debug) {
  std::vector<char> buf(kChunk);
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("read: {}", std::strerror(errno));
    }
    if (n == 0) return {};
    std::span<const char> chunk(buf.data(), static_cast<size_t>(n));
    if (debug) LogChunk("browser->app", chunk);
    if (auto s = conn.WriteAll({chunk.data(), chunk.size()}); !s) return s;
  }
}

// Socket → standard output.
Status CopyToBrowser(platform::LocalConn& conn, bool debug) {
  std::vector<char> buf(kChunk);
  for (;;) {
    auto n = conn.ReadSome(buf);
    if (!n) return n.error().Is(platform::ErrEndOfStream()) ? Status{} : Fail(n.error());
    std::span<const char> chunk(buf.data(), *n);
    if (debug) LogChunk("app->browser", chunk);
    if (auto s = WriteFd(STDOUT_FILENO, chunk); !s) return s;
  }
}

int Run(int argc, char** argv) {
  const fs::path dir = OwnDir(argc > 0 ? argv[0] : nullptr);
  const bool debug = CheckDebugMode(dir);
  InitLogger(debug);
  if (debug) logging::Info("Debug 模式已启用");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  auto conn = Dial();
  if (!conn) {
    if (auto s = StartApp(dir, args); !s) {
      logging::Error("启动应用失败", {{"error", s.error()}});
      return 0;
    }
    conn = task::Retry(Context::Background(), kDialRetries, [](const Context&) { return Dial(); },
                       task::WithDelay(kDialDelay));
    if (!conn) {
      logging::Error("连接到应用失败", {{"error", conn.error()}});
      return 0;
    }
  }
  logging::Info("连接成功");

  // The copies live past this function: the one still blocked is abandoned
  // when the process exits.
  auto done = std::make_shared<Done>();
  std::shared_ptr<platform::LocalConn> c = *conn;
  std::thread([c, done, debug] {
    if (auto s = CopyToApp(*c, debug); !s) logging::Warn("断开链接", {{"error", s.error()}});
    done->Raise();
  }).detach();
  std::thread([c, done, debug] {
    if (auto s = CopyToBrowser(*c, debug); !s) logging::Warn("ipc -> stdout copy error", {{"error", s.error()}});
    done->Raise();
  }).detach();
  done->Wait();
  (void)c->Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Browsers pass the caller's origin; only a person asks for this.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("hosts %s\n", std::string(corvida::Version()).c_str());
    return 0;
  }
  // A browser that closed the port is an end of the relay, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  Run(argc, argv);
  // A copy may still block in read(): end without waiting for it.
  std::fflush(nullptr);
  std::_Exit(0);
}
