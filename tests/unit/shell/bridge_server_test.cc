#define BOOST_BEAST_USE_STD_STRING_VIEW 1
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "shell/bridge_server.h"
#include "shell/file_route.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace corvida::shell {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A plain client socket. Reads give up after 10 s, so that a server that
// never answers or never closes fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  struct Got {
    std::string data;
    bool closed = false;  ///< the server closed; false: still open after 10 s
  };
  Got ReadToEnd() {
    Got g;
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        g.data.append(buf, static_cast<size_t>(n));
        continue;
      }
      g.closed = n == 0 || errno == ECONNRESET;
      return g;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The status code of a raw answer, 0 when there is none.
int StatusOf(const std::string& raw) {
  if (raw.size() < 12 || !raw.starts_with("HTTP/1.1 ")) return 0;
  return std::atoi(raw.substr(9, 3).c_str());
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Resident memory of this process, in KiB.
long RssKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// Polls `done` for up to 10 s.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A keep-alive connection that has had one answer and stays open.
struct KeptConn {
  net::io_context io;
  tcp::socket socket{io};
  int status = 0;
};

struct Reply {
  int status = 0;
  std::string body;
  http::response<http::string_body> raw;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bindings_.Bind("Echo.Say", [](std::string s) { return "said " + s; });
    testing::WriteFile(file_, "0123456789");
    Restart([](BridgeOptions&) {});
  }

  // (Re)starts the server with the usual options, adjusted by `tune`.
  void Restart(const std::function<void(BridgeOptions&)>& tune) {
    server_.reset();
    BridgeOptions o;
    o.token = NewBridgeToken();
    o.bindings = &bindings_;
    o.to_page = &to_page_;
    o.from_page = &from_page_;
    o.constants = {{"NetworkRule", {{"SYSTEM", "system"}}}};
    o.assets = [](std::string_view path) -> std::optional<StaticAsset> {
      if (path == "/index.html") return StaticAsset{"<html>page</html>", "text/html"};
      return std::nullopt;
    };
    o.fallback = [this](const HttpRequest& r) {
      HttpResponse res;
      if (r.target == "/big") {
        res.status = 206;
        res.file = FileBody{file_, 3, 5, {}};
        return res;
      }
      res.status = 404;
      res.body = "fallback " + r.target;
      return res;
    };
    tune(o);
    token_ = o.token;
    server_ = std::move(BridgeServer::Start(std::move(o)).value());
  }

  Reply Request(http::verb verb, std::string target, std::string body, std::map<std::string, std::string> headers,
                std::string host = "") {
    net::io_context io;
    tcp::socket s(io);
    s.connect({net::ip::make_address("127.0.0.1"), server_->Port()});
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host.empty() ? fmt::format("127.0.0.1:{}", server_->Port()) : host);
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    Reply r;
    http::read(s, buf, r.raw);
    r.status = static_cast<int>(r.raw.result_int());
    r.body = r.raw.body();
    return r;
  }
  std::string Host() const { return fmt::format("127.0.0.1:{}", server_->Port()); }
  std::string GetPage(bool keep_alive) const {
    return fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nConnection: {}\r\n\r\n", Host(),
                       keep_alive ? "keep-alive" : "close");
  }
  std::unique_ptr<KeptConn> Keep() {
    auto k = std::make_unique<KeptConn>();
    k->socket.connect({net::ip::make_address("127.0.0.1"), server_->Port()});
    http::request<http::string_body> req{http::verb::get, "/", 11};
    req.set(http::field::host, Host());
    req.keep_alive(true);
    http::write(k->socket, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(k->socket, buf, res);
    k->status = static_cast<int>(res.result_int());
    return k;
  }

  Reply CallEcho(std::map<std::string, std::string> headers, std::string host = "") {
    return Request(http::verb::post, "/bridge/call", R"({"service":"Echo","method":"Say","args":["hi"]})",
                   std::move(headers), std::move(host));
  }

  corvida::testing::TempDir tmp_;
  std::filesystem::path file_ = tmp_ / "media.bin";
  Bindings bindings_;
  EventBus to_page_, from_page_;
  std::string token_;
  std::unique_ptr<BridgeServer> server_;
};

