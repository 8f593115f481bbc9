// The protocol over real local sockets: a Server in this process, peers that
// are either Clients or raw sockets writing hand-made frames.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/logging.h"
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
    server_ = Server::New(ServerOptions());
    ASSERT_TRUE(server_->RegisterHandler("echo", [](const Context&, const Request& r) -> Result<std::optional<Response>> {
      return Response{"", r.Payload};
    }));
    serve_ = std::thread([s = server_, l = std::move(*listener)]() mutable { (void)s->Serve(std::move(l)); });
  }
  void TearDown() override {
    server_->Shutdown();
    serve_.join();
  }
  virtual std::vector<Option> ServerOptions() const { return {}; }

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

// Every request is answered: an unknown event and a handler that throws
// get an error code instead of leaving the peer to its time-out.
TEST_F(ProtocolTest, UnknownEventsAndThrowingHandlersAreAnswered) {
  ASSERT_TRUE(server_->RegisterHandler("throws", [](const Context&, const Request&) -> Result<std::optional<Response>> {
    throw std::runtime_error("secret detail");
  }));
  auto client = Connect({WithRequestTimeout(0ms)});  // no time-out: only a reply ends the wait
  struct Case {
    const char* event;
    const char* code;
  };
  for (const Case& c : {Case{"nobody-listens", "unknownEventError"}, Case{"throws", "internalError"}}) {
    auto reply = std::async(std::launch::async, [&] { return client->SendRequest(Context::Background(), c.event, 1); });
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready) << c.event;
    auto env = reply.get();
    ASSERT_TRUE(env) << env.error().Text();
    EXPECT_TRUE(env->Reply);
    EXPECT_EQ(env->Code, c.code);
    EXPECT_EQ(env->Payload.dump().find("secret"), std::string::npos) << "the exception's text stays in the log";
  }
  // A one-way event for nobody is still dropped without an answer.
  auto raw = Raw();
  ASSERT_TRUE(raw->WriteAll(Frame(R"({"event":"nobody-listens","payload":null})") +
                            Frame(R"({"event":"echo","requestId":"after","payload":2})")));
  Transport t(raw);
  auto next = t.ReadEnvelope(Context::Background());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->RequestID, "after");
}

int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A payload nested far deeper than any message needs is refused when the
// frame is read: the connection ends, the program and the other clients live on.
TEST_F(ProtocolTest, DeeplyNestedFramesAreRefused) {
  auto healthy = Connect();
  for (int depth : {65, 100000}) {
    auto raw = Raw();
    std::string body = R"({"event":"echo","requestId":"deep","payload":)" + std::string(static_cast<size_t>(depth), '[') +
                       std::string(static_cast<size_t>(depth), ']') + "}";
    ASSERT_LT(body.size(), kMaxMessageSize);
    ASSERT_TRUE(raw->WriteAll(Frame(body)));
    EXPECT_EQ(FramesUntilClose(*raw), 0) << depth;
  }
  // 64 levels are accepted and answered whole.
  nlohmann::json deep = 1;
  for (int i = 0; i < 63; ++i) deep = nlohmann::json::array({std::move(deep)});
  auto reply = healthy->SendRequest(Context::Background(), "echo", deep);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->Payload, deep);
}

// Clients that never read get their events queued to a bound, then are
// disconnected; the server starts no thread per event and keeps serving
// the clients that do read.
class SlowReaderTest : public ProtocolTest {
 protected:
  std::vector<Option> ServerOptions() const override { return {WithSendQueue(32, 256 * 1024)}; }
};

TEST_F(SlowReaderTest, ClientsThatDoNotReadAreDisconnected) {
  std::atomic<int> got{0};
  auto reader = Client::New(NewTransport(Raw()));
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*reader)->RegisterHandler("tick", [&](const Context&, const Request&) -> Result<std::optional<Response>> {
    ++got;
    return std::nullopt;
  }));
  ASSERT_TRUE((*reader)->Start(Context::Background()));
  std::vector<std::shared_ptr<platform::LocalConn>> stalled;
  for (int i = 0; i < 5; ++i) stalled.push_back(Raw());
  ASSERT_TRUE(Eventually([&] { return server_->ClientCount() == 6; }));
  const int threads_before = Threads();
  const nlohmann::json payload = std::string(8 * 1024, 'x');
  constexpr int kEvents = 300;  // 2.4 MiB per client: beyond the queue and any socket buffer
  int peak = 0;
  for (int i = 0; i < kEvents; ++i) {
    server_->Broadcast(Context::Background(), "tick", payload);
    if (i % 25 == 0) peak = std::max(peak, Threads());
    // Lets the reader keep pace: it must not fall a whole queue behind.
    if (i % 8 == 0) {
      ASSERT_TRUE(Eventually([&] { return got > i - 16; })) << got;
    }
  }
  EXPECT_LE(peak, threads_before + 16) << "no thread per event";
  EXPECT_TRUE(Eventually([&] { return server_->ClientCount() == 1; })) << server_->ClientCount();
  EXPECT_TRUE(Eventually([&] { return got == kEvents; })) << got;
  auto r = (*reader)->SendRequest(Context::Background(), "echo", "alive");
  ASSERT_TRUE(r) << r.error().Text();
  (void)(*reader)->Close();
}

