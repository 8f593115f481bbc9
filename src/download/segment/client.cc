#include "download/segment/client.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "core/errs.h"
#include "core/hash.h"
#include "core/logging.h"
#include "core/records/client_codes.h"
#include "download/segment/diskerror.h"
#include "download/segment/provider.h"
#include "net/http_client.h"
#include "platform/fs.h"

namespace corvida::download::segment {
namespace fs = std::filesystem;
using manifest::Segment;

namespace {

enum class Op { kNone, kHTTPRequest, kCreateDir, kCreateFile };

struct SegmentResult {
  Error err;
  Op op = Op::kNone;
  bool retryable = false;  // a transport failure or a server-side status worth one more try
};

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}
const Error& ErrStopBody() {
  static const Error e = Error::New("body not needed");
  return e;
}

bool IsEOF(const Error& err) {
  if (err.Is(ErrUnexpectedEOF())) return true;
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto* n = e.AsNetOp(); n && n->Op == "read" && !n->Timeout) {
      const std::string t = e.Text();
      return t.find("transfer closed") != std::string::npos || t.find("Empty reply") != std::string::npos;
    }
  }
  return false;
}

bool IsNetworkError(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.AsNetOp()) return true;
  }
  return false;
}

bool IsCanceled(const Error& err) { return err.Is(ErrCanceled()); }

// A FILE* closed on every path.
struct File {
  std::FILE* f = nullptr;
  ~File() {
    if (f) std::fclose(f);
  }
  Status Close(const fs::path& p) {
    if (!f) return {};
    int rc = std::fclose(std::exchange(f, nullptr));
    if (rc != 0) return Fail(FileError("close", p, errno));
    return {};
  }
};

class FileReader : public io::Reader {
 public:
  FileReader(std::FILE* f, fs::path p) : f_(f), p_(std::move(p)) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::fread(buf.data(), 1, buf.size(), f_);
    if (n == 0 && std::ferror(f_)) return Fail(FileError("read", p_, errno));
    return n;
  }

 private:
  std::FILE* f_;
  fs::path p_;
};

class FileWriter : public io::Writer {
 public:
  FileWriter(std::FILE* f, fs::path p) : f_(f), p_(std::move(p)) {}
  Status Write(std::string_view d) override {
    if (!d.empty() && std::fwrite(d.data(), 1, d.size(), f_) != d.size()) return Fail(FileError("write", p_, errno));
    return {};
  }

 private:
  std::FILE* f_;
  fs::path p_;
};

