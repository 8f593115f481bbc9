// The one translation unit that holds Boost.Beast for the page bridge.
//
// Every socket is served asynchronously on one I/O thread: no thread per
// connection. Bound methods and the fallback may block (dialogs, file
// probes), so they run on a small pool and hand their answer back to the
// I/O thread. Who is asking (Host, Origin, token) is decided on the header
// alone, before any body is read, and bodies are capped.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1
#include <utility>

#include "shell/bridge_server.h"

#include <atomic>
#include <deque>
#include <future>
#include <limits>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/crypto.h>

#include "core/id.h"
#include "core/jsonx.h"
#include "core/logging.h"

namespace corvida::shell {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kFileChunk = 256 * 1024;
// Bytes read and dropped after refusing a request, before closing.
constexpr size_t kLingerBytes = 1024 * 1024;
// A failed accept (descriptors or memory exhausted) is retried after this.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(150);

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

HttpResponse Answer(int status, std::string body, std::string_view type = "application/json") {
  HttpResponse r;
  r.status = status;
  r.headers.Set("Content-Type", std::string(type));
  r.headers.Set("Cache-Control", "no-store");
  r.body = std::move(body);
  return r;
}

using RequestHeader = http::request_header<>;

}  // namespace

// A connection the server keeps track of (counted and listed while it
// lives); used on the I/O thread only.
class BridgeConn {
 public:
  explicit BridgeConn(BridgeServer::Impl& srv);
  virtual ~BridgeConn();
  BridgeConn(const BridgeConn&) = delete;
  BridgeConn& operator=(const BridgeConn&) = delete;
  /// Closes the socket; pending operations end and release the connection.
  virtual void Abort() = 0;
  /// Queues an event frame (event streams only).
  virtual void Deliver(const std::shared_ptr<const std::string>& /*frame*/) {}

 protected:
  BridgeServer::Impl& srv_;
};

struct BridgeServer::Impl {
  BridgeOptions opts;
  uint16_t port = 0;
  std::atomic<bool> stopped{false};
  // Declared before `io`: connections still held by its handlers leave
  // these when the I/O context is destroyed.
  std::unordered_set<BridgeConn*> conns;  // I/O thread (or after it ended)
  std::atomic<size_t> open{0};

  net::io_context io;
  tcp::acceptor acceptor{io};
  net::steady_timer accept_retry{io};
  bool accept_failing = false;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread io_thread;
  std::optional<net::thread_pool> pool;  // destroyed before `io`, joined by Stop
  Subscription to_page_sub;

  bool HostAllowed(std::string_view host) const {
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }
  bool OriginAllowed(std::string_view origin) const {
    return origin.empty() || origin == fmt::format("http://127.0.0.1:{}", port) ||
           origin == fmt::format("http://localhost:{}", port);
  }
  // The token from its header, or (event stream only) from the query.
  bool TokenOk(const RequestHeader& h, bool allow_query_token) const {
    std::string_view header = h["X-Corvida-Token"];
    if (!header.empty()) return SameToken(header, opts.token);
    return allow_query_token && SameToken(QueryParam(h.target(), "token"), opts.token);
  }

  void Accept();
  void Broadcast(std::string_view name, const nlohmann::json& data);
  std::string Call(std::string body) const;
};

BridgeConn::BridgeConn(BridgeServer::Impl& srv) : srv_(srv) {
  srv_.conns.insert(this);
  ++srv_.open;
}

BridgeConn::~BridgeConn() {
  srv_.conns.erase(this);
  --srv_.open;
}

namespace {

// An event stream. Writes go out one at a time from a bounded queue; a page
// that stops reading is dropped once the queue is full.
class WsSession : public BridgeConn, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(BridgeServer::Impl& srv, beast::tcp_stream stream) : BridgeConn(srv), ws_(std::move(stream)) {}

