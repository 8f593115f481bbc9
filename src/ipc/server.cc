#include "ipc/server.h"

#include <thread>

#include <fmt/format.h>

#include "core/id.h"
#include "core/logging.h"
#include "ipc/endpoints.h"

namespace corvida::ipc {
namespace {

const ContextKey<std::string> kClientIDKey{"ipc-client-id"};

}  // namespace

std::string ClientIDFrom(const Context& ctx) {
  const std::string* id = ctx.Value(kClientIDKey);
  return id ? *id : std::string();
}

std::shared_ptr<Server> Server::New(std::vector<Option> client_opts) {
  return std::shared_ptr<Server>(new Server(std::move(client_opts)));
}

Server::Server(std::vector<Option> client_opts) : client_opts_(std::move(client_opts)) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
}

Status Server::RegisterHandler(const std::string& event, HandlerFunc handler) {
  if (auto r = CheckHandler(event, handler); !r) return r;
  std::unique_lock lock(handlers_mu_);
  if (handlers_.contains(event)) return Failf("native: handler already registered for event \"{}\"", event);
  handlers_.emplace(event, std::move(handler));
  return {};
}

void Server::OnClientConnect(std::function<void(const Context&)> fn) {
  std::lock_guard lock(connect_mu_);
  on_client_connect_ = std::move(fn);
}

Result<std::unique_ptr<platform::LocalListener>> Server::Listen() {
  auto path = SocketPath(kExtensionSocketName);
  if (!path) return Fail(path.error());
  return platform::LocalListener::Listen(*path);
}

Status Server::ListenAndServe() {
  auto listener = Listen();
  if (!listener) return Fail(listener.error());
  return Serve(std::move(*listener));
}

Status Server::Serve(std::unique_ptr<platform::LocalListener> listener) {
  platform::LocalListener* l = listener.get();
  // The server's end closes the listener, which ends the accept loop below.
  auto stop = ctx_.OnDone([l] { l->Close(); });
  for (;;) {
    auto conn = l->Accept();
    if (!conn) {
      if (conn.error().Is(platform::ErrListenerClosed()) || ctx_.Done()) break;
      logging::Debug(fmt::format("native: accept error: {}", conn.error().Text()));
      // Out of descriptors (or memory) the pending connection stays pending
      // and the next accept fails at once: wait for resources to come back.
      ++accept_failures_;
      ctx_.SleepFor(kAcceptBackoff);
      continue;
    }
    std::thread([self = shared_from_this(), c = std::move(*conn)]() mutable { self->Handle(std::move(c)); }).detach();
  }
  l->Close();
  return {};
}

void Server::Handle(std::shared_ptr<platform::LocalConn> conn) {
  std::string id = fmt::format("client-{}-{}", ++client_id_counter_, id::NewUUID().substr(0, 8));
  auto client = Client::New(NewTransport(std::move(conn)), client_opts_);
  if (!client) return;  // unreachable: the transport is never null
  {
    std::shared_lock lock(handlers_mu_);
    for (const auto& [event, handler] : handlers_) (void)(*client)->RegisterHandler(event, handler);
  }
  {
    std::lock_guard lock(clients_mu_);
    clients_[id] = *client;
  }
  std::shared_ptr<Client> c = *client;
  // A closed connection stays listed until its handlers have returned, so
  // that Shutdown can wait for them.
  std::thread([self = shared_from_this(), id, c] {
    c->Done().Wait();
    c->WaitHandlers();
    std::lock_guard lock(self->clients_mu_);
    self->clients_.erase(id);
  }).detach();
  if (auto s = c->Start(ctx_.WithValue(kClientIDKey, id)); !s) {
    (void)c->Close();
    return;
  }
  std::function<void(const Context&)> on_connect;
  {
    std::lock_guard lock(connect_mu_);
    on_connect = on_client_connect_;
  }
  if (on_connect) on_connect(ctx_);
}

void Server::Broadcast(const Context& ctx, const std::string& event, const nlohmann::json& payload) {
  std::vector<std::pair<std::string, std::shared_ptr<Client>>> clients;
  {
    std::lock_guard lock(clients_mu_);
    clients.assign(clients_.begin(), clients_.end());
  }
  if (ctx.Done() || clients.empty()) return;
  if (event.empty()) return;
  const std::string body = Envelope{event, false, "", "", payload}.Encode();
  for (auto& [id, client] : clients) {
    if (auto r = client->PostFrame(body); !r) {
      logging::Debug(fmt::format("native: broadcast error to client {}: {}", id, r.error().Text()));
    }
  }
}

Status Server::SendTo(const std::string& client_id, const std::string& event, const nlohmann::json& payload) {
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(clients_mu_);
    if (auto it = clients_.find(client_id); it != clients_.end()) client = it->second;
  }
  if (!client) return Fail(ErrTransportClosed());
  return client->PostEvent(event, payload);
}

uint64_t Server::AcceptFailures() const { return accept_failures_.load(); }

void Server::Shutdown() {
  cancel_.Cancel();
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(clients_mu_);
    for (auto& [id, c] : clients_) clients.push_back(c);
  }
  for (auto& c : clients) (void)c->Close();
  // Handlers use their service's state, which may go once this returns.
  for (auto& c : clients) {
    if (!c->WaitHandlersFor(kShutdownHandlerWait)) {
      logging::Warn("native: a handler still runs after shutdown", {{"waitedMs", kShutdownHandlerWait.count()}});
    }
  }
}

size_t Server::ClientCount() const {
  std::lock_guard lock(clients_mu_);
  return clients_.size();
}

}  // namespace corvida::ipc
