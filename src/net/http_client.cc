#include "net/http_client.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <curl/curl.h>

#include "net/proxy.h"

namespace corvida::net::httpx {
namespace {

constexpr long kMaxRedirects = 10;
constexpr long kBufferSize = 128 * 1024;

// The process-wide share: DNS answers and TLS sessions used by every transfer,
// each kind behind its own lock as libcurl requires. Connections are not
// shared across threads (libcurl's shared connection cache does not keep them
// once the transfer's multi handle goes); each thread keeps its own, below.
class Share {
 public:
  static CURLSH* Handle() {
    // Never destroyed: transfers may still run while static objects go away.
    static Share* share = new Share();
    return share->sh_;
  }

 private:
  Share() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    sh_ = curl_share_init();
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  std::mutex& For(curl_lock_data data) {
    const auto i = static_cast<size_t>(data);
    return locks_[i < locks_.size() ? i : 0];
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->For(data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<Share*>(self)->For(data).unlock(); }

  CURLSH* sh_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "host:port" of a URL (default port filled in), or "" when it does not parse.
std::string HostPort(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "";
  auto part = [&](CURLUPart p, unsigned flags) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u.get(), p, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  std::string host = part(CURLUPART_HOST, 0);
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (port.empty() && url.starts_with("socks")) port = "1080";
  return host.empty() ? "" : host + ":" + port;
}

std::string JoinHostPort(const char* ip, long port) {
  if (!ip || !*ip) return "";
  const std::string_view s(ip);
  return (s.find(':') != std::string_view::npos ? "[" + std::string(s) + "]" : std::string(s)) + ":" +
         std::to_string(port);
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// The calling thread's multi handle, kept for the thread's life: its
// connection cache lets the next request of the same thread (a segment
// worker's next segment) reuse the connection instead of paying a new
// handshake and slow start.
CURLM* ThreadMulti() {
  thread_local std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  return multi.get();
}
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Lets the context's done callback wake a transfer's wait safely: the
// callback may run on another thread after the transfer has finished.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lk(mu);
    multi = nullptr;
  }
};

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  CURL* easy = nullptr;
  const Handlers* handlers = nullptr;
  Header block;  // headers of the response being received
  bool responded = false;
  Response response;
  Error handler_error;  // a caller's handler or reader failed
  Clock::time_point last_activity = Clock::now();
  std::string_view body_left;
  io::Reader* upload = nullptr;

  Status Respond() {
    if (responded) return {};
    responded = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    response.status = static_cast<int>(code);
    response.headers = block;
    response.url = url ? url : "";
    response.content_length = length;
    if (handlers->on_response) return handlers->on_response(response);
    return {};
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->last_activity = Clock::now();
    const std::string_view line = TrimSpace(std::string_view(data, size * n));
    if (line.starts_with("HTTP/")) {
      t->block = Header();  // a new response (redirect, 1xx, final)
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      t->block.Add(TrimSpace(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
    }
    return size * n;
  }

  static size_t OnData(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->last_activity = Clock::now();
    Status st = t->Respond();
    if (st && t->handlers->on_data) st = t->handlers->on_data(std::string_view(data, size * n));
    // A receiver that waits (a speed limit) is not an idle connection.
    t->last_activity = Clock::now();
    if (!st) {
      t->handler_error = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return size * n;
  }

  static size_t OnRead(char* buf, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->last_activity = Clock::now();
    if (t->upload) {
      auto got = t->upload->Read(std::span<char>(buf, size * n));
      if (!got) {
        t->handler_error = got.error();
        return CURL_READFUNC_ABORT;
      }
      return *got;
    }
    const size_t k = std::min(size * n, t->body_left.size());
    std::copy_n(t->body_left.data(), k, buf);
    t->body_left.remove_prefix(k);
    return k;
  }
};

struct Addresses {
  std::string remote, local;
};

Addresses AddressesOf(CURL* easy) {
  char* rip = nullptr;
  char* lip = nullptr;
  long rport = 0, lport = 0;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &rip);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &rport);
  curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &lip);
  curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &lport);
  return {JoinHostPort(rip, rport), JoinHostPort(lip, lport)};
}

// The network-operation element of a libcurl failure.
Error TransportError(CURLcode rc, CURL* easy, const char* errbuf, const std::string& url, const std::string& proxy) {
  const std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  const bool proxied = !proxy.empty();
  Addresses addr = AddressesOf(easy);
  long connect_code = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  const bool tunnel_refused = proxied && connect_code != 0 && (connect_code < 200 || connect_code > 299);

  NetOpInfo op{.Op = "", .Net = "tcp", .RemoteAddr = addr.remote, .LocalAddr = addr.local, .Timeout = false};
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      op.Op = "proxyconnect";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      op.Op = proxied ? "proxyconnect" : "lookup";
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:  // only the connect phase has a libcurl time-out
      op.Op = proxied ? "proxyconnect" : "dial";
      op.Timeout = rc == CURLE_OPERATION_TIMEDOUT;
      break;
    case CURLE_SEND_ERROR:
      op.Op = tunnel_refused ? "proxyconnect" : "write";
      break;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      op.Op = tunnel_refused ? "proxyconnect" : "read";
      break;
    default:
      if (tunnel_refused) op.Op = "proxyconnect";
      break;
  }
  if (op.Op.empty()) return Error::New(text);
  if (op.RemoteAddr.empty() || op.Op == "proxyconnect") {
    op.RemoteAddr = HostPort(op.Op == "proxyconnect" ? proxy : url);
  }
  if (op.Op != "read" && op.Op != "write") op.LocalAddr.clear();
  return Error::NetOp(std::move(op), Error::New(text));
}

}  // namespace