TEST_F(BridgeTest, PageLoadsWithoutTokenAndCallsNeedIt) {
  auto page = Request(http::verb::get, "/", "", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>page</html>");
  auto ok = CallEcho({{"X-Corvida-Token", token_}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(nlohmann::json::parse(ok.body)["result"], "said hi");
  EXPECT_TRUE(ok.raw["Access-Control-Allow-Origin"].empty());
}

TEST_F(BridgeTest, RefusesWhatThePageDidNotSend) {
  const std::string port = std::to_string(server_->Port());
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"no token", {}, "", 401},
      {"wrong token", {{"X-Corvida-Token", std::string(32, 'a')}}, "", 401},
      {"token in query only", {}, "", 401},
      {"foreign host", {{"X-Corvida-Token", token_}}, "evil.example:" + port, 403},
      {"foreign origin", {{"X-Corvida-Token", token_}, {"Origin", "http://evil.example"}}, "", 403},
  };
  for (const auto& c : cases) EXPECT_EQ(CallEcho(c.headers, c.host).status, c.status) << c.name;
  // The token in the query does not open the call endpoint.
  EXPECT_EQ(Request(http::verb::post, "/bridge/call?token=" + token_, "{}", {}).status, 401);
  EXPECT_EQ(Request(http::verb::get, "/other", "", {}).status, 401);
  EXPECT_EQ(CallEcho({{"X-Corvida-Token", token_}, {"Origin", "http://localhost:" + port}}).status, 200);
}

TEST_F(BridgeTest, ConstantsAndFallbackWithStreamedFile) {
  auto c = Request(http::verb::get, "/bridge/constants", "", {{"X-Corvida-Token", token_}});
  EXPECT_EQ(nlohmann::json::parse(c.body)["NetworkRule"]["SYSTEM"], "system");
  auto fb = Request(http::verb::get, "/x?y=1", "", {{"X-Corvida-Token", token_}});
  EXPECT_EQ(fb.status, 404);
  EXPECT_EQ(fb.body, "fallback /x?y=1");
  auto big = Request(http::verb::get, "/big", "", {{"X-Corvida-Token", token_}});
  EXPECT_EQ(big.status, 206);
  EXPECT_EQ(big.body, "34567");
}

TEST_F(BridgeTest, EventsFlowBothWaysOverTheWebSocket) {
  std::mutex mu;
  std::condition_variable cv;
  nlohmann::json got;
  auto sub = from_page_.Subscribe("app:heartbeat:ack", [&](std::string_view, const nlohmann::json& d) {
    std::lock_guard lk(mu);
    got = d.is_null() ? nlohmann::json("null") : d;
    cv.notify_all();
  });

  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), server_->Port()});
  beast::error_code ec;
  websocket::stream<tcp::socket> bad(io);
  bad.next_layer().connect({net::ip::make_address("127.0.0.1"), server_->Port()});
  bad.handshake(fmt::format("127.0.0.1:{}", server_->Port()), "/bridge/events?token=wrong", ec);
  EXPECT_TRUE(ec);

  ws.handshake(fmt::format("127.0.0.1:{}", server_->Port()), "/bridge/events?token=" + token_);
  // The session registers asynchronously; emit until the first frame arrives.
  beast::flat_buffer buf;
  std::thread emitter([&] {
    for (int i = 0; i < 50; ++i) {
      to_page_.Emit("app:heartbeat", nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  ws.read(buf);
  emitter.join();
  auto frame = nlohmann::json::parse(beast::buffers_to_string(buf.data()));
  EXPECT_EQ(frame, (nlohmann::json{{"event", "app:heartbeat"}, {"data", nlohmann::json::array()}}));

  ws.write(net::buffer(std::string(R"({"event":"app:heartbeat:ack","data":[{"ok":true}]})")));
  std::unique_lock lk(mu);
  cv.wait_for(lk, std::chrono::seconds(10), [&] { return !got.is_null(); });
  EXPECT_EQ(got, (nlohmann::json{{"ok", true}}));
}

// Events sent while a page's handshake is still being answered wait for it:
// a frame written in the middle of the handshake's own answer used to abort
// the program.
TEST_F(BridgeTest, EventsDuringTheHandshakeWaitForIt) {
  std::atomic<bool> stop{false};
  std::thread emitter([&] {
    while (!stop) to_page_.Emit("app:heartbeat", nullptr);
  });
  for (int i = 0; i < 20; ++i) {
    net::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), server_->Port()});
    ws.handshake(fmt::format("127.0.0.1:{}", server_->Port()), "/bridge/events?token=" + token_);
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(nlohmann::json::parse(beast::buffers_to_string(buf.data()))["event"], "app:heartbeat");
  }
  stop = true;
  emitter.join();
}

