#pragma once
// Accepts connections on a local socket and serves each with a Client that
// carries the server's handlers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ipc/client.h"
#include "platform/socket.h"

namespace corvida::ipc {

/// Pause of the accept loop after a failed accept (descriptors exhausted).
inline constexpr std::chrono::milliseconds kAcceptBackoff{150};
/// How long Shutdown waits for the handlers of each client to return.
inline constexpr std::chrono::milliseconds kShutdownHandlerWait{5000};

/// The id of the connection a handler serves ("" outside a server's handler).
std::string ClientIDFrom(const Context& ctx);

class Server : public std::enable_shared_from_this<Server> {
 public:
  /// `client_opts` are applied to every client the server creates.
  static std::shared_ptr<Server> New(std::vector<Option> client_opts = {});

  /// Same checks and texts as Client::RegisterHandler. Clients connected
  /// before the registration do not get the handler.
  Status RegisterHandler(const std::string& event, HandlerFunc handler);
  /// Runs after each client has started, with the server's context.
  void OnClientConnect(std::function<void(const Context&)> fn);

  /// Listens on the browser-extension socket.
  static Result<std::unique_ptr<platform::LocalListener>> Listen();
  /// Accepts until the listener or the server is closed, then closes the listener.
  Status Serve(std::unique_ptr<platform::LocalListener> listener);
  Status ListenAndServe();

  /// Queues a one-way event for every client connected now (see
  /// Client::PostEvent); failures are logged per client. Does not wait.
  void Broadcast(const Context& ctx, const std::string& event, const nlohmann::json& payload);
  /// Queues a one-way event for the client `client_id` (ClientIDFrom);
  /// ErrTransportClosed when it is gone.
  Status SendTo(const std::string& client_id, const std::string& event, const nlohmann::json& payload);

  /// Stops accepting, closes every client and waits (kShutdownHandlerWait
  /// per client at most) until their handlers have returned.
  void Shutdown();
  size_t ClientCount() const;
  /// Accepts that failed (and were retried after kAcceptBackoff).
  uint64_t AcceptFailures() const;

 private:
  Server(std::vector<Option> client_opts);
  void Handle(std::shared_ptr<platform::LocalConn> conn);

  std::vector<Option> client_opts_;
  Context ctx_;
  Canceler cancel_;
  std::shared_mutex handlers_mu_;
  std::map<std::string, HandlerFunc> handlers_;  // guarded by handlers_mu_
  mutable std::mutex clients_mu_;
  std::map<std::string, std::shared_ptr<Client>> clients_;  // guarded by clients_mu_
  std::mutex connect_mu_;
  std::function<void(const Context&)> on_client_connect_;  // guarded by connect_mu_
  std::atomic<uint64_t> client_id_counter_{0};
  std::atomic<uint64_t> accept_failures_{0};
};

}  // namespace corvida::ipc