  void Run(http::request<http::empty_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(srv_.opts.max_body_bytes);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec || self->dropped_) return self->Drop();
      // Frames queued during the handshake go now: a write may not start
      // while the handshake's own answer is being written.
      self->open_ = true;
      if (!self->queue_.empty()) self->Write();
      if (self->srv_.opts.on_page_connected) self->srv_.opts.on_page_connected();
      self->Read();
    });
  }

  void Deliver(const std::shared_ptr<const std::string>& frame) override {
    if (dropped_) return;
    if (queued_bytes_ + frame->size() > srv_.opts.max_queued_event_bytes) {
      logging::Warn("page event stream fell behind; closing it", {{"queued", queue_.size()}});
      return Drop();
    }
    queue_.push_back(frame);
    queued_bytes_ += frame->size();
    if (open_ && queue_.size() == 1) Write();
  }

  void Abort() override { Drop(); }

 private:
  // Closes the socket and forgets the queue; the pending read or write ends
  // with an error and releases the session.
  void Drop() {
    dropped_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || self->dropped_) return self->Drop();
      self->Handle(beast::buffers_to_string(self->buf_.data()));
      self->buf_.consume(self->buf_.size());
      self->Read();
    });
  }

  void Handle(const std::string& text) {
    if (!srv_.opts.from_page) return;
    nlohmann::json j;
    try {
      j = jsonx::ParseOutside(text);
    } catch (const nlohmann::json::exception& e) {
      logging::Warn("page sent an unreadable event", {{"err", e.what()}});
      return;
    }
    if (!j.is_object() || !j.contains("event") || !j["event"].is_string()) return;
    const std::string name = j["event"].get<std::string>();
    nlohmann::json data = j.contains("data") ? std::move(j["data"]) : nlohmann::json::array();
    // One payload per event: the first argument, or null.
    nlohmann::json payload;
    if (!data.is_array()) payload = std::move(data);
    else if (!data.empty()) payload = std::move(data[0]);
    srv_.opts.from_page->Emit(name, payload);
  }

  void Write() {
    ws_.text(true);
    ws_.async_write(net::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || self->dropped_) return self->Drop();
      self->queued_bytes_ -= self->queue_.front()->size();
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->Write();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queued_bytes_ = 0;
  bool open_ = false;     // the handshake is done
  bool dropped_ = false;  // closed; nothing more is queued or written
};