// Connections wait on the server's I/O thread: holding many open adds no
// thread per connection.
TEST_F(BridgeTest, OpenConnectionsAddNoThreads) {
  const size_t before = CountEntries("/proc/self/task");
  std::vector<std::unique_ptr<KeptConn>> held;
  for (int i = 0; i < 24; ++i) {
    held.push_back(Keep());
    EXPECT_EQ(held.back()->status, 200);
  }
  EXPECT_LT(CountEntries("/proc/self/task"), before + 4);
  EXPECT_EQ(server_->OpenConnections(), 24u);
  held.clear();
  EXPECT_TRUE(WaitFor([&] { return server_->OpenConnections() == 0; }));
}

TEST_F(BridgeTest, ConnectionsOverTheCapAreClosedAtOnce) {
  Restart([](BridgeOptions& o) { o.max_connections = 4; });
  std::vector<std::unique_ptr<KeptConn>> held;
  for (int i = 0; i < 4; ++i) held.push_back(Keep());

  RawClient extra(server_->Port());
  ASSERT_TRUE(extra.Connected());
  extra.Send(GetPage(false));
  auto refused = extra.ReadToEnd();
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.data, "");

  // Room again once one of them ends.
  held.pop_back();
  ASSERT_TRUE(WaitFor([&] { return server_->OpenConnections() == 3; }));
  RawClient again(server_->Port());
  again.Send(GetPage(false));
  EXPECT_EQ(StatusOf(again.ReadToEnd().data), 200);
}

// Restores the descriptor limit and closes the fillers, however the test ends.
struct DescriptorSqueeze {
  rlimit old{};
  std::vector<int> fillers;
  ~DescriptorSqueeze() {
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
  }
};

// With every descriptor in use, accepting fails; the server retries and
// answers once descriptors are free again.
TEST_F(BridgeTest, AcceptingResumesWhenDescriptorsAreBack) {
  corvida::testing::LogCapture logs;
  // Sanitizer builds check the type of each polymorphic call the first time
  // it is made, through a pipe: make the calls of a failed accept's log line
  // once while descriptors are still there.
  logging::Warn("descriptors run out next", {{"err", boost::system::error_code(EMFILE, boost::system::system_category()).message()}});
  // The same holds for the first call into a pool thread's body, which the
  // server's handler threads may make late on a busy machine: make it here.
  {
    net::thread_pool warm(1);
    warm.join();
  }
  const std::string request = GetPage(false);
  RawClient::Got got;
  {
    DescriptorSqueeze squeeze;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &squeeze.old), 0);
    int highest = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::atoi(e.path().filename().c_str()));
    }
    rlimit low = squeeze.old;
    low.rlim_cur = static_cast<rlim_t>(highest) + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    int err = 0;
    while (err == 0 && squeeze.fillers.size() < low.rlim_cur) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) err = errno;
      else squeeze.fillers.push_back(fd);
    }
    ASSERT_EQ(err, EMFILE);
    ASSERT_FALSE(squeeze.fillers.empty());
    ::close(squeeze.fillers.back());
    squeeze.fillers.pop_back();

    RawClient c(server_->Port());  // the last free descriptor
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send(request));
    EXPECT_TRUE(WaitFor([&] { return logs.Find("bridge accept failed; retrying") != nullptr; }));
    // Descriptors come back here; the answer must follow.
    ::close(squeeze.fillers.back());
    squeeze.fillers.pop_back();
    for (int fd : squeeze.fillers) ::close(fd);
    squeeze.fillers.clear();
    ::setrlimit(RLIMIT_NOFILE, &squeeze.old);
    got = c.ReadToEnd();
  }
  EXPECT_EQ(StatusOf(got.data), 200);
  EXPECT_NE(got.data.find("<html>page</html>"), std::string::npos);
}