// A peer sending many requests at once gets a bounded number of handlers
// running; the others wait unread and are all answered in the end.
TEST_F(ProtocolTest, HandlersPerConnectionAreBounded) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  bool release = false;
  ASSERT_TRUE(server_->RegisterHandler("hold", [&](const Context&, const Request& r) -> Result<std::optional<Response>> {
    std::unique_lock lock(mu);
    most = std::max(most, ++running);
    cv.wait(lock, [&] { return release; });
    --running;
    return Response{"", r.Payload};
  }));
  auto raw = Raw();
  std::string burst;
  constexpr int kRequests = 40;
  for (int i = 0; i < kRequests; ++i) {
    burst += Frame(R"({"event":"hold","requestId":"h)" + std::to_string(i) + R"(","payload":)" + std::to_string(i) + "}");
  }
  ASSERT_TRUE(raw->WriteAll(burst));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return running == kMaxHandlersPerConnection;
  }));
  std::this_thread::sleep_for(100ms);  // room for a handler too many to start
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(most, kMaxHandlersPerConnection);
    release = true;
  }
  cv.notify_all();
  Transport t(raw);
  std::set<std::string> answered;
  for (int i = 0; i < kRequests; ++i) {
    auto env = t.ReadEnvelope(Context::Background());
    ASSERT_TRUE(env) << env.error().Text();
    answered.insert(env->RequestID);
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(kRequests));
}

// Events can be sent to the one connection a request came from.
TEST_F(ProtocolTest, SendToReachesOnlyTheRequestingClient) {
  std::mutex mu;
  std::string asker;
  ASSERT_TRUE(server_->RegisterHandler("whoami", [&](const Context& ctx, const Request&) -> Result<std::optional<Response>> {
    std::lock_guard lock(mu);
    asker = ClientIDFrom(ctx);
    return Response{"", asker};
  }));
  std::atomic<int> got[2] = {0, 0};
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < 2; ++i) {
    auto c = Client::New(NewTransport(Raw()));
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->RegisterHandler("note", [&, i](const Context&, const Request&) -> Result<std::optional<Response>> {
      ++got[i];
      return std::nullopt;
    }));
    ASSERT_TRUE((*c)->Start(Context::Background()));
    clients.push_back(*c);
  }
  auto reply = clients[1]->SendRequest(Context::Background(), "whoami", nullptr);
  ASSERT_TRUE(reply);
  ASSERT_FALSE(reply->Payload.get<std::string>().empty());
  ASSERT_TRUE(server_->SendTo(reply->Payload.get<std::string>(), "note", 1));
  ASSERT_TRUE(server_->SendTo(reply->Payload.get<std::string>(), "note", 2));
  EXPECT_TRUE(Eventually([&] { return got[1] == 2; }));
  EXPECT_EQ(got[0], 0);
  EXPECT_FALSE(server_->SendTo("client-none", "note", 1));
  for (auto& c : clients) (void)c->Close();
}

// With the process out of descriptors, accept fails over and over: the
// server pauses between attempts instead of spinning, and serves the
// waiting connection once descriptors come back.
TEST_F(ProtocolTest, AcceptBacksOffWhileDescriptorsAreExhausted) {
  int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  {
    // The undefined-behaviour checker opens a pipe the first time it checks
    // an object of a new dynamic type, which fails without descriptors: the
    // types of the server's failure path are shown to it beforehand.
    Result<std::shared_ptr<platform::LocalConn>> failed = Fail(Error::Format("{}: {}", "accept", std::strerror(EMFILE)));
    EXPECT_FALSE(failed.error().Is(platform::ErrListenerClosed()));
    logging::Debug(fmt::format("native: accept error: {}", failed.error().Text()));
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx.SleepFor(1ms);
    cancel.Cancel();
  }
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> fillers;
  {
    // A low limit keeps the number of descriptors to fill small.
    int top = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      top = std::max(top, std::stoi(e.path().filename().string()));
    }
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(top + 32);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers.push_back(fd);
    }
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  const int connected = ::connect(waiting, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  const uint64_t failures_before = server_->AcceptFailures();
  std::this_thread::sleep_for(1s);
  const uint64_t failures = server_->AcceptFailures() - failures_before;
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(connected, 0) << std::strerror(errno);
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, 1s / kAcceptBackoff + 2) << "accept retried without pause";
  auto conn = std::make_shared<platform::LocalConn>(waiting);
  ASSERT_TRUE(conn->WriteAll(Frame(R"({"event":"echo","requestId":"back","payload":3})")));
  Transport t(conn);
  auto env = t.ReadEnvelope(Context::Background());
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_EQ(env->RequestID, "back");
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

// The process umask, as the kernel reports it (reading it with umask()
// would change it).
std::string Umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:")) return line;
  }
  return "";
}

// The socket is made private by its folder and a chmod: the process umask,
// which other threads' new files depend on, never changes meanwhile.
TEST(LocalListener, SocketIsPrivateAndTheUmaskIsLeftAlone) {
  corvida::testing::TempDir dir;
  const mode_t old = ::umask(022);
  const std::string expected = Umask();
  ASSERT_FALSE(expected.empty());
  std::atomic<bool> stop{false};
  std::atomic<int> changed{0}, looks{0};
  std::thread watcher([&] {
    while (!stop) {
      if (Umask() != expected) ++changed;
      ++looks;
    }
  });
  ASSERT_TRUE(Eventually([&] { return looks > 0; }));
  for (int i = 0; i < 300; ++i) {
    auto l = platform::LocalListener::Listen(dir / "s");
    ASSERT_TRUE(l) << l.error().Text();
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "s").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  stop = true;
  watcher.join();
  ::umask(old);
  EXPECT_EQ(changed, 0) << "the umask changed during " << changed << " of " << looks << " looks";
  // A folder others may enter is made private before the socket is created in it.
  auto open_dir = dir / "open";
  std::filesystem::create_directory(open_dir);
  std::filesystem::permissions(open_dir, std::filesystem::perms::all);
  ASSERT_TRUE(platform::LocalListener::Listen(open_dir / "s"));
  struct stat st {};
  ASSERT_EQ(::lstat(open_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace corvida::ipc
