// The one translation unit that holds Boost.Beast for the page bridge.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1
#include <utility>

#include "shell/bridge_server.h"

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/crypto.h>

#include "core/id.h"
#include "core/logging.h"

namespace corvida::shell {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kMaxBodyBytes = 512 * 1024 * 1024;  // SaveFileFromBytes carries whole files

bool SameToken(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string QueryParam(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name && eq != std::string_view::npos) return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// An async WebSocket session; all its handlers run on the server's one I/O thread.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, EventBus* from_page) : ws_(std::move(socket)), from_page_(from_page) {}

  void Run(http::request<http::string_body> req, std::function<void()> on_open) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept(req, [self = shared_from_this(), on_open = std::move(on_open)](beast::error_code ec) {
      if (ec) return;
      // Frames queued during the handshake go now: a write may not start
      // while the handshake's own answer is being written.
      self->open_ = true;
      if (!self->queue_.empty()) self->Write();
      if (on_open) on_open();
      self->Read();
    });
  }

  /// Thread-safe: queues a text frame.
  void Send(std::string text) {
    net::post(ws_.get_executor(), [self = shared_from_this(), t = std::move(text)]() mutable {
      self->queue_.push_back(std::move(t));
      if (self->open_ && self->queue_.size() == 1) self->Write();
    });
  }

  void Close() {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).close(ec);
    });
  }

  std::function<void()> on_close;

 private:
  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        if (self->on_close) self->on_close();
        return;
      }
      auto text = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      auto j = nlohmann::json::parse(text, nullptr, false);
      if (j.is_object() && j.contains("event") && j["event"].is_string() && self->from_page_) {
        nlohmann::json data = j.value("data", nlohmann::json::array());
        // One payload per event: the first argument, or null.
        self->from_page_->Emit(j["event"].get<std::string>(),
                               data.is_array() ? (data.empty() ? nlohmann::json() : data[0]) : data);
      }
      self->Read();
    });
  }

  void Write() {
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->Write();
    });
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> queue_;
  bool open_ = false;  // the handshake is done; used on the executor only
  EventBus* from_page_;
};

}  // namespace

struct BridgeServer::Impl {
  BridgeOptions opts;
  net::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread io_thread;
  Subscription to_page_sub;

  std::mutex mu;
  std::set<std::shared_ptr<WsSession>> sessions;   // guarded by mu
  std::set<tcp::socket*> http_sockets;              // guarded by mu
  std::vector<std::thread> http_threads;            // guarded by mu
  std::atomic<bool> stopped{false};