// One HTTP connection: requests one after another (keep-alive), each header
// checked before its body is read.
class HttpConn : public BridgeConn, public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(BridgeServer::Impl& srv, tcp::socket socket) : BridgeConn(srv), stream_(std::move(socket)) {}

  void Start() { NextRequest(); }

  void Abort() override {
    aborted_ = true;
    beast::error_code ec;
    stream_.socket().close(ec);
  }

 private:
  // Waits (idle timeout) for the first byte of the next request, then gives
  // the whole header the header timeout.
  void NextRequest() {
    head_.emplace();
    head_->body_limit(std::numeric_limits<std::uint64_t>::max());  // decided per route below
    if (buf_.size() > 0) return ReadHeader();
    stream_.expires_after(srv_.opts.idle_timeout);
    stream_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec || self->aborted_) return self->Close();
      self->buf_.commit(n);
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    stream_.expires_after(srv_.opts.header_timeout);
    http::async_read_header(stream_, buf_, *head_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || self->aborted_) return self->Close();
      self->OnHeader();
    });
  }

  void OnHeader() {
    const auto& h = head_->get();
    version_ = h.version();
    keep_alive_ = h.keep_alive();
    if (!srv_.HostAllowed(h[http::field::host]) || !srv_.OriginAllowed(h[http::field::origin])) {
      return Refuse(403, R"({"error":"forbidden"})");
    }
    const std::string path(PathOf(h.target()));
    if (websocket::is_upgrade(h)) {
      if (path == "/bridge/events" && srv_.TokenOk(h, true)) return Upgrade();
      return Refuse(401, R"({"error":"unauthorized"})");
    }
    const bool get = h.method() == http::verb::get || h.method() == http::verb::head;
    const uint64_t limit = get ? 0 : srv_.opts.max_body_bytes;
    auto too_large = [&] { return head_->content_length().value_or(0) > limit || (limit == 0 && head_->chunked()); };
    if (get && srv_.opts.assets) {
      if (auto a = srv_.opts.assets(path == "/" ? "/index.html" : path)) {
        if (too_large()) return Refuse(413, R"({"error":"request body too large"})");
        HttpResponse res = Answer(200, std::string(a->content), a->content_type);
        // The page itself must not be framed or cached with a stale token.
        res.headers.Set("X-Frame-Options", "DENY");
        res.headers.Set("X-Content-Type-Options", "nosniff");
        return Write(std::move(res));
      }
    }
    if (!srv_.TokenOk(h, false)) return Refuse(401, R"({"error":"unauthorized"})");
    if (too_large()) return Refuse(413, R"({"error":"request body too large"})");
    ReadBody(limit);
  }

  void ReadBody(uint64_t limit) {
    body_.emplace(std::move(*head_));
    head_.reset();
    body_->body_limit(limit);
    stream_.expires_after(srv_.opts.idle_timeout);
    http::async_read(stream_, buf_, *body_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == http::error::body_limit) return self->Refuse(413, R"({"error":"request body too large"})");
      if (ec || self->aborted_) return self->Close();
      self->Route(self->body_->release());
    });
  }

  void Route(http::request<http::string_body> req) {
    body_.reset();
    const std::string path(PathOf(req.target()));
    if (path == "/bridge/call" && req.method() == http::verb::post) {
      return OnPool([body = std::move(req.body())](BridgeServer::Impl& srv) mutable {
        return Answer(200, srv.Call(std::move(body)));
      });
    }
    if (path == "/bridge/constants" && req.method() == http::verb::get) {
      return Write(Answer(200, srv_.opts.constants.dump()));
    }
    if (!srv_.opts.fallback) return Write(Answer(404, R"({"error":"not found"})"));
    HttpRequest hr;
    hr.method = std::string(req.method_string());
    hr.target = std::string(req.target());
    for (const auto& f : req) hr.headers.Add(std::string(f.name_string()), std::string(f.value()));
    hr.body = std::move(req.body());
    OnPool([hr = std::move(hr)](BridgeServer::Impl& srv) {
      try {
        return srv.opts.fallback(hr);
      } catch (const std::exception& e) {
        logging::Error("page request failed", {{"target", hr.target}, {"err", e.what()}});
        return Answer(500, R"({"error":"internal error"})");
      }
    });
  }

  // Runs `make` on the pool and writes its answer back on the I/O thread.
  template <typename F>
  void OnPool(F make) {
    net::post(*srv_.pool, [self = shared_from_this(), make = std::move(make)]() mutable {
      HttpResponse res = make(self->srv_);
      auto ex = self->stream_.get_executor();
      // The connection goes back with the answer: it is only ever released on
      // the I/O thread.
      net::post(ex, [self = std::move(self), res = std::move(res)]() mutable {
        if (self->aborted_) return self->Close();
        self->Write(std::move(res));
      });
    });
  }

  // Answers and closes: a refused request's body is never read.
  void Refuse(int status, std::string body) {
    keep_alive_ = false;
    refused_ = true;
    Write(Answer(status, std::move(body)));
  }

  // After a refusal: what the client still sends is read and dropped for a
  // little while (a bounded amount), so that closing with unread bytes does
  // not reset the connection before the client has read the answer.
  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(srv_.opts.header_timeout);
    LingerRead(0);
  }
  void LingerRead(size_t dropped) {
    if (dropped > kLingerBytes) return Close();
    stream_.async_read_some(buf_.prepare(16384), [self = shared_from_this(), dropped](beast::error_code ec, size_t n) {
      if (ec || self->aborted_) return self->Close();
      self->buf_.consume(self->buf_.size());
      self->LingerRead(dropped + n);
    });
  }

  template <typename Res>
  void SetHeaders(Res& res, const HttpResponse& out) {
    for (const auto& [k, vals] : out.headers.All()) {
      for (const auto& val : vals) res.insert(k, val);
    }
    res.keep_alive(keep_alive_);
  }

  void Write(HttpResponse out) {
    if (out.file) return WriteFile(std::move(*out.file), out);
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(out.status), version_);
    SetHeaders(*res, out);
    res->body() = std::move(out.body);
    res->prepare_payload();
    stream_.expires_after(srv_.opts.idle_timeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      self->Written(ec);
    });
  }

  void Written(beast::error_code ec) {
    file_.reset();
    if (!ec && !aborted_ && refused_) return Linger();
    if (ec || aborted_ || !keep_alive_) return Close();
    NextRequest();
  }

  // A file slice goes out in chunks; the body never sits in memory whole.
  struct FileOut {
    SharedFd fd;
    int64_t pos = 0, left = 0;
    std::vector<char> chunk;
    http::response<http::buffer_body> res;
    std::optional<http::response_serializer<http::buffer_body>> sr;
  };

  void WriteFile(FileBody body, const HttpResponse& out) {
    if (!body.fd) {
      int fd = ::open(body.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) return Close();
      body.fd = ShareFd(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Close();
    }
    file_ = std::make_unique<FileOut>();
    file_->fd = std::move(body.fd);
    file_->pos = body.offset;
    file_->left = body.length;
    file_->res = http::response<http::buffer_body>(static_cast<http::status>(out.status), version_);
    SetHeaders(file_->res, out);
    file_->res.content_length(static_cast<uint64_t>(body.length));
    file_->res.body().data = nullptr;
    file_->res.body().more = true;
    file_->sr.emplace(file_->res);
    stream_.expires_after(srv_.opts.idle_timeout);
    http::async_write_header(stream_, *file_->sr, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || self->aborted_) return self->Close();
      self->NextChunk();
    });
  }

  void NextChunk() {
    FileOut& f = *file_;
    if (f.left == 0) {
      f.res.body().data = nullptr;
      f.res.body().more = false;
    } else {
      f.chunk.resize(static_cast<size_t>(std::min<int64_t>(f.left, kFileChunk)));
      ssize_t got = ::pread(*f.fd, f.chunk.data(), f.chunk.size(), f.pos);
      if (got <= 0) return Close();  // shrunk or unreadable: the answer cannot be completed
      f.pos += got;
      f.left -= got;
      f.res.body().data = f.chunk.data();
      f.res.body().size = static_cast<size_t>(got);
      f.res.body().more = f.left > 0;
    }
    stream_.expires_after(srv_.opts.idle_timeout);
    http::async_write(stream_, *f.sr, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == http::error::need_buffer) ec = {};
      if (ec || self->aborted_) return self->Close();
      if (self->file_->sr->is_done()) return self->Written(ec);
      self->NextChunk();
    });
  }

  // The socket and the buffered bytes go to an event-stream session.
  void Upgrade() {
    if (buf_.size() > 0) return Refuse(400, R"({"error":"bad request"})");
    stream_.expires_never();
    auto req = head_->release();
    head_.reset();
    auto session = std::make_shared<WsSession>(srv_, std::move(stream_));
    session->Run(std::move(req));
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> body_;
  std::unique_ptr<FileOut> file_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool aborted_ = false;
  bool refused_ = false;
};

}  // namespace