// Bytes start and total of "bytes S-E/T"; nothing when it does not parse.
std::optional<int64_t> ContentRangeStart(std::string_view cr) {
  auto sp = cr.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  cr.remove_prefix(sp + 1);
  auto dash = cr.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  auto s = cr.substr(0, dash);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The share of a byte range one fetch still has to deliver. An idle worker
// may take over the second half of what a fetch has not received yet (the
// tail of a download, when equal ranges no longer keep every connection
// busy); the fetch then stops at the shortened length.
struct RangeCap {
  std::mutex mu;
  int64_t len = 0;   // guarded by mu: bytes of the segment this fetch delivers
  int64_t pos = -1;  // guarded by mu: bytes in the part file; -1 until the fetch starts
  std::chrono::steady_clock::time_point since;  // guarded by mu: when the fetch started
  int64_t since_pos = 0;                        // guarded by mu: pos then
  // A range of the download list (not a piece split off one): its fetch
  // first takes back the pieces an earlier run split off and left on disk.
  bool adopt_pieces = false;

  // Seconds the fetch still needs at its rate so far (under mu); 0 when it
  // has not run long enough to tell or has no answer yet (a slow first byte
  // is the server's, not the connection's: another request would wait too).
  // A fetch that stalls after its first bytes sees its rate fall and this
  // value grow.
  double SecondsLeft(std::chrono::steady_clock::time_point now) const {
    const double ran = std::chrono::duration<double>(now - since).count();
    if (pos < 0 || pos == since_pos || ran < 0.25) return 0;
    return static_cast<double>(len - pos) * ran / static_cast<double>(pos - since_pos);
  }
};

// A range is split only when both halves would be at least this long and the
// fetch still needs this long: a new request costs a round trip or two and a
// cut transfer costs its connection, which fast transfers never win back.
constexpr int64_t kMinSplitPiece = 1 << 20;
constexpr double kMinSplitSeconds = 1.0;

// The part file of the piece of a range that starts `start` bytes into it:
// "<range's part>.<start>". Pieces are not in the resume metadata; the name
// lets a later run find the one that continues a range's part.
fs::path PiecePath(const fs::path& range_part, int64_t start) {
  fs::path p = range_part;
  p += "." + std::to_string(start);
  return p;
}

// Appends to `part` (holding `c` of the range's `len` bytes) every piece that
// continues it exactly, as a crash during a split download leaves them, and
// returns the part's new size. A piece that does not fit is removed.
int64_t AdoptPieces(const Context& ctx, const fs::path& part, int64_t c, int64_t len) {
  std::error_code ec;
  while (c > 0 && c < len) {
    const fs::path piece = PiecePath(part, c);
    const auto size = fs::file_size(piece, ec);
    if (ec) break;
    const auto n = static_cast<int64_t>(size);
    if (n == 0 || c + n > len) {
      fs::remove(piece, ec);
      break;
    }
    platform::ConcatFile out;
    bool ok = static_cast<bool>(out.OpenEnd(part));
    if (ok) {
      auto copied = out.Append(ctx, piece);
      ok = copied && *copied == n;
    }
    ok = static_cast<bool>(out.Close()) && ok;
    if (!ok) {
      logging::Warn("合并分片片段失败", {{"path", piece.string()}});
      const auto now = fs::file_size(part, ec);
      return ec ? 0 : std::min<int64_t>(static_cast<int64_t>(now), len);
    }
    fs::remove(piece, ec);
    c += n;
  }
  return c;
}

class DownloadJob {
 public:
  DownloadJob(const Context& ctx, Canceler cancel, const Options& o, fs::path tmp_dir, std::string url)
      : ctx_(ctx), cancel_(std::move(cancel)), o_(o), tmp_dir_(std::move(tmp_dir)), url_(std::move(url)) {
    done_bytes_ = dynamic_cast<task::DoneBytes*>(o_.monitor.get());
  }

  void ReportResumed(const Segment& seg, int64_t c) const {
    if (!o_.monitor) return;
    if (seg.Duration > 0) {
      o_.monitor->Report(static_cast<int64_t>(seg.Duration));
    } else if (seg.Duration < 0) {
      o_.monitor->Report(c);
    }
    if (done_bytes_) done_bytes_->AddDoneBytes(c);
  }

  void ReportBytes(int64_t n) const {
    if (done_bytes_) {
      done_bytes_->AddDoneBytes(n);
    } else if (o_.monitor) {
      o_.monitor->Report(n);
    }
  }

  SegmentResult Fetch(Segment& seg, const std::string& url, RangeCap* cap);
  SegmentResult DecryptInPlace(const Segment& seg);
  Error Classify(const SegmentResult& r, const std::string& url, int index) const;
  Error RunWorker(Segment& seg, const std::string& url, RangeCap* cap);

  const Context ctx_;
  const Canceler cancel_;
  const Options& o_;
  const fs::path tmp_dir_;
  const std::string url_;
  task::DoneBytes* done_bytes_ = nullptr;
};

SegmentResult DownloadJob::Fetch(Segment& seg, const std::string& url, RangeCap* cap) {
  const fs::path part = seg.TempDownloadFilePath;
  std::error_code ec;
  int64_t c = 0;
  bool exists = false;
  if (auto sz = fs::file_size(part, ec); !ec) {
    c = static_cast<int64_t>(sz);
    exists = true;
  }
  int64_t L = seg.Length;
  if (cap) {
    std::lock_guard lk(cap->mu);
    L = cap->len;
    if (c > L) c = 0;
    if (cap->adopt_pieces) c = AdoptPieces(ctx_, part, c, L);
    exists = exists || c > 0;
    cap->pos = cap->since_pos = c;
    cap->since = std::chrono::steady_clock::now();
  }
  const int64_t asked = L;  // what the request asks for, before any split
  // An encrypted part holds plaintext after decryption, so its size says
  // nothing about the ciphertext range: such segments are fetched whole.
  const bool ranged = L > 0 && !seg.Decode;
  if (ranged && c > L) c = 0;

  if (seg.IsDone()) {
    if (exists && (!ranged || c >= L)) {
      ReportResumed(seg, c);
      return {};
    }
    // Marked done by an earlier run, but the part is gone or short: without
    // it the merge could never succeed, so fetch it again.
    logging::Warn("segment marked done has no complete part file, downloading it again",
                  {{"path", part.string()}, {"size", c}});
    seg.SetDone(false);
  }
  if (ranged && c >= L) {
    ReportResumed(seg, c);
    seg.SetDone();
    return {};
  }

  net::httpx::Request req;
  req.url = url;
  req.headers = o_.header;
  if (ranged) req.headers.Set("Range", fmt::format("bytes={}-{}", seg.Offset + c, seg.Offset + L - 1));

  File out;
  int status = 0;
  bool responded = false;
  SegmentResult local;   // a failure raised inside the handlers
  int64_t skip = 0;      // body bytes to drop before the range (a 200 to a Range request)
  int64_t limit = -1;    // body bytes to keep; -1: all
  int64_t written = 0;   // bytes of this response written
  int64_t base = 0;      // part size the response continues from
  bool whole_body = false;  // a 200 to a Range request: the body runs past the range

  net::httpx::Handlers h;
  h.on_response = [&](const net::httpx::Response& r) -> Status {
    responded = true;
    status = r.status;
    if (status != 200 && status != 206) return Fail(ErrStopBody());
    if (!fs::create_directories(part.parent_path(), ec) && ec) {
      Error e = FileError("mkdir", part.parent_path(), ec);
      logging::Warn("创建保存分片文件目录失败", {{"err", e}});
      local = {e, Op::kCreateDir};
      return Fail(e);
    }
    const std::string cr = r.headers.Get("Content-Range");
    const char* mode = "wb";
    if (!cr.empty()) {
      const int64_t expected = ranged ? seg.Offset + c : 0;
      auto start = ContentRangeStart(cr);
      if (!start || *start != expected) {
        Error e = NewJSError(codes::kDownloadError)
                      .Wrap(Error::Format("unexpected Content-Range \"{}\", requested from {}", cr, expected));
        local = {e, Op::kHTTPRequest};
        return Fail(e);
      }
      if (ranged && c > 0) {
        // Drop anything past the resume point (a part is never longer than c here).
        fs::resize_file(part, static_cast<uintmax_t>(c), ec);
        mode = "ab";
        base = c;
        ReportResumed(seg, c);
      }
    } else if (ranged) {
      // The server ignored the Range: the body is the whole resource.
      skip = seg.Offset;
      limit = L;
      whole_body = true;
    }
    out.f = std::fopen(part.c_str(), mode);
    if (!out.f) {
      Error e = FileError("open", part, errno);
      logging::Warn("打开分片下载路径文件失败", {{"err", e}});
      local = {e, Op::kCreateFile};
      return Fail(e);
    }
    // Chunks arrive large; writing each at once keeps the part's size on
    // disk equal to the bytes received, so a killed process resumes exactly.
    std::setvbuf(out.f, nullptr, _IONBF, 0);
    return {};
  };
  h.on_data = [&](std::string_view chunk) -> Status {
    if (skip > 0) {
      const auto drop = static_cast<size_t>(std::min<int64_t>(skip, static_cast<int64_t>(chunk.size())));
      chunk.remove_prefix(drop);
      skip -= static_cast<int64_t>(drop);
    }
    // A split range may end before what was asked for: the cap's length is
    // read afresh for every chunk and the part never grows past it.
    std::unique_lock<std::mutex> cap_lock;
    if (cap) {
      cap_lock = std::unique_lock(cap->mu);
      limit = cap->len - base;
    }
    if (limit >= 0 && written + static_cast<int64_t>(chunk.size()) > limit) {
      chunk = chunk.substr(0, static_cast<size_t>(std::max<int64_t>(0, limit - written)));
    }
    if (!chunk.empty()) {
      if (std::fwrite(chunk.data(), 1, chunk.size(), out.f) != chunk.size()) {
        Error e = FileError("write", part, errno);
        local = {e, Op::kHTTPRequest};
        return Fail(e);
      }
      written += static_cast<int64_t>(chunk.size());
      if (cap) cap->pos = base + written;
      ReportBytes(static_cast<int64_t>(chunk.size()));
    }
    // The body ends on its own at the asked-for end; it is cut (and its
    // connection lost) only when it runs past what is wanted.
    const bool past = !cap || whole_body || base + limit < asked;
    if (limit >= 0 && written >= limit && past) return Fail(ErrStopBody());
    return {};
  };

  auto resp = net::httpx::Default().Do(ctx_, req, h);
  if (auto st = out.Close(part); !st && !local.err) local = {st.error(), Op::kCreateFile};
  if (local.err) return local;
  if (!resp && !resp.error().SameAs(ErrStopBody())) {
    Error err = resp.error();
    if (errs::IsProxyError(err)) return {NewJSError(codes::kProxyError).Wrap(err), Op::kHTTPRequest, true};
    if (errs::IsProxyTimeout(err, o_.proxy)) {
      return {NewJSError(codes::kProxyTimeoutError).Wrap(err), Op::kHTTPRequest, true};
    }
    if (err.Is(ErrDeadlineExceeded()) || ctx_.Cause().Is(ErrDeadlineExceeded())) {
      return {NewJSError(codes::kRequestTimeoutError).Wrap(err), Op::kHTTPRequest, false};
    }
    if (!IsCanceled(err)) {
      if (!responded) {
        logging::Warn("下载分片发起请求失败", {{"url", url}, {"err", err}});
      } else if (!IsNetworkError(err) && !IsEOF(err)) {
        logging::Warn("下载传输过程中失败", {{"url", url}, {"err", err}});
      }
    }
    return {err, Op::kHTTPRequest, !IsCanceled(err)};
  }
  if (status != 200 && status != 206) {
    if (status == 407) return {manifest::StatusError(status), Op::kHTTPRequest};
    Error err = manifest::StatusError(status);
    logging::Warn("下载分片状态码错误", {{"url", url}, {"err", err}, {"status", status}});
    return {err, Op::kHTTPRequest, status >= 500 || status == 429};
  }
  if (cap) {
    std::lock_guard lk(cap->mu);
    L = cap->len;
  }
  if (ranged && base + written != L) return {ErrUnexpectedEOF(), Op::kHTTPRequest, true};

  if (seg.Decode) {
    if (auto r = DecryptInPlace(seg); r.err) return r;
  }
  seg.SetDone();
  if (done_bytes_) o_.monitor->Report(static_cast<int64_t>(seg.Duration > 0 ? seg.Duration : 0));
  return {};
}

SegmentResult DownloadJob::DecryptInPlace(const Segment& seg) {
  const fs::path part = seg.TempDownloadFilePath;
  fs::path plain = part;
  plain += ".dec";
  File in;
  in.f = std::fopen(part.c_str(), "rb");
  if (!in.f) {
    Error e = FileError("open", part, errno);
    logging::Warn("将未解密的文件游标移动在开头失败", {{"err", e}});
    return {e, Op::kCreateFile};
  }
  File out;
  out.f = std::fopen(plain.c_str(), "wb");
  if (!out.f) {
    Error e = FileError("create", plain, errno);
    logging::Warn("解密文件写入失败", {{"err", e}});
    return {e, Op::kCreateFile};
  }
  FileReader r(in.f, part);
  FileWriter w(out.f, plain);
  std::error_code ec;
  if (auto st = seg.Decode(ctx_, r, w); !st) {
    logging::Warn("解密分片失败", {{"err", st.error()}});
    (void)out.Close(plain);
    fs::remove(plain, ec);
    return {st.error(), Op::kCreateFile};
  }
  (void)in.Close(part);
  if (auto st = out.Close(plain); !st) {
    logging::Warn("解密文件写入失败", {{"err", st.error()}});
    fs::remove(plain, ec);
    return {st.error(), Op::kCreateFile};
  }
  fs::rename(plain, part, ec);
  if (ec) {
    Error e = FileError("rename", plain, ec);
    logging::Warn("解密文件写入失败", {{"err", e}});
    fs::remove(plain, ec);
    return {e, Op::kCreateFile};
  }
  return {};
}

Error DownloadJob::Classify(const SegmentResult& r, const std::string& url, int index) const {
  if (!r.err || IsStopLive(ctx_, r.err)) return {};
  if (IsCanceled(r.err)) return NewJSError(codes::kDownloadCanceledError).Wrap(r.err);
  if (IsDiskFull(r.err)) return NewJSError(codes::kDiskFullError).Wrap(r.err);
  if (IsPermission(r.err)) return NewJSError(codes::kDiskPermissionError).Wrap(r.err);
  if (r.err.AsJS()) return r.err;
  if (IsEOF(r.err)) {
    logging::Error("下载异常断开链接", {{"err", r.err}});
    return NewJSError(codes::kNetworkError).Wrap(r.err);
  }
  switch (r.op) {
    case Op::kCreateDir:
      logging::Warn("创建分片文件目录失败", {{"err", r.err}});
      return NewJSError(codes::kDownloadError).Wrap(r.err);
    case Op::kCreateFile:
      logging::Warn("创建分片文件失败", {{"err", r.err}});
      return NewJSError(codes::kFileWriteFileError).Wrap(r.err);
    case Op::kHTTPRequest:
      logging::Warn("下载分片HTTP请求失败", {{"err", r.err}, {"downloadURL", url}, {"chunkIndex", index}});
      if (auto refused = errs::ConnectFailure(r.err)) return refused->Wrap(r.err);
      return NewJSError(codes::kNetworkError).Wrap(r.err);
    case Op::kNone:
      break;
  }
  logging::Warn("下载错误", {{"url", url}, {"err", r.err}});
  return NewJSError(codes::kDownloadError).Wrap(r.err);
}

Error DownloadJob::RunWorker(Segment& seg, const std::string& url, RangeCap* cap) {
  SegmentResult r = Fetch(seg, url, cap);
  if (r.err && r.op == Op::kHTTPRequest && r.retryable && !IsCanceled(r.err) && !ctx_.Done()) {
    if (ctx_.SleepFor(std::chrono::milliseconds(200))) r = Fetch(seg, url, cap);
  }
  return Classify(r, url, seg.Index);
}

Status Merge(const Context& ctx, const std::vector<Segment>& list, const fs::path& output) {
  fs::path tmp = output;
  tmp += ".downloading";
  platform::ConcatFile out;
  if (auto st = out.Create(tmp); !st) {
    logging::Warn("创建下载文件失败", {{"err", st.error()}, {"filePath", tmp.string()}});
    return Fail(NewJSError(codes::kDownloadError).Wrap(st.error()));
  }
  for (const Segment& s : list) {
    bool open_failed = false;
    auto n = out.Append(ctx, s.TempDownloadFilePath, &open_failed);
    if (!n) {
      logging::Warn(open_failed ? "读取分片文件失败" : "复制分片文件内容失败",
                    {{"err", n.error()}, {"filePath", s.TempDownloadFilePath}});
      if (IsCanceled(n.error())) return Fail(NewJSError(codes::kDownloadCanceledError).Wrap(n.error()));
      return Fail(NewJSError(codes::kDownloadError).Wrap(n.error()));
    }
  }
  if (auto st = out.Close(); !st) {
    logging::Warn("复制分片文件内容失败", {{"err", st.error()}, {"filePath", tmp.string()}});
    return Fail(NewJSError(codes::kDownloadError).Wrap(st.error()));
  }
  std::error_code ec;
  fs::rename(tmp, output, ec);
  if (ec) {
    Error e = FileError("rename", tmp, ec);
    logging::Warn("重命名下载文件失败", {{"err", e}, {"oldPath", tmp.string()}, {"newPath", output.string()}});
    return Fail(NewJSError(codes::kDownloadError).Wrap(e));
  }
  return {};
}

}  // namespace