  bool HostAllowed(std::string_view host) const {
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }
  bool OriginAllowed(std::string_view origin) const {
    return origin.empty() || origin == fmt::format("http://127.0.0.1:{}", port) ||
           origin == fmt::format("http://localhost:{}", port);
  }

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec || stopped) return;
      std::lock_guard lk(mu);
      http_threads.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
      Accept();
    });
  }

  static http::response<http::string_body> Simple(unsigned version, http::status st, std::string body,
                                                  std::string_view type = "application/json") {
    http::response<http::string_body> res{st, version};
    res.set(http::field::content_type, std::string(type));
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  void Serve(tcp::socket socket) {
    {
      std::lock_guard lk(mu);
      http_sockets.insert(&socket);
    }
    beast::flat_buffer buf;
    beast::error_code ec;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxBodyBytes);
      http::read(socket, buf, parser, ec);
      if (ec) break;
      auto req = parser.release();
      if (websocket::is_upgrade(req)) {
        if (Authorized(req, true) && PathOf(req.target()) == "/bridge/events") {
          std::lock_guard lk(mu);
          http_sockets.erase(&socket);
          auto session = std::make_shared<WsSession>(std::move(socket), opts.from_page);
          sessions.insert(session);
          session->on_close = [this, w = std::weak_ptr<WsSession>(session)] {
            std::lock_guard lk2(mu);
            if (auto s = w.lock()) sessions.erase(s);
          };
          net::post(io, [session, r = std::move(req), cb = opts.on_page_connected]() mutable {
            session->Run(std::move(r), cb);
          });
          return;
        }
        http::write(socket, Simple(req.version(), http::status::unauthorized, R"({"error":"unauthorized"})"), ec);
        break;
      }
      bool keep = req.keep_alive();
      if (!Respond(socket, req)) break;
      if (!keep) break;
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    std::lock_guard lk(mu);
    http_sockets.erase(&socket);
  }

  // Checks Host, Origin and (unless the request is for a static asset) the token.
  bool Authorized(const http::request<http::string_body>& req, bool allow_query_token) const {
    if (!HostAllowed(req[http::field::host]) || !OriginAllowed(req[http::field::origin])) return false;
    std::string_view header = req["X-Corvida-Token"];
    if (!header.empty()) return SameToken(header, opts.token);
    return allow_query_token && SameToken(QueryParam(req.target(), "token"), opts.token);
  }

  // Writes one answer; false when the connection should close.
  bool Respond(tcp::socket& socket, http::request<http::string_body>& req) {
    beast::error_code ec;
    auto send = [&](auto&& res) {
      res.keep_alive(req.keep_alive());
      http::write(socket, res, ec);
      return !ec;
    };
    const unsigned v = req.version();
    if (!HostAllowed(req[http::field::host]) || !OriginAllowed(req[http::field::origin])) {
      return send(Simple(v, http::status::forbidden, R"({"error":"forbidden"})"));
    }
    std::string path(PathOf(req.target()));
    if (req.method() == http::verb::get && opts.assets) {
      if (auto a = opts.assets(path == "/" ? "/index.html" : path)) {
        auto res = Simple(v, http::status::ok, std::string(a->content), a->content_type);
        // The page itself must not be framed or cached with a stale token.
        res.set("X-Frame-Options", "DENY");
        res.set("X-Content-Type-Options", "nosniff");
        return send(std::move(res));
      }
    }
    if (!Authorized(req, false)) return send(Simple(v, http::status::unauthorized, R"({"error":"unauthorized"})"));

    if (path == "/bridge/call" && req.method() == http::verb::post) return send(Simple(v, http::status::ok, Call(req.body())));
    if (path == "/bridge/constants" && req.method() == http::verb::get) {
      return send(Simple(v, http::status::ok, opts.constants.dump()));
    }
    if (!opts.fallback) return send(Simple(v, http::status::not_found, R"({"error":"not found"})"));
    HttpRequest hr;
    hr.method = std::string(req.method_string());
    hr.target = std::string(req.target());
    for (const auto& f : req) hr.headers.Add(std::string(f.name_string()), std::string(f.value()));
    hr.body = std::move(req.body());
    HttpResponse out = opts.fallback(hr);
    return SendResponse(socket, v, req.keep_alive(), out);
  }

  std::string Call(const std::string& body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("service") || !j.contains("method") || !j["service"].is_string() ||
        !j["method"].is_string()) {
      return nlohmann::json{{"error", nlohmann::json(NewJSError("invalidParameterError", "malformed call"))}}.dump();
    }
    std::string name = j["service"].get<std::string>() + "." + j["method"].get<std::string>();
    nlohmann::json args = j.value("args", nlohmann::json::array());
    Result<nlohmann::json> r = Fail(Error::New("no bindings"));
    try {
      if (opts.bindings) r = opts.bindings->Call(opts.ctx, name, args);
    } catch (const std::exception& e) {
      logging::Error("bound method failed", {{"method", name}, {"err", e.what()}});
      r = Fail(Error::New(e.what()));
    }
    nlohmann::json out = r ? nlohmann::json{{"result", *r}} : nlohmann::json{{"error", FormatError(r.error())}};
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  bool SendResponse(tcp::socket& socket, unsigned version, bool keep_alive, const HttpResponse& out) {
    beast::error_code ec;
    if (!out.file) {
      http::response<http::string_body> res{static_cast<http::status>(out.status), version};
      for (const auto& [k, vals] : out.headers.All()) {
        for (const auto& val : vals) res.insert(k, val);
      }
      res.body() = out.body;
      res.keep_alive(keep_alive);
      res.prepare_payload();
      http::write(socket, res, ec);
      return !ec;
    }
    // Stream the file slice in chunks; the body never sits in memory whole.
    std::ifstream in(out.file->path, std::ios::binary);
    if (!in) return false;
    in.seekg(out.file->offset);
    http::response<http::buffer_body> res{static_cast<http::status>(out.status), version};
    for (const auto& [k, vals] : out.headers.All()) {
      for (const auto& val : vals) res.insert(k, val);
    }
    res.content_length(static_cast<uint64_t>(out.file->length));
    res.keep_alive(keep_alive);
    res.body().data = nullptr;
    res.body().more = true;
    http::response_serializer<http::buffer_body> sr{res};
    http::write_header(socket, sr, ec);
    if (ec) return false;
    std::vector<char> chunk(256 * 1024);
    int64_t left = out.file->length;
    while (left > 0) {
      auto want = static_cast<std::streamsize>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
      in.read(chunk.data(), want);
      auto got = in.gcount();
      if (got <= 0) return false;
      left -= got;
      res.body().data = chunk.data();
      res.body().size = static_cast<size_t>(got);
      res.body().more = left > 0;
      http::write(socket, sr, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return false;
    }
    if (!sr.is_done()) {
      res.body().data = nullptr;
      res.body().more = false;
      http::write(socket, sr, ec);
    }
    return !ec;
  }

  void Broadcast(std::string_view name, const nlohmann::json& data) {
    nlohmann::json frame{{"event", name}, {"data", data.is_null() ? nlohmann::json::array() : nlohmann::json::array({data})}};
    std::string text = frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard lk(mu);
    for (const auto& s : sessions) s->Send(text);
  }
};

