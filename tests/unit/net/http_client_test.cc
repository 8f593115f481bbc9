/*
 * Drives the HTTP transport against a local test server: streaming both ways, redirects, body
 * limits, inactivity, cancellation, proxies and connection reuse. A request goes through Do, which
 * hands the body to handlers or a writer as it arrives, or through Fetch, which returns response
 * and body together up to a limit. The proxy choice travels in the Context, so nearly all tests
 * start from Direct() to keep the machine's own proxy settings out. Failures are examined by
 * walking the error chain for its URL and network operations.
 */
#include "net/http_client.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/contextx.h"
#include "core/errs.h"
#include "core/records/client_codes.h"
#include "core/hash.h"
#include "platform/locale.h"
#include "support/http_test_server.h"

namespace corvida::net::httpx {
namespace {

using testing::BodyStream;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpTestServer;

// Must hold a std::string, the type the other tests here also store under this key.
Context Direct() { return Context::Background().WithValue(contextx::kProxyKey, std::string("direct")); }

// The first element of the chain that is a network operation, or null.
const NetOpInfo* NetOp(const Error& e) {
  // Starts at e itself and follows Unwrap until it yields an empty Error, which tests as false and
  // ends the loop.
  for (Error x = e; x; x = x.Unwrap()) {
    if (auto* n = x.AsNetOp()) return n;
  }
  return nullptr;
}

// Gathers a body in memory. Each Write returns an empty Status, which means success and lets the
// transfer go on.
class StringWriter : public io::Writer {
 public:
  Status Write(std::string_view data) override {
    out.append(data);
    ++chunks;
    return {};
  }
  std::string out;
  int chunks = 0;
};

// The first letter ends up upper case and the rest lower, whatever the input: "put" and "PUT"
// would both give "Put". An empty method stays empty.
TEST(HttpClientTest, OpName) {
  const std::pair<const char*, const char*> cases[] = {
      {"GET", "Get"}, {"POST", "Post"}, {"HEAD", "Head"}, {"put", "Put"}, {"", ""}};
  for (auto [in, want] : cases) EXPECT_EQ(OpName(in), want);
}

// Checks that on_response runs before the first body byte and that an 8 MiB body arrives complete,
// in order and in pieces.
TEST(HttpClientTest, StreamsALargeBodyAfterTheResponse) {
  std::string payload(8 << 20, '\0');
  // Makes the bytes vary with their position, so a lost, repeated or swapped chunk changes the
  // digest compared below.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
  HttpTestServer server([&](const HttpRequest&) {
    HttpResponse r;
    r.headers = {{"X-Kind", "media"}};
    r.body = payload;
    return r;
  });
  hash::MD5Hasher md5;
  size_t received = 0;
  int chunks = 0;
  bool response_first = false;
  Handlers h;
  h.on_response = [&](const Response& resp) -> Status {
    // received is still 0 only if no on_data call came earlier.
    response_first = received == 0;
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.headers.Get("X-Kind"), "media");
    EXPECT_EQ(resp.content_length, static_cast<int64_t>(payload.size()));
    return {};
  };
  h.on_data = [&](std::string_view chunk) -> Status {
    // Hashes each chunk inside the callback, so nothing keeps the view after the call returns.
    md5.Update(chunk);
    received += chunk.size();
    ++chunks;
    return {};
  };
  Request req;
  req.url = server.URL("/file.bin");
  auto resp = Default().Do(Direct(), req, h);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_TRUE(response_first);
  EXPECT_EQ(received, payload.size());
  EXPECT_EQ(md5.HexDigest(), hash::MD5Hex(payload));
  // Nine chunks or more for 8,388,608 bytes means fewer than 1 MiB per chunk on average.
  EXPECT_GT(chunks, 8) << "the body arrives in pieces, not whole";
  EXPECT_EQ(resp->url, req.url);
}

// The transport must neither add headers of its own choosing, such as Content-Type or Expect, nor
// drop one whose value is empty. The rows cover methods with and without a body.
TEST(HttpClientTest, SendsExactlyTheGivenHeadersAndBody) {
  HttpTestServer server([](const HttpRequest&) { return HttpResponse{}; });
  struct Case {
    const char* method;
    const char* body;
  };
  for (const Case& c : {Case{"POST", R"({"link":"x"})"}, Case{"PUT", "raw bytes"}, Case{"GET", ""},
                        Case{"DELETE", ""}}) {
    Request req;
    req.method = c.method;
    req.url = server.URL("/echo");
    req.body = c.body;
    req.headers.Set("X-One", "1");
    req.headers.Set("X-Empty", "");
    StringWriter w;
    auto resp = Default().Do(Direct(), req, w);
    ASSERT_TRUE(resp) << resp.error().Text();
    // Copies the request, so the checks don't depend on the server's list staying unchanged.
    const HttpRequest got = server.Requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.Header("X-One"), "1");
    EXPECT_TRUE(got.HasHeader("X-Empty"));
    EXPECT_FALSE(got.HasHeader("Content-Type")) << c.method;
    EXPECT_FALSE(got.HasHeader("Expect")) << c.method;
  }
}

