// The protocol over real local sockets: a Server in this process, peers that
// are either Clients or raw sockets writing hand-made frames.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/client.h"
#include "ipc/server.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace corvida::ipc {
namespace {

using namespace std::chrono_literals;
using corvida::testing::Eventually;

std::string Frame(std::string_view body) {
  auto n = static_cast<uint32_t>(body.size());
  std::string out{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff), static_cast<char>((n >> 16) & 0xff),
                  static_cast<char>((n >> 24) & 0xff)};
  out += body;
  return out;
}

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "sock";
    auto listener = platform::LocalListener::Listen(path_);
    ASSERT_TRUE(listener) << listener.error().Text();
    server_ = Server::New();
    ASSERT_TRUE(server_->RegisterHandler("echo", [](const Context&, const Request& r) -> Result<std::optional<Response>> {
      return Response{"", r.Payload};
    }));
    serve_ = std::thread([s = server_, l = std::move(*listener)]() mutable { (void)s->Serve(std::move(l)); });
  }
  void TearDown() override {
    server_->Shutdown();
    serve_.join();
  }

  std::shared_ptr<platform::LocalConn> Raw() {
    auto c = platform::DialLocal(path_);
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }
  std::shared_ptr<Client> Connect(std::vector<Option> opts = {}) {
    auto client = Client::New(NewTransport(Raw()), opts);
    EXPECT_TRUE(client);
    EXPECT_TRUE((*client)->Start(Context::Background()));
    return *client;
  }
  // Reads frames until the server closes the connection; returns how many came.
  static int FramesUntilClose(platform::LocalConn& c) {
    Transport t(std::shared_ptr<platform::LocalConn>(&c, [](platform::LocalConn*) {}));
    int n = 0;
    for (;;) {
      auto env = t.ReadEnvelope(Context::Background());
      if (!env) return env.error().Is(platform::ErrEndOfStream()) ? n : -1;
      ++n;
    }
  }

  corvida::testing::TempDir dir_;
  std::filesystem::path path_;
  std::shared_ptr<Server> server_;
  std::thread serve_;
};

TEST_F(ProtocolTest, MalformedFramesCloseOnlyTheirConnection) {
  auto healthy = Connect();
  const std::string too_big_header = Frame(std::string(kMaxMessageSize + 1, ' '));
  const std::string truncated = Frame(R"({"event":"echo","requestId":"1","payload":1})").substr(0, 20);
  for (const std::string& bytes : {Frame(""), too_big_header, Frame("{not json")}) {
    auto raw = Raw();
    ASSERT_TRUE(raw->WriteAll(bytes));
    EXPECT_EQ(FramesUntilClose(*raw), 0) << "frame of " << bytes.size() << " bytes";
  }
  {
    // The peer dies in the middle of a frame.
    auto raw = Raw();
    ASSERT_TRUE(Eventually([&] { return server_->ClientCount() == 2; }));
    ASSERT_TRUE(raw->WriteAll(truncated));
  }
  EXPECT_TRUE(Eventually([&] { return server_->ClientCount() == 1; }));
  auto reply = healthy->SendRequest(Context::Background(), "echo", "still here");
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->Payload, "still here");
}

TEST_F(ProtocolTest, AFrameOfExactlyTheLimitIsServed) {
  ASSERT_TRUE(server_->RegisterHandler("size", [](const Context&, const Request& r) -> Result<std::optional<Response>> {
    return Response{"", r.Payload.get<std::string>().size()};
  }));
  std::string head = R"({"event":"size","requestId":"big","payload":")";
  size_t text = kMaxMessageSize - head.size() - 2;
  std::string body = head + std::string(text, 'a') + "\"}";
  ASSERT_EQ(body.size(), kMaxMessageSize);
  auto raw = Raw();
  ASSERT_TRUE(raw->WriteAll(Frame(body)));
  Transport t(raw);
  auto env = t.ReadEnvelope(Context::Background());
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_EQ(env->RequestID, "big");
  EXPECT_EQ(env->Payload, text);
}