// Who is asking is decided on the header: a refused request's body is never
// waited for, and bodies over the route's limit are refused up front.
TEST_F(BridgeTest, HeadersAreJudgedBeforeAnyBodyIsRead) {
  const std::string port = std::to_string(server_->Port());
  struct Case {
    std::string name, head;
    int status;
  };
  const std::string huge = "Content-Length: 536870912\r\n";
  const Case cases[] = {
      {"foreign host", "POST /bridge/call HTTP/1.1\r\nHost: evil.example:" + port + "\r\nX-Corvida-Token: " + token_ +
                           "\r\n" + huge,
       403},
      {"foreign origin", "POST /bridge/call HTTP/1.1\r\nHost: " + Host() + "\r\nOrigin: http://evil.example\r\n" +
                             "X-Corvida-Token: " + token_ + "\r\n" + huge,
       403},
      {"no token", "POST /bridge/call HTTP/1.1\r\nHost: " + Host() + "\r\n" + huge, 401},
      {"call over the limit", "POST /bridge/call HTTP/1.1\r\nHost: " + Host() + "\r\nX-Corvida-Token: " + token_ +
                                  "\r\nContent-Length: 2097152\r\n",
       413},
      {"chunk over the limit", "POST /bridge/call HTTP/1.1\r\nHost: " + Host() + "\r\nX-Corvida-Token: " + token_ +
                                   "\r\nTransfer-Encoding: chunked\r\n\r\n200000",
       413},
      {"body on a GET route", "GET /bridge/constants HTTP/1.1\r\nHost: " + Host() + "\r\nX-Corvida-Token: " + token_ +
                                  "\r\nContent-Length: 10\r\n",
       413},
  };
  for (const auto& c : cases) {
    RawClient client(server_->Port());
    ASSERT_TRUE(client.Send(c.head + "\r\n")) << c.name;
    auto got = client.ReadToEnd();
    EXPECT_EQ(StatusOf(got.data), c.status) << c.name;
    EXPECT_TRUE(got.closed) << c.name;
  }
  // A call just under the limit still goes through.
  const std::string arg(900 * 1024, 'a');
  auto ok = Request(http::verb::post, "/bridge/call",
                    nlohmann::json{{"service", "Echo"}, {"method", "Say"}, {"args", {arg}}}.dump(),
                    {{"X-Corvida-Token", token_}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(nlohmann::json::parse(ok.body)["result"], "said " + arg);
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Nesting 100,000 deep: refused when decoded, for calls and for event frames
// alike; the server goes on serving.
TEST_F(BridgeTest, DeeplyNestedJsonIsRefused) {
  auto deep = Request(http::verb::post, "/bridge/call",
                      R"({"service":"Echo","method":"Say","args":)" + Nested(100000) + "}",
                      {{"X-Corvida-Token", token_}});
  EXPECT_EQ(deep.status, 200);
  EXPECT_EQ(nlohmann::json::parse(deep.body)["error"]["clientCode"], "invalidParameterError") << deep.body;
  EXPECT_EQ(nlohmann::json::parse(CallEcho({{"X-Corvida-Token", token_}}).body)["result"], "said hi");

  std::mutex mu;
  std::condition_variable cv;
  std::vector<nlohmann::json> got;
  auto sub = from_page_.Subscribe("*", [&](std::string_view, const nlohmann::json& d) {
    std::lock_guard lk(mu);
    got.push_back(d);
    cv.notify_all();
  });
  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), server_->Port()});
  ws.handshake(Host(), "/bridge/events?token=" + token_);
  ws.write(net::buffer(R"({"event":"deep","data":)" + Nested(100000) + "}"));
  ws.write(net::buffer(std::string(R"({"event":"flat","data":[7]})")));
  std::unique_lock lk(mu);
  cv.wait_for(lk, 10s, [&] { return !got.empty(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], 7);
}

// A page that stops reading its event stream is dropped once its queue is
// full, instead of queueing without end.
TEST_F(BridgeTest, PageThatStopsReadingIsDropped) {
  Restart([](BridgeOptions& o) { o.max_queued_event_bytes = 256 * 1024; });
  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), server_->Port()});
  ws.handshake(Host(), "/bridge/events?token=" + token_);
  const nlohmann::json big = std::string(16 * 1024, 'x');
  int sent = 0;
  // 64 MiB at most: far more than the socket buffers hold.
  for (; sent < 4096 && server_->OpenConnections() > 0; ++sent) to_page_.Emit("app:big", big);
  ASSERT_TRUE(WaitFor([&] { return server_->OpenConnections() == 0; }));
  int frames = 0;
  beast::error_code ec;
  for (;;) {
    beast::flat_buffer buf;
    ws.read(buf, ec);
    if (ec) break;
    ++frames;
  }
  EXPECT_LT(frames, sent);
}

