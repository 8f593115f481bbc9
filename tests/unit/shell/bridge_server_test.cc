#define BOOST_BEAST_USE_STD_STRING_VIEW 1
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>

#include <condition_variable>
#include <mutex>

#include "shell/bridge_server.h"
#include "support/temp_dir.h"

namespace corvida::shell {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct Reply {
  int status = 0;
  std::string body;
  http::response<http::string_body> raw;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bindings_.Bind("Echo.Say", [](std::string s) { return "said " + s; });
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
        res.file = FileBody{file_, 3, 5};
        return res;
      }
      res.status = 404;
      res.body = "fallback " + r.target;
      return res;
    };
    token_ = o.token;
    testing::WriteFile(file_, "0123456789");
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

}  // namespace
}  // namespace corvida::shell