void BridgeServer::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopped || ec == net::error::operation_aborted) return;
    if (ec && ec != net::error::connection_aborted) {
      // Out of descriptors or memory: try again shortly, when some are back.
      if (!accept_failing) logging::Warn("bridge accept failed; retrying", {{"err", ec.message()}});
      accept_failing = true;
      accept_retry.expires_after(kAcceptBackoff);
      accept_retry.async_wait([this](beast::error_code wec) {
        if (!wec && !stopped) Accept();
      });
      return;
    }
    accept_failing = false;
    if (!ec) {
      if (open >= opts.max_connections) {
        beast::error_code cec;
        socket.close(cec);
      } else {
        std::make_shared<HttpConn>(*this, std::move(socket))->Start();
      }
    }
    Accept();
  });
}

std::string BridgeServer::Impl::Call(std::string body) const {
  auto malformed = [] {
    return nlohmann::json{{"error", nlohmann::json(NewJSError("invalidParameterError", "malformed call"))}}.dump();
  };
  nlohmann::json j;
  try {
    j = jsonx::ParseOutside(body);
  } catch (const nlohmann::json::exception&) {
    return malformed();
  }
  body = {};
  if (!j.is_object() || !j.contains("service") || !j.contains("method") || !j["service"].is_string() ||
      !j["method"].is_string()) {
    return malformed();
  }
  std::string name = j["service"].get<std::string>() + "." + j["method"].get<std::string>();
  nlohmann::json args = j.contains("args") ? std::move(j["args"]) : nlohmann::json::array();
  Result<nlohmann::json> r = Fail(Error::New("no bindings"));
  try {
    if (opts.bindings) r = opts.bindings->Call(opts.ctx, name, args);
  } catch (const std::exception& e) {
    logging::Error("bound method failed", {{"method", name}, {"err", e.what()}});
    r = Fail(Error::New(e.what()));
  }
  nlohmann::json out = r ? nlohmann::json{{"result", std::move(*r)}} : nlohmann::json{{"error", FormatError(r.error())}};
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void BridgeServer::Impl::Broadcast(std::string_view name, const nlohmann::json& data) {
  nlohmann::json frame{{"event", name}, {"data", data.is_null() ? nlohmann::json::array() : nlohmann::json::array({data})}};
  auto text = std::make_shared<const std::string>(frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  net::post(io, [this, text = std::move(text)] {
    if (stopped) return;
    for (BridgeConn* c : conns) c->Deliver(text);
  });
}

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
  impl->pool.emplace(std::max<size_t>(1, impl->opts.handler_threads));
  if (impl->opts.to_page) {
    impl->to_page_sub = impl->opts.to_page->Subscribe(
        "*", [p = impl.get()](std::string_view name, const nlohmann::json& data) { p->Broadcast(name, data); });
  }
  impl->Accept();
  impl->work.emplace(impl->io.get_executor());
  impl->io_thread = std::thread([p = impl.get()] { p->io.run(); });
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
}

uint16_t BridgeServer::Port() const { return impl_->port; }

std::string BridgeServer::URL() const { return fmt::format("http://127.0.0.1:{}/?token={}", impl_->port, impl_->opts.token); }

size_t BridgeServer::OpenConnections() const { return impl_->open; }

void BridgeServer::Stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  Impl& s = *impl_;
  s.to_page_sub.Reset();
  std::promise<void> closed;
  net::post(s.io, [&s, &closed] {
    beast::error_code ec;
    s.acceptor.close(ec);
    s.accept_retry.cancel();
    // Abort may not erase from `conns`: only a destructor does, and the
    // handlers holding the connections run later.
    for (BridgeConn* c : s.conns) c->Abort();
    closed.set_value();
  });
  closed.get_future().wait();
  // Bound methods still running finish; their answers go nowhere.
  s.pool->join();
  s.work.reset();
  s.io.stop();
  if (s.io_thread.joinable()) s.io_thread.join();
}

std::string NewBridgeToken() { return id::MustGenerateID(32); }

}  // namespace corvida::shell