TEST_F(BridgeTest, FailedHandshakeClosesTheConnection) {
  RawClient c(server_->Port());
  // An upgrade without Sec-WebSocket-Key.
  c.Send("GET /bridge/events?token=" + token_ + " HTTP/1.1\r\nHost: " + Host() +
         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n");
  auto got = c.ReadToEnd();
  EXPECT_EQ(StatusOf(got.data), 400);
  EXPECT_TRUE(got.closed);
  EXPECT_TRUE(WaitFor([&] { return server_->OpenConnections() == 0; }));
}

TEST_F(BridgeTest, FailedWriteDropsTheSession) {
  {
    net::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), server_->Port()});
    ws.handshake(Host(), "/bridge/events?token=" + token_);
    // Gone with a reset: the next write fails.
    linger lg{1, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  EXPECT_TRUE(WaitFor([&] {
    to_page_.Emit("app:heartbeat", nullptr);
    return server_->OpenConnections() == 0;
  }));
}

// Connections that send nothing, half a header, a header byte by byte, or
// nothing more after an answer are closed.
TEST_F(BridgeTest, SilentAndSlowConnectionsAreClosed) {
  Restart([](BridgeOptions& o) {
    o.header_timeout = 200ms;
    o.idle_timeout = 400ms;
  });
  struct Case {
    std::string name, send;
    int status;  // of the answer before closing; 0: no answer
  };
  const Case cases[] = {
      {"nothing", "", 0},
      {"half a header", "GET / HTTP/1.1\r\nHost: " + Host() + "\r\n", 0},
      {"idle after an answer", GetPage(true), 200},
  };
  for (const auto& c : cases) {
    RawClient client(server_->Port());
    if (!c.send.empty()) client.Send(c.send);
    auto got = client.ReadToEnd();
    EXPECT_TRUE(got.closed) << c.name;
    EXPECT_EQ(StatusOf(got.data), c.status) << c.name;
  }

  RawClient trickle(server_->Port());
  const std::string head = "GET / HTTP/1.1\r\nHost: " + Host() + "\r\nX-Pad: " + std::string(400, 'p');
  for (char ch : head) {
    if (!trickle.Send(std::string(1, ch))) break;
    std::this_thread::sleep_for(25ms);
  }
  auto got = trickle.ReadToEnd();
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.data, "");
}