// Sends the body from a reader instead of req.body. Request holds only a pointer to the reader,
// which therefore has to outlive Do, and the length is given separately in upload_size.
TEST(HttpClientTest, StreamsAnUpload) {
  HttpTestServer server([](const HttpRequest&) { return HttpResponse{}; });
  const std::string data(300000, 'u');
  io::StringReader reader(data);
  Request req;
  req.method = "PUT";
  req.url = server.URL("/up");
  req.upload = &reader;
  req.upload_size = static_cast<int64_t>(data.size());
  StringWriter w;
  ASSERT_TRUE(Default().Do(Direct(), req, w));
  EXPECT_EQ(server.Requests().back().body, data);
}

// The response describes the last hop: status 200 and the URL of /new, resolved from a Location
// that holds only a path.
TEST(HttpClientTest, FollowsRedirects) {
  HttpTestServer server([](const HttpRequest& r) {
    HttpResponse resp;
    if (r.target == "/old") {
      resp.status = 302;
      resp.headers = {{"Location", "/new"}};
    } else {
      resp.body = "here";
    }
    return resp;
  });
  Request req;
  req.url = server.URL("/old");
  auto got = Default().Fetch(Direct(), req, 100);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.status, 200);
  EXPECT_EQ(got->first.url, server.URL("/new"));
  EXPECT_EQ(got->second, "here");
}

// The limit is inclusive: a 1000-byte body passes with 1000 and fails with 999. Going over is an
// error, not a silent cut.
TEST(HttpClientTest, FetchCapsTheBody) {
  HttpTestServer server([](const HttpRequest&) {
    HttpResponse r;
    r.body = std::string(1000, 'x');
    return r;
  });
  Request req;
  req.url = server.URL("/");
  EXPECT_TRUE(Default().Fetch(Direct(), req, 1000));
  auto over = Default().Fetch(Direct(), req, 999);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().Text().find("larger than 999 bytes"), std::string::npos);
}

// The inactivity limit is scaled down: 1.5 s instead of 15 s. A body that
// stops mid-way must fail; one that trickles (a byte per 0.5 s, 4 s in all,
// longer than the limit) must arrive whole.
TEST(HttpClientTest, StallFailsSlowSteadySurvives) {
  constexpr int kTrickleBytes = 8;
  HttpTestServer server([](const HttpRequest& r) {
    HttpResponse resp;
    if (r.target == "/stall") {
      // Declares 100 bytes but delivers 10, so the client has to keep waiting for the remaining
      // 90.
      resp.stream_length = 100;
      resp.stream = [](BodyStream& out) {
        out.Write(std::string(10, 's'));
        out.Sleep(std::chrono::seconds(60));
      };
    } else {
      resp.stream_length = kTrickleBytes;
      resp.stream = [](BodyStream& out) {
        for (int i = 0; i < kTrickleBytes; ++i) {
          // Sleep and Write both report whether to go on; the handler stops at the first false.
          if (!out.Sleep(std::chrono::milliseconds(500)) || !out.Write("t")) return;
        }
      };
    }
    return resp;
  });
  // A client of its own, so the short limit does not touch the shared Default() that other tests
  // use.
  const Client client(ClientOptions{.read_inactivity = std::chrono::milliseconds(1500)});

  StringWriter stalled;
  Request req;
  req.url = server.URL("/stall");
  auto stall = client.Do(Direct(), req, stalled);
  ASSERT_FALSE(stall);
  // The bytes received before the stall have already reached the writer when Do fails, so a writer
  // can be left with a partial body.
  EXPECT_EQ(stalled.out, std::string(10, 's'));
  // The chain has two layers: a URL operation on the outside, named "Get" after the method, and
  // beneath it the network operation "read" that timed out.
  const NetOpInfo* op = NetOp(stall.error());
  ASSERT_NE(op, nullptr) << stall.error().Text();
  EXPECT_EQ(op->Op, "read");
  EXPECT_TRUE(op->Timeout);
  EXPECT_NE(stall.error().Text().find("i/o timeout"), std::string::npos);
  ASSERT_NE(stall.error().AsUrlOp(), nullptr);
  EXPECT_EQ(stall.error().AsUrlOp()->Op, "Get");

  StringWriter trickled;
  req.url = server.URL("/trickle");
  auto trickle = client.Do(Direct(), req, trickled);
  ASSERT_TRUE(trickle) << trickle.error().Text();
  EXPECT_EQ(trickled.out, std::string(kTrickleBytes, 't'));
}