std::string OpName(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return out;
}

Result<Response> Client::Do(const Context& ctx, const Request& req, const Handlers& handlers) const {
  const std::string op = OpName(req.method);
  auto fail = [&](Error inner) { return Fail(Error::UrlOp({op, req.url}, std::move(inner))); };
  if (ctx.Done()) return fail(ctx.Err());
  auto proxy = ProxyFor(ctx, req.url);
  if (!proxy) return fail(proxy.error());

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  CURLSH* share = Share::Handle();
  CURLM* multi = ThreadMulti();
  if (!easy || !multi) return fail(Error::New("libcurl: out of memory"));
  CURL* e = easy.get();

  Transfer t;
  t.easy = e;
  t.handlers = &handlers;
  t.upload = req.upload;
  t.body_left = req.body;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l) {
      (void)headers.release();
      headers.reset(l);
    }
  };
  for (const auto& [key, values] : req.headers.All()) {
    for (const std::string& v : values) add_header(v.empty() ? key + ";" : key + ": " + v);
  }
  // libcurl would add these on its own; the server gets only what we say.
  if (req.headers.Get("Expect").empty()) add_header("Expect:");
  if (req.headers.Get("Content-Type").empty()) add_header("Content-Type:");

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.max_idle.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str());  // "" = none, also ignoring the environment
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
  curl_easy_setopt(e, CURLOPT_READDATA, &t);
  if (req.decompress) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");

  const curl_off_t body_size = req.upload ? req.upload_size : static_cast<curl_off_t>(req.body.size());
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "PUT") {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, body_size);
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
    // A string body is handed over whole so that libcurl can resend it on a 307/308.
    if (!req.upload) curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_multi_add_handle(multi, e);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  DoneRegistration on_done = ctx.OnDone([waker] { waker->Wake(); });

  Error aborted;
  int running = 1;
  const auto inactivity = options_.read_inactivity;
  for (;;) {
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      aborted = Error::New(curl_multi_strerror(mc));
      break;
    }
    if (running == 0) break;
    if (ctx.Done()) {
      aborted = ctx.Err();
      break;
    }
    const auto idle = Clock::now() - t.last_activity;
    if (idle >= inactivity) {
      Addresses addr = AddressesOf(e);
      aborted = Error::NetOp({.Op = "read", .Net = "tcp", .RemoteAddr = addr.remote, .LocalAddr = addr.local,
                              .Timeout = true},
                             Error::New("i/o timeout"));
      break;
    }
    const auto wait = std::min<Clock::duration>(inactivity - idle, std::chrono::seconds(1));
    const int wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    curl_multi_poll(multi, nullptr, 0, std::max(wait_ms, 1), nullptr);
  }
  on_done.Reset();
  waker->Detach();

  CURLcode rc = CURLE_OK;
  if (!aborted) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi, e);

  if (t.handler_error) return Fail(t.handler_error);
  if (aborted) return fail(aborted);
  if (rc != CURLE_OK) return fail(TransportError(rc, e, errbuf, req.url, *proxy));
  if (Status st = t.Respond(); !st) return Fail(st.error());
  return t.response;
}

Result<Response> Client::Do(const Context& ctx, const Request& req, io::Writer& body) const {
  Handlers h;
  h.on_data = [&body](std::string_view chunk) { return body.Write(chunk); };
  return Do(ctx, req, h);
}

Result<std::pair<Response, std::string>> Client::Fetch(const Context& ctx, const Request& req,
                                                       size_t max_body) const {
  std::string body;
  Handlers h;
  h.on_data = [&](std::string_view chunk) -> Status {
    if (body.size() + chunk.size() > max_body) {
      return Fail(Error::UrlOp({OpName(req.method), req.url},
                               Error::Format("response body larger than {} bytes", max_body)));
    }
    body.append(chunk);
    return {};
  };
  auto resp = Do(ctx, req, h);
  if (!resp) return Fail(resp.error());
  return std::pair{std::move(*resp), std::move(body)};
}

const Client& Default() {
  static const Client client;
  return client;
}

Result<Response> Get(const Context& ctx, std::string_view url, const Header& headers, io::Writer& body) {
  Request req;
  req.url = std::string(url);
  req.headers = headers;
  return Default().Do(ctx, req, body);
}

}  // namespace corvida::net::httpx