BridgeServer::BridgeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BridgeServer::~BridgeServer() { Stop(); }

Result<std::unique_ptr<BridgeServer>> BridgeServer::Start(BridgeOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  beast::error_code ec;
  tcp::endpoint ep{net::ip::make_address_v4("127.0.0.1"), impl->opts.port};
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Failf("listen on 127.0.0.1: {}", ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  if (impl->opts.to_page) {
    impl->to_page_sub = impl->opts.to_page->Subscribe(
        "*", [p = impl.get()](std::string_view name, const nlohmann::json& data) { p->Broadcast(name, data); });
  }
  impl->Accept();
  impl->io_thread = std::thread([p = impl.get()] {
    auto guard = net::make_work_guard(p->io);
    p->io.run();
  });
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
}

uint16_t BridgeServer::Port() const { return impl_->port; }

std::string BridgeServer::URL() const { return fmt::format("http://127.0.0.1:{}/?token={}", impl_->port, impl_->opts.token); }

void BridgeServer::Stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  impl_->to_page_sub.Reset();
  net::post(impl_->io, [p = impl_.get()] {
    beast::error_code ec;
    p->acceptor.close(ec);
  });
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(impl_->mu);
    for (auto* s : impl_->http_sockets) {
      beast::error_code ec;
      s->shutdown(tcp::socket::shutdown_both, ec);
    }
    for (const auto& s : impl_->sessions) s->Close();
    threads.swap(impl_->http_threads);
  }
  for (auto& t : threads) t.join();
  impl_->io.stop();
  if (impl_->io_thread.joinable()) impl_->io_thread.join();
  std::lock_guard lk(impl_->mu);
  impl_->sessions.clear();
}

std::string NewBridgeToken() { return id::MustGenerateID(32); }

}  // namespace corvida::shell