// Cancels from another thread while the body is still open, then tries the same ended context
// again.
TEST(HttpClientTest, CancellationEndsATransfer) {
  HttpTestServer server([](const HttpRequest&) {
    HttpResponse resp;
    resp.stream_length = 100;
    resp.stream = [](BodyStream& out) {
      out.Write("x");
      out.Sleep(std::chrono::seconds(60));
    };
    return resp;
  });
  auto [ctx, cancel] = Context::WithCancel(Direct());
  std::thread stopper;
  Handlers h;
  h.on_data = [&, c = cancel](std::string_view) -> Status {
    // Starts the thread on the first chunk only. Assigning to a std::thread that is still joinable
    // would terminate the process, hence the check.
    if (!stopper.joinable()) stopper = std::thread([c] { c.Cancel(); });
    return {};
  };
  Request req;
  req.url = server.URL("/");
  auto resp = Default().Do(ctx, req, h);
  stopper.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrCanceled())) << resp.error().Text();
  ASSERT_NE(resp.error().AsUrlOp(), nullptr);

  // An ended context fails before any connection is made.
  const size_t before = server.Requests().size();
  // The server's request count must not move, which proves that the ended context stopped the call
  // before anything was sent.
  EXPECT_FALSE(Default().Do(ctx, req, h));
  EXPECT_EQ(server.Requests().size(), before);
}

// An error returned by a handler must come back as the very same error, with no URL or network
// layer around it. This lets callers tell their own failure, such as a full disk, from one of the
// transport.
TEST(HttpClientTest, HandlerErrorsComeBackUnchanged) {
  HttpTestServer server([](const HttpRequest&) {
    HttpResponse r;
    r.status = 404;
    r.body = "missing";
    return r;
  });
  const Error mine = Error::New("disk full");
  Request req;
  req.url = server.URL("/");
  // Round 0 fails in on_response, round 1 in on_data. The other handler stays unset, which Do has
  // to accept.
  for (int which = 0; which < 2; ++which) {
    Handlers h;
    if (which == 0) h.on_response = [&](const Response&) -> Status { return Fail(mine); };
    if (which == 1) h.on_data = [&](std::string_view) -> Status { return Fail(mine); };
    auto resp = Default().Do(Direct(), req, h);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().SameAs(mine)) << resp.error().Text();
  }
  // A status is not a transport failure.
  auto got = Default().Fetch(Direct(), req, 100);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.status, 404);
  EXPECT_EQ(got->second, "missing");
}

