#include <utility>  // before Asio in C++23

#include "support/http_test_server.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace corvida::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                std::tolower(static_cast<unsigned char>(y)); });
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HttpRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
}

struct HttpTestServer::Impl : BodyStream {
  explicit Impl(HttpHandler h) : handler(std::move(h)), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acceptor.local_endpoint().port();
    accept_thread = std::thread([this] { AcceptLoop(); });
  }

  ~Impl() override {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    cv.notify_all();
    // Wake the blocking accept with a connection of our own.
    {
      asio::io_context wake_io;
      tcp::socket s(wake_io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    }
    accept_thread.join();
    {
      std::lock_guard lk(mu);
      for (auto& c : conns) {
        boost::system::error_code ec;
        c.socket.shutdown(tcp::socket::shutdown_both, ec);
      }
    }
    for (auto& c : conns) c.thread.join();
  }

  struct Conn {
    explicit Conn(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::thread thread;
  };

  void AcceptLoop() {
    for (;;) {
      Conn* conn = nullptr;
      {
        std::lock_guard lk(mu);
        conn = &conns.emplace_back(io);
      }
      boost::system::error_code ec;
      acceptor.accept(conn->socket, ec);
      std::lock_guard lk(mu);
      if (stopping || ec) {
        boost::system::error_code ignored;
        conn->socket.close(ignored);
        conns.pop_back();
        if (stopping) return;
        continue;
      }
      ++accepted;
      conn->thread = std::thread([this, conn] { Serve(conn->socket); });
    }
  }

  // Thread-local view of the connection a streaming handler writes to.
  static thread_local tcp::socket* current;

  bool Write(std::string_view data) override {
    if (Stopping()) return false;
    boost::system::error_code ec;
    asio::write(*current, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }
  bool Sleep(std::chrono::milliseconds d) override {
    std::unique_lock lk(mu);
    return !cv.wait_for(lk, d, [this] { return stopping; });
  }
  bool Stopping() {
    std::lock_guard lk(mu);
    return stopping;
  }

  static std::string Reason(int status) {
    return std::string(http::obsolete_reason(static_cast<http::status>(status)));
  }

  void Serve(tcp::socket& socket) {
    current = &socket;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) return;
      HttpRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req.body();
      {
        std::lock_guard lk(mu);
        requests.push_back(r);
      }
      HttpResponse resp = handler(r);
      std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) + "\r\n";
      for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
      const bool close = resp.stream && resp.stream_length < 0;
      if (close) {
        head += "Connection: close\r\n";
      } else {
        const int64_t length = resp.stream ? resp.stream_length : static_cast<int64_t>(resp.body.size());
        head += "Content-Length: " + std::to_string(length) + "\r\n";
      }
      head += "\r\n";
      if (!Write(head)) return;
      if (resp.stream) {
        resp.stream(*this);
        if (close) {
          socket.shutdown(tcp::socket::shutdown_both, ec);
          return;
        }
      } else if (r.method != "HEAD" && !Write(resp.body)) {
        return;
      }
      if (!req.keep_alive()) return;
    }
  }

  HttpHandler handler;
  asio::io_context io;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  std::thread accept_thread;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::list<Conn> conns;
  std::vector<HttpRequest> requests;
  int accepted = 0;  // connections served so far; guarded by mu
};

thread_local tcp::socket* HttpTestServer::Impl::current = nullptr;

HttpTestServer::HttpTestServer(HttpHandler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}
HttpTestServer::~HttpTestServer() = default;

uint16_t HttpTestServer::port() const { return impl_->port; }

std::string HttpTestServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

int HttpTestServer::Connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accepted;
}

std::vector<HttpRequest> HttpTestServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

uint16_t PickFreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool WaitForPort(uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace corvida::testing
