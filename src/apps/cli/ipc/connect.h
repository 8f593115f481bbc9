#pragma once
// The command-line client's connection to the desktop program, starting the
// program when its socket is missing.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "ipc/client.h"
#include "platform/socket.h"

namespace corvida::cli::ipcconn {

struct ConnectOptions {
  bool StartMinimized = true;
  /// The socket to dial; empty: the desktop program's client socket.
  std::filesystem::path socket;
  /// Starts the desktop program; empty: startApp.
  std::function<Status(const std::vector<std::string>&)> start_app;
  /// Pause between the attempts after starting the program.
  std::chrono::milliseconds retry_delay{500};
};

/// Dials the desktop program. When nothing listens, starts it (with
/// "--corvida-start-minimized") and dials again 10 times, 500 ms apart.
/// Fails with ErrStartWrenFetch or ErrConnectWrenFetch.
Result<std::shared_ptr<platform::LocalConn>> Connect(const Context& ctx, ConnectOptions opts = {});

/// The desktop program next to the folder holding `exe_dir`: <exe_dir>/../Corvida.
std::filesystem::path getAppPath(const std::filesystem::path& exe_dir);
/// Starts the desktop program without waiting for it, passing on only
/// "--corvida-start-minimized".
Status startApp(const std::vector<std::string>& args);

/// A started client over a new connection and the function that closes both.
struct IPCClient {
  std::shared_ptr<ipc::Client> client;
  std::function<Status()> cleanup;
};
/// Closes the client when the scope ends.
struct CloseOnExit {
  IPCClient& c;
  ~CloseOnExit() { (void)c.cleanup(); }
};
/// `timeout` zero: requests wait until their reply or the end of their context.
Result<IPCClient> initIPCClient(const Context& ctx, std::chrono::milliseconds timeout, ConnectOptions opts = {});

}  // namespace corvida::cli::ipcconn