TEST_F(ProtocolTest, ErrorRepliesCarryTheClientCodeOrInternalError) {
  ASSERT_TRUE(server_->RegisterHandler("plain", [](const Context&, const Request&) -> Result<std::optional<Response>> {
    return Failf("disk on fire");
  }));
  ASSERT_TRUE(server_->RegisterHandler("js", [](const Context&, const Request&) -> Result<std::optional<Response>> {
    return Fail(Error::Wrap("start", NewJSError("diskFullError")));
  }));
  ASSERT_TRUE(server_->RegisterHandler("nocode", [](const Context&, const Request&) -> Result<std::optional<Response>> {
    JSError e;
    e.Message = "soft";
    return Fail(Error(e));
  }));
  ASSERT_TRUE(server_->RegisterHandler("empty", [](const Context&, const Request&) -> Result<std::optional<Response>> {
    return Response{};
  }));
  auto client = Connect();
  struct Case {
    const char* event;
    const char* code;
    bool has_error;
  };
  for (const Case& c : {Case{"plain", "INTERNAL_ERROR", true}, Case{"js", "diskFullError", true},
                        Case{"nocode", "OK", true}, Case{"empty", "OK", false}}) {
    auto reply = client->SendRequest(Context::Background(), c.event, nullptr);
    ASSERT_TRUE(reply) << c.event << ": " << reply.error().Text();
    EXPECT_TRUE(reply->Reply);
    EXPECT_EQ(reply->Code, c.code) << c.event;
    EXPECT_EQ(reply->Payload.is_object() && reply->Payload.contains("error"), c.has_error) << reply->Payload;
  }
  auto plain = client->SendRequest(Context::Background(), "plain", nullptr);
  EXPECT_EQ(plain->Payload["error"], "disk on fire");
}

TEST_F(ProtocolTest, RepliesLeaveInCompletionOrderWithTheirOwnIds) {
  std::latch fast_done(1);
  ASSERT_TRUE(server_->RegisterHandler("slow", [&](const Context&, const Request&) -> Result<std::optional<Response>> {
    fast_done.wait();
    return Response{"", "slow"};
  }));
  ASSERT_TRUE(server_->RegisterHandler("fast", [&](const Context&, const Request&) -> Result<std::optional<Response>> {
    return Response{"", "fast"};
  }));
  auto raw = Raw();
  ASSERT_TRUE(raw->WriteAll(Frame(R"({"event":"slow","requestId":"A","payload":null})") +
                            Frame(R"({"event":"fast","requestId":"B","payload":null})")));
  Transport t(raw);
  auto first = t.ReadEnvelope(Context::Background());
  ASSERT_TRUE(first);
  fast_done.count_down();
  auto second = t.ReadEnvelope(Context::Background());
  ASSERT_TRUE(second);
  EXPECT_EQ(first->RequestID, "B");
  EXPECT_EQ(first->Payload, "fast");
  EXPECT_EQ(second->RequestID, "A");
  EXPECT_EQ(second->Payload, "slow");
}

TEST_F(ProtocolTest, ARequestWithoutIdRunsButIsNeverAnswered) {
  std::atomic<int> runs{0};
  ASSERT_TRUE(server_->RegisterHandler("count", [&](const Context&, const Request&) -> Result<std::optional<Response>> {
    ++runs;
    return Response{"", "counted"};
  }));
  auto raw = Raw();
  ASSERT_TRUE(raw->WriteAll(Frame(R"({"event":"count","payload":null})")));
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  ASSERT_TRUE(raw->WriteAll(Frame(R"({"event":"echo","requestId":"after","payload":2})")));
  Transport t(raw);
  auto next = t.ReadEnvelope(Context::Background());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->RequestID, "after");
}