const Error& ErrStopLive() {
  static const Error e = Error::New("stop live");
  return e;
}

bool IsStopLive(const Context& ctx, const Error& err) {
  return (err && err.Is(ErrStopLive())) || ctx.Cause().Is(ErrStopLive());
}

Option WithProxy(std::string proxy) {
  return [p = std::move(proxy)](Options& o) { o.proxy = p; };
}
Option WithHeader(Header header) {
  return [h = std::move(header)](Options& o) { o.header = h; };
}
Option WithMonitor(std::shared_ptr<task::Monitor> monitor) {
  return [m = std::move(monitor)](Options& o) { o.monitor = m; };
}
Option WithURLHash(std::string hash) {
  return [h = std::move(hash)](Options& o) { o.url_hash = h; };
}
Option WithManifest(manifest::Manifest m) {
  return [m = std::move(m)](Options& o) { o.manifest = m; };
}
Option WithConcurrentNumber(int n) {
  return [n](Options& o) { o.concurrent_number = std::max(1, n); };
}
Option WithMaxConnections(int n) {
  return [n](Options& o) { o.max_connections = std::clamp(n, 1, 32); };
}
Option WithSpeedLimiter(SpeedLimiter* limiter) {
  return [limiter](Options& o) { o.limiter = limiter; };
}
Option WithLiveRefreshInterval(std::chrono::milliseconds d) {
  return [d](Options& o) { o.live_refresh = d; };
}