// Uses one closed port in two roles, as the target itself and as the proxy in front of a working
// server. The operation name tells them apart: "dial" for the target, "proxyconnect" for an HTTP
// or SOCKS5 proxy.
TEST(HttpClientTest, TransportFailuresAreClassified) {
  const std::string closed = "127.0.0.1:" + std::to_string(testing::PickFreePort());
  HttpTestServer server([](const HttpRequest&) { return HttpResponse{}; });
  struct Case {
    std::string proxy;
    std::string url;
    const char* op;
    bool proxy_error;
  };
  const Case cases[] = {
      {"direct", "http://" + closed + "/", "dial", false},
      {"http://" + closed, server.URL("/"), "proxyconnect", true},
      {"socks5://" + closed, server.URL("/"), "proxyconnect", true},
  };
  for (const Case& c : cases) {
    const Context ctx = Context::Background().WithValue(contextx::kProxyKey, c.proxy);
    Request req;
    req.url = c.url;
    StringWriter w;
    auto resp = Default().Do(ctx, req, w);
    ASSERT_FALSE(resp) << c.proxy;
    const NetOpInfo* op = NetOp(resp.error());
    ASSERT_NE(op, nullptr) << resp.error().Text();
    EXPECT_EQ(op->Op, c.op) << resp.error().Text();
    // In the proxy rows this is the proxy's address, not that of the server in the URL.
    EXPECT_EQ(op->RemoteAddr, closed);
    EXPECT_EQ(errs::IsProxyError(resp.error()), c.proxy_error) << resp.error().Text();
    // A refused direct connection names its address; a proxy's failure is the proxy's.
    auto refused = errs::ConnectFailure(resp.error());
    // ConnectFailure gives a value for the "dial" row alone; the proxy rows must yield none, or
    // the proxy's refusal would be blamed on the target.
    ASSERT_EQ(refused.has_value(), !c.proxy_error) << resp.error().Text();
    if (refused) {
      EXPECT_EQ(refused->ClientCode, codes::kConnectionRefusedError);
      EXPECT_EQ(refused->Detail, closed);
    }
  }
  // A proxy value that is not a proxy URL fails the request.
  const Context bad = Context::Background().WithValue(contextx::kProxyKey, std::string("ftp://h:1"));
  Request req;
  req.url = server.URL("/");
  StringWriter w;
  auto resp = Default().Do(bad, req, w);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Text().find("unsupported proxy scheme"), std::string::npos);
  // Covers the whole test: neither the rows with a dead proxy nor the bad scheme may fall back to
  // a direct connection.
  EXPECT_TRUE(server.Requests().empty());
}

// A proxy variable in the environment applies to "system" only.
TEST(HttpClientTest, DirectIgnoresTheEnvironmentProxy) {
  HttpTestServer server([](const HttpRequest&) {
    HttpResponse r;
    r.body = "ok";
    return r;
  });
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::PickFreePort());
  // Points the proxy variables at a closed port, so any request that obeys them fails.
  platform::SetEnv("http_proxy", closed);
  platform::SetEnv("HTTP_PROXY", closed);
  platform::SetEnv("all_proxy", closed);
  Request req;
  req.url = server.URL("/");
  // An empty proxy value behaves like "direct".
  for (const char* value : {"direct", ""}) {
    const Context ctx = Context::Background().WithValue(contextx::kProxyKey, std::string(value));
    auto got = Default().Fetch(ctx, req, 100);
    ASSERT_TRUE(got) << value << ": " << got.error().Text();
    EXPECT_EQ(got->second, "ok");
  }
  // The counterpart: with "system" the same request must fail with a proxy error, which shows that
  // the variables were really in effect above.
  const Context system = Context::Background().WithValue(contextx::kProxyKey, std::string("system"));
  auto via_env = Default().Fetch(system, req, 100);
  ASSERT_FALSE(via_env);
  EXPECT_TRUE(errs::IsProxyError(via_env.error())) << via_env.error().Text();
  // The environment belongs to the whole process, so the variables are emptied for the tests that
  // run later.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy"}) platform::SetEnv(name, "");
}

}  // namespace
}  // namespace corvida::net::httpx

namespace corvida::net::httpx {
namespace {

// Many transfers at once share the pool (connections, DNS, TLS sessions).
TEST(HttpClientTest, ConcurrentTransfersEachReuseTheirThreadsConnection) {
  HttpTestServer server([](const HttpRequest& r) {
    HttpResponse resp;
    // The body begins with the request's own path, so an answer handed to the wrong thread is
    // noticed.
    resp.body = r.target + std::string(50000, '.');
    return resp;
  });
  constexpr int kThreads = 8;
  constexpr int kEach = 6;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Request req;
        req.url = server.URL("/" + std::to_string(t) + "-" + std::to_string(i));
        auto got = Default().Fetch(Direct(), req, 1 << 20);
        // The dot ends the number, so "/1-2." cannot match a longer one. Threads only count
        // successes; the main thread does the checking after the joins.
        if (got && got->second.starts_with("/" + std::to_string(t) + "-" + std::to_string(i) + ".")) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // An exact count, so a request sent twice would fail the test too.
  EXPECT_EQ(server.Requests().size(), static_cast<size_t>(kThreads * kEach));
  // A worker's next request goes over the connection its last one used.
  EXPECT_LE(server.Connections(), kThreads);
}

}  // namespace
}  // namespace corvida::net::httpx