TEST_F(ProtocolTest, UnknownEventsGetNoReplyAndTheRequestTimesOut) {
  auto client = Connect({WithRequestTimeout(50ms)});
  auto reply = client->SendRequest(Context::Background(), "nobody-listens", nullptr);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Is(ErrDeadlineExceeded())) << reply.error().Text();
}

TEST_F(ProtocolTest, ClosingThePeerFailsAWaitingRequestAtOnce) {
  std::latch entered(1);
  ASSERT_TRUE(server_->RegisterHandler("hang", [&](const Context& ctx, const Request&) -> Result<std::optional<Response>> {
    entered.count_down();
    ctx.Wait();
    return std::nullopt;
  }));
  auto client = Connect({WithRequestTimeout(0ms)});  // no time-out: only the close can end the wait
  auto pending = std::async(std::launch::async, [&] { return client->SendRequest(Context::Background(), "hang", nullptr); });
  entered.wait();
  server_->Shutdown();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto reply = pending.get();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Is(ErrCanceled()));
  EXPECT_TRUE(client->Done().WaitFor(20s));
}

TEST_F(ProtocolTest, BroadcastReachesEveryClient) {
  std::atomic<int> got{0};
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    auto raw = Client::New(NewTransport(Raw()));
    ASSERT_TRUE(raw);
    ASSERT_TRUE((*raw)->RegisterHandler("tick", [&](const Context&, const Request& r) -> Result<std::optional<Response>> {
      if (r.Payload == 42 && r.RequestID.empty()) ++got;
      return std::nullopt;
    }));
    ASSERT_TRUE((*raw)->Start(Context::Background()));
    clients.push_back(*raw);
  }
  ASSERT_TRUE(Eventually([&] { return server_->ClientCount() == 3; }));
  server_->Broadcast(Context::Background(), "tick", 42);
  EXPECT_TRUE(Eventually([&] { return got == 3; }));
  for (auto& c : clients) (void)c->Close();
  EXPECT_TRUE(Eventually([&] { return server_->ClientCount() == 0; }));
}

TEST(Client, RegistrationChecks) {
  auto client = Client::New(nullptr);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "native: transport is required");
  corvida::testing::TempDir dir;
  auto listener = platform::LocalListener::Listen(dir / "s");
  ASSERT_TRUE(listener);
  auto conn = platform::DialLocal(dir / "s");
  ASSERT_TRUE(conn);
  auto c = *Client::New(NewTransport(*conn));
  auto noop = [](const Context&, const Request&) -> Result<std::optional<Response>> { return std::nullopt; };
  EXPECT_TRUE(c->RegisterHandler("", noop).error().Is(ErrEmptyEvent()));
  EXPECT_EQ(c->RegisterHandler("x", nullptr).error().Text(), "native: handler must not be nil");
  ASSERT_TRUE(c->RegisterHandler("x", noop));
  EXPECT_EQ(c->RegisterHandler("x", noop).error().Text(), "native: handler already registered for event \"x\"");
}

TEST(LocalListener, ReplacesOnlyAStaleSocket) {
  corvida::testing::TempDir dir;
  auto path = dir / "s";
  {
    auto first = platform::LocalListener::Listen(path);
    ASSERT_TRUE(first);
    EXPECT_FALSE(platform::LocalListener::Listen(path)) << "a live listener must not be replaced";
  }
  // A socket file left behind by a program that died: bound, then closed
  // without removing the file.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(path));
  auto replaced = platform::LocalListener::Listen(path);
  ASSERT_TRUE(replaced) << replaced.error().Text();
  EXPECT_TRUE(platform::DialLocal(path));

  corvida::testing::WriteFile(dir / "plain", "data");
  EXPECT_FALSE(platform::LocalListener::Listen(dir / "plain")) << "a file that is not a socket is never removed";
  EXPECT_EQ(corvida::testing::ReadFile(dir / "plain"), "data");
}

}  // namespace
}  // namespace corvida::ipc
