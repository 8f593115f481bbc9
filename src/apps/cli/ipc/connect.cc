/*
 * Reaches the desktop program over a local socket and wraps the connection in a started client.
 * Connect dials first and launches the program only when that fails. initIPCClient then builds
 * transport and client on the connection and returns the client with the cleanup function its
 * caller has to run.
 */
#include "apps/cli/ipc/connect.h"

#include <fmt/format.h>

#include "apps/cli/clierr/errors.h"
#include "ipc/endpoints.h"
#include "platform/paths.h"
#include "platform/subprocess.h"
#include "task/retry.h"

namespace corvida::cli::ipcconn {

std::filesystem::path getAppPath(const std::filesystem::path& exe_dir) { return exe_dir.parent_path() / "Corvida"; }

Status startApp(const std::vector<std::string>& args) {
  auto exe = platform::ExecutablePath();
  if (!exe) return Fail(exe.error());
  std::error_code ec;
  // Symbolic links are resolved so that a command started through a link looks for the program
  // beside the real executable; on failure the raw path serves.
  std::filesystem::path resolved = std::filesystem::canonical(*exe, ec);
  if (ec || resolved.empty()) resolved = *exe;
  std::filesystem::path app = getAppPath(resolved.parent_path());
  std::vector<std::string> argv{app.string()};
  for (const auto& a : args) {
    if (a == "--corvida-start-minimized") argv.push_back(a);
  }
  if (auto s = platform::StartDetached(argv); !s) {
    return Fail(Error::Wrap(fmt::format("start app failed: app_path=\"{}\" raw_exec_path=\"{}\" resolved_exec_path=\"{}\"",
                                        app.string(), exe->string(), resolved.string()),
                            s.error()));
  }
  return {};
}

Result<std::shared_ptr<platform::LocalConn>> Connect(const Context& ctx, ConnectOptions opts) {
  std::filesystem::path path = opts.socket;
  if (path.empty()) {
    auto p = ipc::SocketPath(ipc::kCliSocketName);
    if (!p) return Fail(Error::Wrap(clierr::ErrConnectWrenFetch().Text(), p.error()));
    path = *p;
  }
  if (auto conn = platform::DialLocal(path)) return conn;
  std::vector<std::string> args;
  if (opts.StartMinimized) args.push_back("--corvida-start-minimized");
  auto start = opts.start_app ? opts.start_app : startApp;
  if (auto s = start(args); !s) return Fail(clierr::ErrStartWrenFetch());
  // A freshly started process needs time before its socket accepts, so a single dial here would
  // often come too early.
  auto conn = task::Retry(
      ctx, 10, [&](const Context&) { return platform::DialLocal(path); }, task::WithDelay(opts.retry_delay));
  if (!conn) return Fail(clierr::ErrConnectWrenFetch());
  return conn;
}

Result<IPCClient> initIPCClient(const Context& ctx, std::chrono::milliseconds timeout, ConnectOptions opts) {
  auto conn = Connect(ctx, std::move(opts));
  if (!conn) return Fail(conn.error());
  auto transport = ipc::NewTransport(*conn);
  auto client = ipc::Client::New(transport, {ipc::WithRequestTimeout(timeout)});
  if (!client) {
    (void)transport->Close();
    return Fail(client.error());
  }
  if (auto s = (*client)->Start(ctx); !s) {
    (void)(*client)->Close();
    return Fail(s.error());
  }
  std::shared_ptr<ipc::Client> c = *client;
  // The function shares ownership of both objects, so they live at least as long as it does.
  return IPCClient{c, [c, transport]() -> Status {
                     auto closed = c->Close();
                     // Both closes run before either result is looked at, so a failed client close
                     // does not skip the transport; the client's error wins.
                     auto conn_closed = transport->Close();
                     // The workflow's state dies after this: no handler may still use it.
                     c->WaitHandlers();
                     if (!closed) return closed;
                     return conn_closed;
                   }};
}

}  // namespace corvida::cli::ipcconn