// Stop ends every kind of connection: one between requests, one in the
// middle of a header and an event stream.
TEST_F(BridgeTest, StopClosesEveryConnection) {
  auto kept = Keep();
  RawClient half(server_->Port());
  half.Send("GET / HTTP/1.1\r\nHost: " + Host() + "\r\n");
  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), server_->Port()});
  ws.handshake(Host(), "/bridge/events?token=" + token_);
  ASSERT_TRUE(WaitFor([&] { return server_->OpenConnections() == 3; }));

  server_->Stop();
  EXPECT_TRUE(half.ReadToEnd().closed);
  beast::error_code ec;
  char byte;
  kept->socket.read_some(net::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, net::error::eof);
  beast::flat_buffer buf;
  ws.read(buf, ec);
  EXPECT_TRUE(ec);
}

// The file sent is the one the route checked, even when its name leads
// elsewhere by the time the answer is written.
TEST_F(BridgeTest, TheFileSentIsTheFileChecked) {
  Restart([this](BridgeOptions& o) {
    o.fallback = [this](const HttpRequest& r) {
      HttpResponse res = ReadFileHandler(r);
      // Now a pipe nobody writes to.
      fs::remove(file_);
      ::mkfifo(file_.c_str(), 0600);
      return res;
    };
  });
  auto r = Request(http::verb::post, std::string(kFileReadPath), "path=" + file_.string(),
                   {{"X-Corvida-Token", token_}, {"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
}

// Many short requests, each on its own connection, as any local process can
// send them: threads, descriptors and memory come back to where they were.
// Runs when CORVIDA_BRIDGE_SOAK gives the number of requests (bench/soak-bridge).
TEST_F(BridgeTest, SoakOfShortRequests) {
  const char* env = std::getenv("CORVIDA_BRIDGE_SOAK");
  if (!env) GTEST_SKIP() << "set CORVIDA_BRIDGE_SOAK=<requests>";
  const int n = std::atoi(env);
  const std::string call = R"({"service":"Echo","method":"Say","args":["hi"]})";
  const std::string with_token = fmt::format(
      "POST /bridge/call HTTP/1.1\r\nHost: {}\r\nX-Corvida-Token: {}\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      Host(), token_, call.size(), call);
  const std::string without_token = fmt::format(
      "POST /bridge/call HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}", Host(),
      call.size(), call);
  int failures = 0;
  auto run = [&](int count) {
    for (int i = 0; i < count; ++i) {
      RawClient c(server_->Port());
      c.Send(i % 2 ? with_token : without_token);
      if (StatusOf(c.ReadToEnd().data) != (i % 2 ? 200 : 401)) ++failures;
    }
    WaitFor([&] { return server_->OpenConnections() == 0; });
  };
  run(std::max(1, n / 4));  // warm-up: the allocator's pools and caches settle
  const size_t tasks0 = CountEntries("/proc/self/task"), fds0 = CountEntries("/proc/self/fd");
  const long rss0 = RssKiB();
  const auto t0 = std::chrono::steady_clock::now();
  run(n);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const size_t tasks1 = CountEntries("/proc/self/task"), fds1 = CountEntries("/proc/self/fd");
  const long rss1 = RssKiB();
  std::printf("bridge soak: %d requests in %.1f s; threads %zu -> %zu; descriptors %zu -> %zu; RSS %ld -> %ld KiB\n",
              n, secs, tasks0, tasks1, fds0, fds1, rss0, rss1);
  EXPECT_EQ(failures, 0);
  EXPECT_LE(tasks1 * 10, tasks0 * 11);
  EXPECT_EQ(fds1, fds0);
  EXPECT_LE(rss1 * 10, rss0 * 11);
}

}  // namespace
}  // namespace corvida::shell