fs::path PartFilePath(const fs::path& dir, std::string_view hash, int index) {
  return dir / std::string(hash) / fmt::format("{}-{}.part", hash, index);
}

Status Client::Download(const Context& ctx, const std::string& url, const fs::path& output_path,
                        const std::vector<Option>& options) const {
  Options o;
  for (const Option& opt : options) opt(o);
  if (o.url_hash.empty()) o.url_hash = hash::MD5Hex(url);
  const fs::path dir = output_path.parent_path();
  const fs::path tmp_dir = dir / o.url_hash;

  auto [gctx, gcancel] = Context::WithCancel(ctx);
  auto provider = SegmentProvider::New(gctx, o.manifest, url, o.header, o.live_refresh);
  if (!provider) {
    logging::Warn("创建 SegmentProvider 失败", {{"err", provider.error()}});
    return Fail(provider.error());
  }
  const bool segmented = (*provider)->manifest().Type != manifest::kTypeHTTP;
  (*provider)->Start(gctx);

  DownloadJob job(gctx, gcancel, o, tmp_dir, url);
  std::mutex mu;
  std::vector<Segment> list;  // guarded by mu; file order
  bool iteration_over = false;  // guarded by mu
  // Byte ranges of one finished resource can be split between workers once
  // the list is handed out; media segments and live streams cannot.
  const bool splittable = !segmented && !(*provider)->interval();
  bool exhausted = false;  // guarded by mu: the provider has nothing more
  int handed = 0;          // guarded by mu: part indexes used so far
  struct Flight {
    std::shared_ptr<RangeCap> cap;
    Segment seg;
    std::string range_part;    // part file of the list range this belongs to
    int64_t range_offset = 0;  // that range's first byte
  };
  std::map<int, Flight> in_flight;  // guarded by mu: ranged fetches running, by index

  // Takes the second half of what the slowest running fetch still has to
  // receive (under mu): kTaken, else kLater while some fetch may still turn
  // out slow enough, else kNever.
  enum class Split { kTaken, kLater, kNever };
  auto split = [&](Segment& out, std::shared_ptr<RangeCap>& out_cap) {
    Flight* victim = nullptr;
    double best = kMinSplitSeconds;
    bool later = false;
    const auto now = std::chrono::steady_clock::now();
    for (auto& [index, f] : in_flight) {
      std::lock_guard lk(f.cap->mu);
      const int64_t rest = f.cap->pos < 0 ? f.cap->len : f.cap->len - f.cap->pos;
      if (rest < 2 * kMinSplitPiece) continue;
      later = true;
      if (const double left = f.cap->SecondsLeft(now); left >= best) {
        best = left;
        victim = &f;
      }
    }
    if (!victim) return later ? Split::kLater : Split::kNever;
    int64_t keep = 0, whole = 0;
    {
      std::lock_guard lk(victim->cap->mu);
      const int64_t rest = victim->cap->len - victim->cap->pos;
      if (rest < 2 * kMinSplitPiece) return Split::kLater;
      whole = victim->cap->len;
      keep = victim->cap->pos + rest / 2;
      victim->cap->len = keep;
    }
    Segment piece = victim->seg;
    piece.Offset = victim->seg.Offset + keep;
    piece.Length = whole - keep;
    piece.Index = handed++;
    piece.Done = std::make_shared<std::atomic<bool>>(false);
    piece.TempDownloadFilePath = PiecePath(victim->range_part, piece.Offset - victim->range_offset).string();
    // A piece starts empty: a file of that name is an earlier run's leftover.
    std::error_code ec;
    fs::remove(piece.TempDownloadFilePath, ec);
    auto at = std::find_if(list.begin(), list.end(), [&](const Segment& s) {
      return s.TempDownloadFilePath == victim->seg.TempDownloadFilePath;
    });
    if (at != list.end()) {
      at->Length = keep;
      ++at;
    }
    list.insert(at, piece);
    victim->seg.Length = keep;
    out_cap = std::make_shared<RangeCap>();
    out_cap->len = piece.Length;
    in_flight[piece.Index] = {out_cap, piece, victim->range_part, victim->range_offset};
    out = std::move(piece);
    return Split::kTaken;
  };
  // A worker may wait inside Next (live) while holding mu, so failures are
  // recorded under a lock of their own before the group is cancelled.
  std::mutex err_mu;
  Error first_err;  // guarded by err_mu

  auto fail = [&](Error e) {
    {
      std::lock_guard lk(err_mu);
      if (!first_err) first_err = e;
    }
    gcancel.Cancel(e);
  };
  auto worker = [&] {
    for (;;) {
      Segment seg;
      std::string seg_url;
      std::shared_ptr<RangeCap> cap;
      int index = 0;
      Split waiting = Split::kTaken;
      {
        std::lock_guard lk(mu);
        if (iteration_over || gctx.Done()) return;
        if (!exhausted && (*provider)->Next(gctx, index, seg)) {
          seg_url = seg.URI.empty() ? url : seg.URI;
          if (seg_url.empty()) {
            logging::Error("获取到的下载链接为空");
            iteration_over = true;
            fail(NewJSError(codes::kDownloadError).Wrap(Error::New("empty download url")));
            return;
          }
          if (!seg.Done) seg.Done = std::make_shared<std::atomic<bool>>(false);
          seg.TempDownloadFilePath = PartFilePath(dir, o.url_hash, index).string();
          handed = std::max(handed, index + 1);
          list.push_back(seg);
          if (splittable && seg.Length > 0 && !seg.Decode) {
            cap = std::make_shared<RangeCap>();
            cap->len = seg.Length;
            cap->adopt_pieces = true;
            in_flight[index] = {cap, seg, seg.TempDownloadFilePath, seg.Offset};
          }
        } else {
          exhausted = true;
          if (!splittable) {
            iteration_over = true;
            return;
          }
          waiting = split(seg, cap);
          if (waiting == Split::kNever) return;
          index = seg.Index;
          seg_url = seg.URI.empty() ? url : seg.URI;
        }
      }
      if (waiting == Split::kLater) {
        // Look again shortly: a fetch that just started may prove slow.
        if (!gctx.SleepFor(std::chrono::milliseconds(100))) return;
        continue;
      }
      Error e = job.RunWorker(seg, seg_url, cap.get());
      if (cap) {
        std::lock_guard lk(mu);
        in_flight.erase(index);
      }
      if (e) {
        fail(e);
        return;
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < o.concurrent_number; ++i) threads.emplace_back(worker);
  }
  provider->reset();

  if (first_err) {
    logging::Warn("下载失败", {{"err", first_err}});
    return Fail(first_err);
  }
  const bool live_stop = IsStopLive(ctx, {});
  if (ctx.Done() && !live_stop) {
    return Fail(NewJSError(codes::kDownloadCanceledError).Wrap(ctx.Err()));
  }
  std::vector<Segment> merge;
  for (const Segment& s : list) {
    if (!live_stop && !s.IsDone()) {
      return Fail(NewJSError(codes::kDownloadError).Wrap(Error::Format("segment {} was not downloaded", s.Index)));
    }
  }
  if (!live_stop) {
    merge = list;
  } else if (segmented) {
    // Media segments stand on their own: a player steps over a missing one,
    // but not over a cut one (nor over ciphertext), so only finished ones count.
    for (const Segment& s : list) {
      std::error_code ec;
      if (s.IsDone()) {
        merge.push_back(s);
      } else {
        fs::remove(s.TempDownloadFilePath, ec);
      }
    }
  } else {
    // Byte ranges of one resource: only a gap-free prefix is a valid file.
    // The part of an open-ended stream is the recording itself and is kept.
    for (const Segment& s : list) {
      std::error_code ec;
      if (s.IsDone()) {
        merge.push_back(s);
        continue;
      }
      if (s.Length == 0 && fs::exists(s.TempDownloadFilePath, ec)) merge.push_back(s);
      break;
    }
  }
  if (live_stop && merge.empty()) {
    return Fail(NewJSError(codes::kDownloadError).Wrap(Error::New("the live stream was stopped before any segment arrived")));
  }
  // A live stop has ended ctx; the merge of what was fetched must still run.
  const Context merge_ctx = live_stop ? Context::Background() : ctx;
  if (auto st = Merge(merge_ctx, merge, output_path); !st) return st;
  std::error_code ec;
  fs::remove_all(tmp_dir, ec);
  return {};
}

}  // namespace corvida::download::segment
