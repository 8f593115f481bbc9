#include "download/segment/client.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/errs.h"
#include "core/hash.h"
#include "core/logging.h"
#include "core/records/client_codes.h"
#include "download/segment/diskerror.h"
#include "download/segment/provider.h"
#include "download/segment/throttle.h"
#include "net/http_client.h"
#include "platform/fs.h"

namespace corvida::download::segment {
namespace fs = std::filesystem;
using manifest::Segment;
using SteadyClock = std::chrono::steady_clock;

namespace {

enum class Op { kNone, kHTTPRequest, kCreateDir, kCreateFile };

struct SegmentResult {
  SegmentResult() = default;
  SegmentResult(Error e, Op o, bool retry = false) : err(std::move(e)), op(o), retryable(retry) {}
  static SegmentResult Skipped() {
    SegmentResult r;
    r.skipped = true;
    return r;
  }
  static SegmentResult Throttled(Error e, std::optional<std::chrono::milliseconds> wait) {
    SegmentResult r(std::move(e), Op::kHTTPRequest);
    r.throttled = true;
    r.retry_after = wait;
    return r;
  }

  Error err;
  Op op = Op::kNone;
  bool retryable = false;  // a transport failure worth one more try
  // 429 or 503: the server asks for fewer requests; `retry_after` is its wait.
  bool throttled = false;
  std::optional<std::chrono::milliseconds> retry_after;
  // Nothing to do: the whole resource arrives in another fetch.
  bool skipped = false;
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

// The resource's size of a 416 answer's "bytes */T"; nothing when it is not there.
std::optional<int64_t> UnsatisfiedRangeSize(std::string_view cr) {
  if (!cr.starts_with("bytes */")) return std::nullopt;
  cr.remove_prefix(8);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(cr.data(), cr.data() + cr.size(), v);
  if (ec != std::errc() || p != cr.data() + cr.size() || v < 0) return std::nullopt;
  return v;
}

const Error& ErrSkipRange() {
  static const Error e = Error::New("the whole file arrives in one transfer");
  return e;
}

// The share of a byte range one fetch still has to deliver. An idle worker
// may take over the second half of what a fetch has not received yet (the
// tail of a download, when equal ranges no longer keep every connection
// busy); the fetch then stops at the shortened length.
struct RangeCap {
  std::mutex mu;
  int64_t len = 0;   // guarded by mu: bytes of the segment this fetch delivers
  int64_t pos = -1;  // guarded by mu: bytes in the part file; -1 until the fetch starts
  SteadyClock::time_point since;  // guarded by mu: when the fetch started
  int64_t since_pos = 0;          // guarded by mu: pos then
  SteadyClock::time_point last_byte;  // guarded by mu: the request, or the latest bytes since

  bool Stalled(SteadyClock::time_point now, std::chrono::milliseconds quiet) const {
    return pos >= 0 && now - last_byte >= quiet;
  }

  // Seconds the fetch still needs at its rate so far (under mu); 0 when it
  // has not run long enough to tell or has no answer yet (a slow first byte
  // is the server's, not the connection's: another request would wait too).
  // A fetch that stalls after its first bytes sees its rate fall and this
  // value grow.
  double SecondsLeft(SteadyClock::time_point now) const {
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
// On a link whose connections share one rate, a split buys no speed (the
// connections left at the end get the whole rate) and its cut loses what
// the server had already sent: there only a fetch that has stalled this
// long is split. Connections sharing a rate are not served evenly, and one
// may get nothing for seconds while the others take it all.
constexpr std::chrono::seconds kStalledFetch{10};

// The mark of a file written in place whose bytes and records are on the disk.
constexpr std::string_view kCleanMark = "clean";

// Throttling (429/503): how often one segment is asked for again, and how
// often at most the connections are halved.
constexpr int kMaxThrottleRetries = 8;
constexpr std::chrono::seconds kHalvingInterval{1};

// Growing the connections of a throttled download: the window over which
// rates are compared, sampled this often.
constexpr std::chrono::milliseconds kGrowTick{100};
constexpr int kGrowTicks = 5;
// Connections count as "held to the same rate" when the slowest busy one
// gets at least this share of the fastest one's bytes.
constexpr double kEqualRates = 0.6;
// A step of new connections is kept when the total rose by at least this
// share of what they would add at the rate of the others.
constexpr double kWorthwhileGain = 0.5;

// File names in the part folder. A segment is written to its part file
// ("<hash>-<i>.part"; a piece split off a byte range "<hash>-<i>.part.<start>")
// and renamed to its final name ("<hash>-<i>.seg", "<hash>-<i>.seg.<start>")
// once the part holds the whole (decrypted) segment. The rename is the
// completion record: a process killed at any moment leaves a part (resumed
// or fetched again) or a final file (finished), never a short final file.
fs::path FinalPath(const fs::path& part) {
  std::string name = part.filename().string();
  if (const auto at = name.rfind(".part"); at != std::string::npos) {
    name.replace(at, 5, ".seg");
  } else {
    name += ".seg";
  }
  return part.parent_path() / name;
}

// The part file of the piece of a range that starts `start` bytes into it:
// "<range's part>.<start>". Pieces are not in the resume metadata; a later
// run finds them by name and resumes each as a range of its own.
fs::path PiecePath(const fs::path& range_part, int64_t start) {
  fs::path p = range_part;
  p += "." + std::to_string(start);
  return p;
}

// The start of piece file `name` of the range whose part (or final) file
// is named `base`, or nothing when `name` is no such piece.
std::optional<int64_t> PieceStart(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + 1 || !name.starts_with(base) || name[base.size()] != '.') return std::nullopt;
  name.remove_prefix(base.size() + 1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || p != name.data() + name.size()) return std::nullopt;
  return v;
}

Status Rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return Fail(FileError("rename", from, ec));
  return {};
}

// The record of a range written in place: "<hash>/ranges/<its part's name>".
fs::path RecordPath(const fs::path& records_dir, const std::string& part) {
  return records_dir / fs::path(part).filename();
}

Status WriteRecord(const platform::OffsetFile& rec, int64_t n) {
  char bytes[sizeof n];
  std::memcpy(bytes, &n, sizeof n);
  return rec.WriteAt(0, std::string_view(bytes, sizeof bytes));
}

// Whether a run writes its ranges in place: a plain resource of known size
// whose every range has a length, unless part files of a run that assembled
// parts are there (those resume the way they were written).
bool WritesInPlace(const SegmentProvider& provider, bool splittable, const fs::path& tmp_dir,
                   const std::string& hash) {
  if (!splittable || provider.manifest().Segments.empty()) return false;
  for (const Segment& s : provider.manifest().Segments) {
    if (s.Length <= 0 || s.Decode) return false;
  }
  const std::string prefix = hash + "-";
  std::error_code ec;
  for (fs::directory_iterator it(tmp_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && !name.starts_with(prefix + "all.") && it->is_regular_file(ec)) return false;
  }
  return true;
}

// Per worker, for the connection controller.
struct Slot {
  std::atomic<int64_t> bytes{0};     // body bytes received
  std::atomic<bool> alive{true};     // the worker runs
  std::atomic<bool> fetching{false};  // it works on a segment now
};

// One run of Download: the workers, the list of segments they fetched, the
// splitting of slow ranges, the switch to a single transfer when the server
// ignores Range, and the number of connections.
class Job {
 public:
  Job(const Context& ctx, Canceler cancel, const Options& o, fs::path dir, fs::path tmp_dir, std::string url,
      SegmentProvider& provider)
      : ctx_(ctx),
        cancel_(std::move(cancel)),
        o_(o),
        dir_(std::move(dir)),
        tmp_dir_(std::move(tmp_dir)),
        url_(std::move(url)),
        provider_(provider),
        segmented_(provider.manifest().Type != manifest::kTypeHTTP),
        splittable_(!segmented_ && !provider.interval()),
        limit_(o.concurrent_number),
        max_(std::max(o.max_connections, o.concurrent_number)) {
    done_bytes_ = dynamic_cast<task::DoneBytes*>(o_.monitor.get());
    whole_part_ = tmp_dir_ / (o_.url_hash + "-all.part");
    for (const Segment& s : provider.manifest().Segments) resource_size_ = std::max(resource_size_, s.Offset + s.Length);
    in_place_ = WritesInPlace(provider, splittable_, tmp_dir_, o_.url_hash);
    data_path_ = tmp_dir_ / (o_.url_hash + ".data");
    boot_mark_ = tmp_dir_ / (o_.url_hash + ".data.boot");
    records_dir_ = tmp_dir_ / std::string(kRangeRecords);
  }

  // Runs the workers until every segment is fetched or the download failed.
  void Run();

  Error FirstError() const {
    std::lock_guard lk(err_mu_);
    return first_err_;
  }
  // Only after Run.
  const std::vector<Segment>& list() const { return list_; }
  bool WholeDone() const {
    std::lock_guard lk(gate_mu_);
    return whole_done_;
  }
  bool WholeMode() const {
    std::lock_guard lk(gate_mu_);
    return gate_ == Gate::kIgnored;
  }
  fs::path WholeFinal() const { return FinalPath(whole_part_); }
  // Whether segments are known to the end before they are fetched (not a
  // live stream), so the output can be assembled while they arrive.
  bool Bounded() const { return !provider_.interval(); }
  // Whether the ranges are written in place (no assembling).
  bool InPlace() const { return in_place_; }
  // Only after Run, when InPlace: moves the file written in place to
  // `output` (after a live stop, its finished ranges up to the first
  // unfinished one).
  Status FinishInPlace(const fs::path& output, bool live_stop);
  // After Run, when the file written in place stays for a later run: writes
  // its bytes and records out to the disk and marks it clean.
  void SettleInPlace();

  // The final files of the segments from list position `from` on that this
  // run has finished, up to the first one it has not (file order). Waits up
  // to `wait` for one to finish when none is ready.
  std::vector<fs::path> FinishedFrom(size_t from, std::chrono::milliseconds wait);

 private:
  struct Work {
    Segment seg;
    std::string url;
    std::shared_ptr<RangeCap> cap;  // byte ranges of a plain resource
    int key = -1;                   // in in_flight_
  };
  struct Flight {
    std::shared_ptr<RangeCap> cap;
    Segment seg;
    std::string range_part;    // part file of the list range this belongs to
    int64_t range_offset = 0;  // that range's first byte
  };
  enum class Take { kGot, kLater, kStop };
  enum class Split { kTaken, kLater, kNever };
  // Whether the server honours Range, learnt from the first ranged answer
  // of a plain resource; the other ranges wait for it.
  enum class Gate { kUnknown, kProbing, kHonoured, kIgnored };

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

  void Worker(Slot* slot);
  void Spawn();  // under ctl_mu_
  void Control(const Context& ctl);
  Take Next(Work& w);  // under mu_
  Split SplitSlowest(Work& w);  // under mu_
  std::vector<Segment> Expand(const Segment& range);  // under mu_
  void Failed(Error e);
  // Whether the connections still at work get about the rate all of them
  // had (see the definition).
  bool RateHeldByTheBusy() const;

  Status OpenData();
  SegmentResult Fetch(Segment& seg, const std::string& url, RangeCap* cap, Slot* slot);
  SegmentResult Complete(const Segment& seg);
  SegmentResult DecryptInto(const Segment& seg, const fs::path& final_path);
  Error Classify(const SegmentResult& r, const std::string& url, int index) const;
  Error RunWorker(Segment& seg, const std::string& url, RangeCap* cap, Slot* slot);
  void Throttled(int status, std::chrono::milliseconds wait);

  // The range gate: false when this fetch sends nothing (the whole file
  // arrives elsewhere, or the download ended); `probe` when it asks first.
  bool EnterGate(bool& probe);
  void SetGate(Gate g);
  void LeaveProbe();
  bool ClaimWhole();
  void EndWhole(bool ok);

  const Context ctx_;
  const Canceler cancel_;
  const Options& o_;
  const fs::path dir_;
  const fs::path tmp_dir_;
  const std::string url_;
  SegmentProvider& provider_;
  const bool segmented_;
  // Byte ranges of one finished resource can be split between workers once
  // the list is handed out; media segments and live streams cannot.
  const bool splittable_;
  task::DoneBytes* done_bytes_ = nullptr;
  fs::path whole_part_;
  int64_t resource_size_ = 0;  // a plain resource's size by its ranges
  // Ranges written in place: every range's bytes go straight into data_ at
  // their offset, so each byte is written once and nothing is assembled at
  // the end; a record per range (and per piece split off one) of 8 bytes in
  // records_dir_, written after each chunk, holds how many of its bytes are
  // there, so a killed process resumes every range where it stopped.
  bool in_place_ = false;
  fs::path data_path_;
  // "clean" once a run has written the file and its records out, else the
  // boot of the run that writes it (see OpenData).
  fs::path boot_mark_;
  fs::path records_dir_;
  platform::OffsetFile data_;  // open through Run when in_place_
  std::mutex write_mu_;        // held while a chunk is written to data_

  std::mutex mu_;
  std::vector<Segment> list_;      // guarded by mu_; file order
  bool iteration_over_ = false;    // guarded by mu_
  bool exhausted_ = false;         // guarded by mu_: the provider has nothing more
  std::deque<Work> pending_;       // guarded by mu_: pieces an earlier run left, to resume
  std::map<int, Flight> in_flight_;  // guarded by mu_: ranged fetches running, by key
  int next_key_ = 0;               // guarded by mu_
  bool scanned_ = false;           // guarded by mu_
  std::map<std::string, int64_t, std::less<>> on_disk_;  // guarded by mu_: part folder at start

  // A worker may wait inside Next (live) while holding mu_, so failures are
  // recorded under a lock of their own before the group is cancelled.
  mutable std::mutex err_mu_;
  Error first_err_;  // guarded by err_mu_

  mutable std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  Gate gate_ = Gate::kUnknown;  // guarded by gate_mu_
  bool whole_busy_ = false;     // guarded by gate_mu_: a fetch carries the whole file
  bool whole_done_ = false;     // guarded by gate_mu_

  // Connections: workers run while running_ <= limit_; the controller raises
  // limit_ for a throttled link, a 429/503 halves it.
  std::mutex ctl_mu_;
  std::condition_variable ctl_cv_;
  int limit_;                         // guarded by ctl_mu_
  const int max_;
  int running_ = 0;                   // guarded by ctl_mu_
  bool closing_ = false;              // guarded by ctl_mu_: no more workers
  bool grow_stopped_ = false;         // guarded by ctl_mu_
  // Connections added on trial take only work nobody has started: splitting a
  // running range cuts its request, and what the server already sent past
  // the cut is lost — too high a price for a step that may be taken back.
  std::atomic<bool> on_trial_{false};
  // A step of more connections raised nothing: the connections share one
  // rate (the link's or the server's), so slow ranges are split only when
  // they stall.
  std::atomic<bool> shared_rate_{false};
  // A step of more connections raised the rate: each connection is capped,
  // so an idle one costs its share and slow ranges are split at once.
  std::atomic<bool> capped_each_{false};
  // The controller's measurements, per window: the total rate (bytes/s) of
  // the last one and of the latest one in which every connection was busy,
  // and the share of connections that were busy through the last one.
  std::atomic<double> last_rate_{0};
  std::atomic<double> full_rate_{0};
  std::atomic<double> last_busy_share_{1};
  std::optional<SteadyClock::time_point> last_halving_;  // guarded by ctl_mu_

  // Segments this run has finished (by part path): only these are safe to
  // assemble early, since one marked done by the resume metadata may still
  // turn out short or missing when its fetch looks at it.
  std::mutex finished_mu_;
  std::condition_variable finished_cv_;
  std::set<std::string> finished_;  // guarded by finished_mu_
  std::deque<Slot> slots_;            // guarded by ctl_mu_ (entries are stable)
  std::list<std::jthread> threads_;   // guarded by ctl_mu_
};

bool Job::EnterGate(bool& probe) {
  std::unique_lock lk(gate_mu_);
  for (;;) {
    switch (gate_) {
      case Gate::kHonoured:
        return true;
      case Gate::kIgnored:
        // Only when the one transfer failed does another fetch take it up.
        return !whole_busy_ && !whole_done_;
      case Gate::kUnknown:
        gate_ = Gate::kProbing;
        probe = true;
        return true;
      case Gate::kProbing:
        break;
    }
    if (ctx_.Done()) return false;
    gate_cv_.wait_for(lk, std::chrono::milliseconds(50));
  }
}

void Job::SetGate(Gate g) {
  {
    std::lock_guard lk(gate_mu_);
    if (gate_ == Gate::kIgnored) return;
    gate_ = g;
  }
  gate_cv_.notify_all();
}

// The probe ended without telling (a failure, another status): the next
// fetch asks.
void Job::LeaveProbe() {
  {
    std::lock_guard lk(gate_mu_);
    if (gate_ != Gate::kProbing) return;
    gate_ = Gate::kUnknown;
  }
  gate_cv_.notify_all();
}

bool Job::ClaimWhole() {
  {
    std::lock_guard lk(gate_mu_);
    gate_ = Gate::kIgnored;
    if (whole_busy_ || whole_done_) return false;
    whole_busy_ = true;
  }
  gate_cv_.notify_all();
  return true;
}

void Job::EndWhole(bool ok) {
  std::lock_guard lk(gate_mu_);
  whole_busy_ = false;
  whole_done_ = whole_done_ || ok;
}

// Opens the file the ranges are written into, sized to the resource. A file
// of another size belongs to another version of the resource (or is new):
// the records of its ranges do not hold then and are dropped.
//
// A record counts bytes the system has taken, not bytes on the disk: a
// killed program loses none of them, but a machine that went down may have
// written a record and not yet the bytes it counts. So a run that ends
// writes both out and marks the file "clean", and a run in progress marks it
// with the boot it runs in; records marked neither ways are dropped.
Status Job::OpenData() {
  std::error_code ec;
  fs::create_directories(records_dir_, ec);
  if (ec) return Fail(FileError("mkdir", records_dir_, ec));
  if (auto st = data_.Open(data_path_); !st) return st;
  auto size = data_.Size();
  if (!size) return Fail(size.error());
  const std::string boot = platform::BootID();
  bool keep = *size == resource_size_;
  if (keep) {
    auto mark = platform::ReadFile(boot_mark_, 128);
    keep = mark && (*mark == kCleanMark || (!boot.empty() && *mark == boot));
    if (!keep) logging::Warn("the system stopped during this download: its ranges start over", {{"path", data_path_.string()}});
  }
  if (!keep) {
    for (fs::directory_iterator it(records_dir_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
    if (auto st = data_.Resize(0); !st) return st;
    if (auto st = data_.Resize(resource_size_); !st) return st;
  }
  return platform::WriteFileAtomic(boot_mark_, boot.empty() ? std::string("unknown") : boot, 0644);
}

void Job::SettleInPlace() {
  if (!in_place_ || !data_.IsOpen()) return;
  Status st = data_.Sync();
  std::error_code ec;
  for (fs::directory_iterator it(records_dir_, ec), end; st && !ec && it != end; it.increment(ec)) {
    platform::OffsetFile rec;
    st = rec.Open(it->path());
    if (st) st = rec.Sync();
  }
  if (st) st = platform::WriteFileAtomic(boot_mark_, std::string(kCleanMark), 0644);
  if (!st) logging::Warn("the download's file could not be written out", {{"err", st.error()}});
}

Status Job::FinishInPlace(const fs::path& output, bool live_stop) {
  // The list is in file order and covers the resource without gaps.
  int64_t size = 0;
  for (const Segment& s : list_) {
    if (!s.IsDone()) {
      if (!live_stop) {
        return Fail(
            NewJSError(codes::kDownloadError).Wrap(Error::Format("segment {} was not downloaded", s.Index)));
      }
      break;
    }
    size += s.Length;
  }
  if (size == 0) {
    return Fail(NewJSError(codes::kDownloadError)
                    .Wrap(Error::New("the live stream was stopped before any segment arrived")));
  }
  if (!live_stop && size != resource_size_) {
    return Fail(NewJSError(codes::kDownloadError)
                    .Wrap(Error::Format("the ranges hold {} of {} bytes", size, resource_size_)));
  }
  Status st = size == resource_size_ ? Status{} : data_.Resize(size);
  if (st) st = data_.Close();
  std::error_code ec;
  if (st) {
    fs::rename(data_path_, output, ec);
    if (ec) st = Fail(FileError("rename", data_path_, ec));
  }
  if (!st) {
    logging::Warn("重命名下载文件失败", {{"err", st.error()}, {"oldPath", data_path_.string()}, {"newPath", output.string()}});
    return Fail(NewJSError(codes::kDownloadError).Wrap(st.error()));
  }
  return {};
}

SegmentResult Job::Fetch(Segment& seg, const std::string& url, RangeCap* cap, Slot* slot) {
  const fs::path part = seg.TempDownloadFilePath;
  const fs::path final_path = FinalPath(part);
  std::error_code ec;
  int64_t L = seg.Length;
  if (cap) {
    std::lock_guard lk(cap->mu);
    L = cap->len;
  }
  const int64_t asked = L;  // what the request asks for, before any split
  // An encrypted part holds plaintext after decryption, so its size says
  // nothing about the ciphertext range: such segments are fetched whole.
  const bool ranged = L > 0 && !seg.Decode;
  // A range written in place: its record, not a part, tells its progress.
  const bool in_place = in_place_ && cap;
  const fs::path record = in_place ? RecordPath(records_dir_, part) : fs::path();

  // A final file is a finished segment, whatever the resume metadata says
  // (ranges written in place have none).
  if (auto sz = fs::file_size(final_path, ec); !in_place && !ec) {
    const auto n = static_cast<int64_t>(sz);
    if (!ranged || n == L) {
      if (cap) {
        std::lock_guard lk(cap->mu);
        cap->pos = cap->since_pos = n;
      }
      ReportResumed(seg, n);
      seg.SetDone();
      return {};
    }
    // A byte range whose bounds moved (its pieces are gone): its bytes still
    // lead the range, so they are resumed like a part.
    fs::remove(part, ec);
    if (auto st = Rename(final_path, part); !st) return {st.error(), Op::kCreateFile};
  }

  int64_t c = 0;
  bool exists = false;
  if (in_place) {
    if (auto n = ReadRangeRecord(record)) {
      c = *n;
      exists = true;
    }
  } else if (auto sz = fs::file_size(part, ec); !ec) {
    c = static_cast<int64_t>(sz);
    exists = true;
  }
  if (ranged && c > L) c = 0;
  if (cap) {
    std::lock_guard lk(cap->mu);
    cap->pos = cap->since_pos = c;
    cap->since = SteadyClock::now();
  }

  if (seg.IsDone()) {
    // A finished part of an earlier version, which recorded completion only
    // in the resume metadata (and decrypted in place).
    if (exists && (!ranged || c >= L)) {
      if (!in_place) {
        if (auto st = Rename(part, final_path); !st) return {st.error(), Op::kCreateFile};
      }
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
    if (!in_place) {
      if (auto st = Rename(part, final_path); !st) return {st.error(), Op::kCreateFile};
    }
    ReportResumed(seg, c);
    seg.SetDone();
    return {};
  }

  // A plain resource's ranges wait for the first answer to show that the
  // server honours Range; when it does not, that answer carries the file.
  bool probe = false;
  if (cap && !EnterGate(probe)) {
    if (ctx_.Done()) return {ctx_.Err(), Op::kHTTPRequest};
    return SegmentResult::Skipped();
  }
  if (cap) {
    // The rate that decides splits is measured from the request on.
    std::lock_guard lk(cap->mu);
    cap->since = cap->last_byte = SteadyClock::now();
  }
  struct ProbeEnd {
    Job* job;
    bool probe;
    ~ProbeEnd() {
      if (probe) job->LeaveProbe();
    }
  } probe_end{this, probe};

  // A segment of unknown length (a playlist's segment) continues its part
  // from where it stopped; a server that answers with the whole body (200)
  // starts it afresh.
  const bool continues = !ranged && !cap && L <= 0 && c > 0;
  net::httpx::Request req;
  req.url = url;
  req.headers = o_.header;
  if (ranged) req.headers.Set("Range", fmt::format("bytes={}-{}", seg.Offset + c, seg.Offset + L - 1));
  if (continues) req.headers.Set("Range", fmt::format("bytes={}-", c));

  File out;
  platform::OffsetFile rec;  // the record of a range written in place
  fs::path target = part;  // the file this response is written to
  int status = 0;
  bool responded = false;
  std::string retry_after;  // of a 429/503
  std::optional<int64_t> unsatisfied_size;  // the resource's size a 416 states
  SegmentResult local;      // a failure raised inside the handlers
  int64_t skip = 0;         // body bytes to drop before the range (a 200 to a Range request)
  int64_t limit = -1;       // body bytes to keep; -1: all
  int64_t written = 0;      // bytes of this response written
  int64_t base = 0;         // part size the response continues from
  int64_t content_length = -1;
  bool whole_body = false;  // a 200 to a Range request: the body runs past the range
  bool whole = false;       // this response carries the whole resource (see ClaimWhole)

  net::httpx::Handlers h;
  h.on_response = [&](const net::httpx::Response& r) -> Status {
    responded = true;
    status = r.status;
    if (status != 200 && status != 206) {
      retry_after = r.headers.Get("Retry-After");
      if (status == 416) unsatisfied_size = UnsatisfiedRangeSize(r.headers.Get("Content-Range"));
      return Fail(ErrStopBody());
    }
    const std::string cr = r.headers.Get("Content-Range");
    const char* mode = "wb";
    if (continues && !cr.empty() && ContentRangeStart(cr) == c) {
      mode = "ab";
      base = c;
      ReportResumed(seg, c);
    } else if (!cr.empty()) {
      const int64_t expected = ranged ? seg.Offset + c : 0;
      auto start = ContentRangeStart(cr);
      if (!start || *start != expected) {
        Error e = NewJSError(codes::kDownloadError)
                      .Wrap(Error::Format("unexpected Content-Range \"{}\", requested from {}", cr, expected));
        local = {e, Op::kHTTPRequest};
        return Fail(e);
      }
      if (cap) SetGate(Gate::kHonoured);
      if (ranged && c > 0) {
        // Drop anything past the resume point (a part is never longer than c here).
        if (!in_place) fs::resize_file(part, static_cast<uintmax_t>(c), ec);
        mode = "ab";
        base = c;
        ReportResumed(seg, c);
      }
    } else if (ranged && cap) {
      // The server ignores Range, so every ranged request would bring the
      // whole file: this answer becomes the one transfer of the resource.
      if (!ClaimWhole()) return Fail(ErrSkipRange());
      whole = true;
      target = whole_part_;
      content_length = r.content_length;
      logging::Warn("server ignores Range: downloading the whole file in one transfer",
                    {{"url", url}, {"kept", c}});
    } else if (ranged) {
      // A range of a media playlist: the body is the whole resource.
      skip = seg.Offset;
      limit = L;
      whole_body = true;
    }
    if (in_place && !whole) {
      target = data_path_;
      if (auto st = rec.Open(record); !st) {
        local = {st.error(), Op::kCreateFile};
        return st;
      }
      return {};
    }
    if (!fs::create_directories(target.parent_path(), ec) && ec) {
      Error e = FileError("mkdir", target.parent_path(), ec);
      logging::Warn("创建保存分片文件目录失败", {{"err", e}});
      local = {e, Op::kCreateDir};
      return Fail(e);
    }
    out.f = std::fopen(target.c_str(), mode);
    if (!out.f) {
      Error e = FileError("open", target, errno);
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
    if (o_.limiter) {
      if (auto st = o_.limiter->Take(ctx_, static_cast<int64_t>(chunk.size())); !st) return st;
    }
    if (slot) slot->bytes += static_cast<int64_t>(chunk.size());
    if (cap && !whole && WholeMode()) return Fail(ErrSkipRange());
    if (skip > 0) {
      const auto drop = static_cast<size_t>(std::min<int64_t>(skip, static_cast<int64_t>(chunk.size())));
      chunk.remove_prefix(drop);
      skip -= static_cast<int64_t>(drop);
    }
    // A split range may end before what was asked for: the cap's length is
    // read afresh for every chunk and the part never grows past it.
    std::unique_lock<std::mutex> cap_lock;
    if (cap && !whole) {
      cap_lock = std::unique_lock(cap->mu);
      limit = cap->len - base;
    }
    if (limit >= 0 && written + static_cast<int64_t>(chunk.size()) > limit) {
      chunk = chunk.substr(0, static_cast<size_t>(std::max<int64_t>(0, limit - written)));
    }
    if (!chunk.empty() && rec.IsOpen()) {
      // The bytes first, then the record that counts them.
      const int64_t at = base + written;
      Status st;
      {
        // One writer at a time: the file system serialises writes to one
        // file anyway, and its own lock spins where this one sleeps.
        std::lock_guard lk(write_mu_);
        st = data_.WriteAt(seg.Offset + at, chunk);
      }
      if (st) st = WriteRecord(rec, at + static_cast<int64_t>(chunk.size()));
      if (!st) {
        local = {st.error(), Op::kHTTPRequest};
        return st;
      }
    } else if (!chunk.empty() && std::fwrite(chunk.data(), 1, chunk.size(), out.f) != chunk.size()) {
      Error e = FileError("write", target, errno);
      local = {e, Op::kHTTPRequest};
      return Fail(e);
    }
    if (!chunk.empty()) {
      written += static_cast<int64_t>(chunk.size());
      if (cap && !whole) {
        cap->pos = base + written;
        cap->last_byte = SteadyClock::now();
      }
      ReportBytes(static_cast<int64_t>(chunk.size()));
    }
    // The body ends on its own at the asked-for end; it is cut (and its
    // connection lost) only when it runs past what is wanted.
    const bool past = !cap || whole_body || base + limit < asked;
    if (limit >= 0 && written >= limit && past) return Fail(ErrStopBody());
    return {};
  };

  auto resp = net::httpx::Default().Do(ctx_, req, h);
  if (auto st = out.Close(target); !st && !local.err) local = {st.error(), Op::kCreateFile};
  if (auto st = rec.Close(); !st && !local.err) local = {st.error(), Op::kCreateFile};
  if (!resp && resp.error().SameAs(ErrSkipRange()) && !local.err) return SegmentResult::Skipped();
  if (whole) {
    // Without a Content-Length, the ranges tell how long the file is.
    const int64_t want = content_length >= 0 ? content_length : resource_size_;
    bool ok = !local.err && resp && written == want;
    if (ok) {
      if (auto st = Rename(whole_part_, FinalPath(whole_part_)); !st) {
        local = {st.error(), Op::kCreateFile};
        ok = false;
      }
    }
    EndWhole(ok);
    if (ok) return {};
    if (!local.err && resp) return {ErrUnexpectedEOF(), Op::kHTTPRequest, true};
  }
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
  if (status == 416 && continues) {
    // The part may already hold the whole segment (stopped before its rename
    // or its decryption): when the server says the resource is that long, it
    // does; otherwise it is fetched again from the start.
    if (unsatisfied_size == c) {
      ReportResumed(seg, c);
      SegmentResult done = Complete(seg);
      if (!done.err) return done;
      // Bytes that do not decrypt are not the segment after all.
      fs::remove(part, ec);
      return {done.err, done.op, true};
    }
    fs::remove(part, ec);
    return {manifest::StatusError(status), Op::kHTTPRequest, true};
  }
  if (status != 200 && status != 206) {
    if (status == 407) return {manifest::StatusError(status), Op::kHTTPRequest};
    Error err = manifest::StatusError(status);
    logging::Warn("下载分片状态码错误", {{"url", url}, {"err", err}, {"status", status}});
    if (status == 429 || status == 503) {
      return SegmentResult::Throttled(err, ParseRetryAfter(retry_after, std::chrono::system_clock::now()));
    }
    return {err, Op::kHTTPRequest, status >= 500};
  }
  if (cap) {
    std::lock_guard lk(cap->mu);
    L = cap->len;
  }
  if (ranged && base + written != L) return {ErrUnexpectedEOF(), Op::kHTTPRequest, true};
  return Complete(seg);
}

// Moves a fully received part to its final name, decrypting it on the way
// when the segment is encrypted, and marks the segment done.
SegmentResult Job::Complete(const Segment& seg) {
  const fs::path part = seg.TempDownloadFilePath;
  const fs::path final_path = FinalPath(part);
  if (seg.Decode) {
    if (auto r = DecryptInto(seg, final_path); r.err) return r;
    std::error_code ec;
    fs::remove(part, ec);  // the ciphertext; a leftover is harmless
  } else if (in_place_) {
    // The range's record already counts all of it.
  } else if (auto st = Rename(part, final_path); !st) {
    return {st.error(), Op::kCreateFile};
  }
  seg.SetDone();
  if (done_bytes_) o_.monitor->Report(static_cast<int64_t>(seg.Duration > 0 ? seg.Duration : 0));
  return {};
}

// Writes the plaintext of the part to a temporary file and renames that to
// `final_path`, so that the final name only ever holds the whole plaintext.
SegmentResult Job::DecryptInto(const Segment& seg, const fs::path& final_path) {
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
  if (auto st = Rename(plain, final_path); !st) {
    logging::Warn("解密文件写入失败", {{"err", st.error()}});
    fs::remove(plain, ec);
    return {st.error(), Op::kCreateFile};
  }
  return {};
}

Error Job::Classify(const SegmentResult& r, const std::string& url, int index) const {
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

Error Job::RunWorker(Segment& seg, const std::string& url, RangeCap* cap, Slot* slot) {
  int retried = 0, throttled = 0;
  for (;;) {
    SegmentResult r = Fetch(seg, url, cap, slot);
    if (r.skipped) return {};
    if (r.throttled && throttled < kMaxThrottleRetries && !ctx_.Done()) {
      // Not a failure: the server asks for fewer, later requests.
      ++throttled;
      const auto wait = r.retry_after ? *r.retry_after + RetryJitter() : ThrottleBackoff(throttled);
      const JSError* js = r.err.FindJS();
      Throttled(js ? static_cast<int>(js->Detail) : 0, wait);
      if (!ctx_.SleepFor(wait)) return Classify({ctx_.Err(), Op::kHTTPRequest}, url, seg.Index);
      continue;
    }
    if (r.err && r.op == Op::kHTTPRequest && r.retryable && retried == 0 && !IsCanceled(r.err) && !ctx_.Done()) {
      ++retried;
      if (ctx_.SleepFor(std::chrono::milliseconds(200))) continue;
    }
    return Classify(r, url, seg.Index);
  }
}

// A 429/503: half the connections (at least one) go once their segment is
// done, and the download stops growing. Many connections hear it at once,
// so it is applied once per kHalvingInterval.
void Job::Throttled(int status, std::chrono::milliseconds wait) {
  std::lock_guard lk(ctl_mu_);
  grow_stopped_ = true;
  on_trial_ = false;
  const auto now = SteadyClock::now();
  if (last_halving_ && now - *last_halving_ < kHalvingInterval) return;
  last_halving_ = now;
  limit_ = std::max(1, limit_ / 2);
  logging::Warn("server asks for fewer requests: fewer connections",
                {{"status", status}, {"connections", limit_}, {"waitMs", static_cast<int64_t>(wait.count())}});
}

void Job::Failed(Error e) {
  {
    std::lock_guard lk(err_mu_);
    if (!first_err_) first_err_ = e;
  }
  cancel_.Cancel(e);
}

// The sub-ranges of byte range `range` (not yet in the list) as an earlier
// run left them: a split moved the back of a slow range to a piece file
// "<part>.<start>" (or "<final>.<start>" once finished). Each piece keeps its
// bytes and is resumed as a range of its own up to the next piece (or the
// range's end), so a crash loses only what was in flight.
std::vector<Segment> Job::Expand(const Segment& range) {
  // Parts in the part folder, or the records of ranges written in place.
  const fs::path& scanned = in_place_ ? records_dir_ : tmp_dir_;
  if (!scanned_) {
    scanned_ = true;
    std::error_code ec;
    for (fs::directory_iterator it(scanned, ec), end; !ec && it != end; it.increment(ec)) {
      if (in_place_) {
        on_disk_[it->path().filename().string()] = ReadRangeRecord(it->path()).value_or(0);
        continue;
      }
      const auto size = it->file_size(ec);
      if (!ec) on_disk_[it->path().filename().string()] = static_cast<int64_t>(size);
      ec.clear();
    }
  }
  const fs::path part = range.TempDownloadFilePath;
  std::set<int64_t> starts;
  for (const fs::path& base : {part, FinalPath(part)}) {
    const std::string name = base.filename().string();
    for (auto it = on_disk_.lower_bound(name + "."); it != on_disk_.end() && it->first.starts_with(name + "."); ++it) {
      const auto start = PieceStart(it->first, name);
      if (!start) continue;
      std::error_code ec;
      if (*start <= 0 || *start >= range.Length || it->second == 0) {
        fs::remove(scanned / it->first, ec);  // nothing of this range, or nothing at all
        continue;
      }
      starts.insert(*start);
    }
  }
  std::vector<Segment> out;
  int64_t from = 0;
  starts.insert(range.Length);
  for (int64_t to : starts) {
    Segment s = range;
    s.Offset = range.Offset + from;
    s.Length = to - from;
    if (from > 0) {
      s.TempDownloadFilePath = PiecePath(part, from).string();
      s.Done = std::make_shared<std::atomic<bool>>(false);
    }
    out.push_back(std::move(s));
    from = to;
  }
  if (out.size() > 1) {
    logging::Info("resuming the pieces of a byte range", {{"path", part.string()}, {"pieces", out.size() - 1}});
  }
  return out;
}

// When some connections are idle, a link that caps each connection loses
// their share of the rate, while one whose connections share a rate gives it
// to the busy ones. The last window's rate tells which: nearer the rate with
// every connection busy than the busy ones' share of it means shared. Not
// known before a window with every connection busy (then splits go ahead);
// right after a connection fell idle the last window still had all busy,
// and the split waits for the next one.
bool Job::RateHeldByTheBusy() const {
  const double full = full_rate_;
  if (full <= 0) return false;
  const double share = last_busy_share_;
  if (share >= 1) return true;
  return last_rate_ >= full * (1 + share) / 2;
}

// Takes the second half of what the slowest running fetch still has to
// receive (under mu_): kTaken, else kLater while some fetch may still turn
// out slow enough, else kNever.
Job::Split Job::SplitSlowest(Work& w) {
  Flight* victim = nullptr;
  double best = kMinSplitSeconds;
  bool later = false;
  const auto now = SteadyClock::now();
  const bool shared = shared_rate_ || (!capped_each_ && RateHeldByTheBusy());
  for (auto& [key, f] : in_flight_) {
    std::lock_guard lk(f.cap->mu);
    const int64_t rest = f.cap->pos < 0 ? f.cap->len : f.cap->len - f.cap->pos;
    if (rest < 2 * kMinSplitPiece) continue;
    later = true;
    if (shared && !f.cap->Stalled(now, kStalledFetch)) continue;
    if (const double left = f.cap->SecondsLeft(now); left >= best) {
      best = left;
      victim = &f;
    }
  }
  if (!victim) return later ? Split::kLater : Split::kNever;
  if (on_trial_) return Split::kLater;
  int64_t keep = 0, whole = 0;
  {
    std::lock_guard lk(victim->cap->mu);
    const int64_t rest = victim->cap->len - victim->cap->pos;
    if (rest < 2 * kMinSplitPiece) return Split::kLater;
    whole = victim->cap->len;
    keep = victim->cap->pos + rest / 2;
    victim->cap->len = keep;
  }
  logging::Info("a slow range goes half to an idle connection",
                {{"offset", victim->seg.Offset + keep}, {"bytes", whole - keep}, {"secondsLeft", best},
                 {"rate", static_cast<int64_t>(last_rate_.load())}, {"fullRate", static_cast<int64_t>(full_rate_.load())},
                 {"busyShare", last_busy_share_.load()}});
  Segment piece = victim->seg;
  piece.Offset = victim->seg.Offset + keep;
  piece.Length = whole - keep;
  piece.Done = std::make_shared<std::atomic<bool>>(false);
  const fs::path piece_part = PiecePath(victim->range_part, piece.Offset - victim->range_offset);
  piece.TempDownloadFilePath = piece_part.string();
  // A piece starts empty: a file of that name is an earlier run's leftover.
  std::error_code ec;
  if (in_place_) {
    fs::remove(RecordPath(records_dir_, piece_part), ec);
  } else {
    fs::remove(piece_part, ec);
    fs::remove(FinalPath(piece_part), ec);
  }
  auto at = std::find_if(list_.begin(), list_.end(), [&](const Segment& s) {
    return s.TempDownloadFilePath == victim->seg.TempDownloadFilePath;
  });
  if (at != list_.end()) {
    at->Length = keep;
    ++at;
  }
  list_.insert(at, piece);
  victim->seg.Length = keep;
  w.cap = std::make_shared<RangeCap>();
  w.cap->len = piece.Length;
  w.key = next_key_++;
  w.url = piece.URI.empty() ? url_ : piece.URI;
  in_flight_[w.key] = {w.cap, piece, victim->range_part, victim->range_offset};
  w.seg = std::move(piece);
  return Split::kTaken;
}

Job::Take Job::Next(Work& w) {
  if (iteration_over_ || ctx_.Done() || WholeMode()) return Take::kStop;
  if (!pending_.empty()) {
    w = std::move(pending_.front());
    pending_.pop_front();
    return Take::kGot;
  }
  Segment seg;
  int index = 0;
  if (!exhausted_ && provider_.Next(ctx_, index, seg)) {
    const std::string seg_url = seg.URI.empty() ? url_ : seg.URI;
    if (seg_url.empty()) {
      logging::Error("获取到的下载链接为空");
      iteration_over_ = true;
      Failed(NewJSError(codes::kDownloadError).Wrap(Error::New("empty download url")));
      return Take::kStop;
    }
    if (!seg.Done) seg.Done = std::make_shared<std::atomic<bool>>(false);
    seg.TempDownloadFilePath = PartFilePath(dir_, o_.url_hash, index).string();
    if (!splittable_ || seg.Length <= 0 || seg.Decode) {
      list_.push_back(seg);
      w = {seg, seg_url, nullptr, -1};
      return Take::kGot;
    }
    const std::string range_part = seg.TempDownloadFilePath;
    bool first = true;
    for (Segment& s : Expand(seg)) {
      list_.push_back(s);
      Work x{s, seg_url, std::make_shared<RangeCap>(), next_key_++};
      x.cap->len = s.Length;
      in_flight_[x.key] = {x.cap, s, range_part, seg.Offset};
      if (first) {
        w = std::move(x);
        first = false;
      } else {
        pending_.push_back(std::move(x));
      }
    }
    return Take::kGot;
  }
  exhausted_ = true;
  if (!splittable_) {
    iteration_over_ = true;
    return Take::kStop;
  }
  switch (SplitSlowest(w)) {
    case Split::kTaken:
      return Take::kGot;
    case Split::kLater:
      return Take::kLater;
    case Split::kNever:
      break;
  }
  return Take::kStop;
}

void Job::Worker(Slot* slot) {
  for (;;) {
    {
      // The download was told to use fewer connections: this one goes.
      std::lock_guard lk(ctl_mu_);
      if (running_ > limit_) {
        --running_;
        slot->alive = false;
        ctl_cv_.notify_all();
        return;
      }
    }
    Work w;
    Take got;
    {
      std::lock_guard lk(mu_);
      got = Next(w);
    }
    if (got == Take::kStop) break;
    if (got == Take::kLater) {
      // Look again shortly: a fetch that just started may prove slow.
      if (!ctx_.SleepFor(std::chrono::milliseconds(100))) break;
      continue;
    }
    slot->fetching = true;
    Error e = RunWorker(w.seg, w.url, w.cap.get(), slot);
    slot->fetching = false;
    if (!e && w.seg.IsDone()) {
      {
        std::lock_guard lk(finished_mu_);
        finished_.insert(w.seg.TempDownloadFilePath);
      }
      finished_cv_.notify_all();
    }
    if (w.cap) {
      std::lock_guard lk(mu_);
      in_flight_.erase(w.key);
    }
    if (e) {
      Failed(e);
      break;
    }
  }
  std::lock_guard lk(ctl_mu_);
  --running_;
  slot->alive = false;
  ctl_cv_.notify_all();
}

void Job::Spawn() {
  Slot* slot = &slots_.emplace_back();
  ++running_;
  threads_.emplace_back([this, slot] { Worker(slot); });
}

// Adds connections while each one is held to about the same rate and every
// step of new ones raises the total (a server or network that caps each
// connection), up to max_. Over windows of kGrowTicks × kGrowTick: when all
// limit_ connections were busy through the window at rates within
// kEqualRates of each other, as many again are added (a capped link reaches
// its best count in two or three windows, half a second each); the next
// window keeps them when the total grew by kWorthwhileGain of their share,
// else removes them and stops trying. A link that is fast or shared by all
// connections gains nothing from the step, so at most one is tried there.
// Every window's total rate is kept for the splits (RateHeldByTheBusy).
void Job::Control(const Context& ctl) {
  int before = 0;            // connections before the step on trial; 0: none on trial
  double before_rate = 0;    // total rate then
  std::vector<int64_t> start;
  std::vector<bool> busy;
  int64_t total_start = 0;
  auto snapshot = [&] {
    std::lock_guard lk(ctl_mu_);
    start.clear();
    busy.clear();
    total_start = 0;
    for (Slot& s : slots_) {
      start.push_back(s.bytes.load());
      busy.push_back(s.alive.load());  // and fetching at every tick of the window
      total_start += start.back();
    }
  };
  snapshot();
  auto t0 = SteadyClock::now();
  for (;;) {
    for (int i = 0; i < kGrowTicks; ++i) {
      if (!ctl.SleepFor(kGrowTick)) return;
      std::lock_guard lk(ctl_mu_);
      for (size_t k = 0; k < busy.size(); ++k) {
        busy[k] = busy[k] && slots_[k].alive.load() && slots_[k].fetching.load();
      }
    }
    const auto t1 = SteadyClock::now();
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    {
      std::lock_guard lk(ctl_mu_);
      if (closing_) return;
      int64_t total_end = 0;
      int64_t lo = INT64_MAX, hi = 0;
      int busy_count = 0;
      for (size_t k = 0; k < slots_.size(); ++k) {
        const int64_t b = slots_[k].bytes.load();
        total_end += b;
        if (k < busy.size() && busy[k]) {
          ++busy_count;
          lo = std::min(lo, b - start[k]);
          hi = std::max(hi, b - start[k]);
        }
      }
      const double rate = static_cast<double>(total_end - total_start) / secs;
      last_rate_ = rate;
      last_busy_share_ = static_cast<double>(busy_count) / std::max(1, running_);
      if (busy_count >= running_ && busy_count > 0) full_rate_ = rate;
      if (!grow_stopped_ && before > 0) {
        const int added = limit_ - before;
        if (rate < before_rate * (1 + kWorthwhileGain * added / before)) {
          limit_ = before;  // the extra connections go after their segment
          grow_stopped_ = true;
          shared_rate_ = true;
          logging::Info("more connections did not raise the download rate",
                         {{"connections", limit_}, {"rate", static_cast<int64_t>(rate)}});
        } else {
          capped_each_ = true;
          logging::Info("more connections raised the download rate",
                         {{"connections", limit_}, {"rate", static_cast<int64_t>(rate)}});
        }
        before = 0;
        on_trial_ = false;
      }
      // Once growing has stopped, the windows are only measured (for splits).
      const bool equal = busy_count > 0 && busy_count == limit_ && running_ == limit_ && hi > 0 &&
                         static_cast<double>(lo) >= kEqualRates * static_cast<double>(hi);
      if (!grow_stopped_ && equal && limit_ < max_) {
        before = limit_;
        before_rate = rate;
        limit_ = std::min(max_, 2 * limit_);
        on_trial_ = true;
        while (running_ < limit_) Spawn();
      }
    }
    snapshot();
    t0 = SteadyClock::now();
  }
}

void Job::Run() {
  if (in_place_) {
    if (auto st = OpenData(); !st) {
      logging::Warn("创建下载文件失败", {{"err", st.error()}, {"filePath", data_path_.string()}});
      Failed(Classify({st.error(), Op::kCreateFile}, url_, 0));
      return;
    }
  }
  {
    std::lock_guard lk(ctl_mu_);
    for (int i = 0; i < limit_; ++i) Spawn();
  }
  auto [ctl, ctl_cancel] = Context::WithCancel(ctx_);
  std::jthread controller;
  if (max_ > limit_ || splittable_) controller = std::jthread([this, ctl = ctl] { Control(ctl); });
  {
    std::unique_lock lk(ctl_mu_);
    ctl_cv_.wait(lk, [&] { return running_ == 0; });
    closing_ = true;
  }
  ctl_cancel.Cancel();
  if (controller.joinable()) controller.join();
  std::list<std::jthread> threads;
  {
    std::lock_guard lk(ctl_mu_);
    threads.swap(threads_);
  }
  threads.clear();  // joins; every worker has left its loop
}

std::vector<fs::path> Job::FinishedFrom(size_t from, std::chrono::milliseconds wait) {
  auto collect = [&] {
    std::vector<fs::path> out;
    std::lock_guard lk(mu_);  // before finished_mu_, never the other way
    std::lock_guard fk(finished_mu_);
    for (size_t i = from; i < list_.size() && finished_.contains(list_[i].TempDownloadFilePath); ++i) {
      out.push_back(FinalPath(list_[i].TempDownloadFilePath));
    }
    return out;
  };
  if (auto ready = collect(); !ready.empty()) return ready;
  {
    std::unique_lock lk(finished_mu_);
    finished_cv_.wait_for(lk, wait);
  }
  return collect();
}

// Assembles the output from the segments that are finished in file order
// while the others are still on their way, so that when the last one
// arrives only the tail is left to copy. The parts stay until the download
// succeeds: a crash resumes from them as before, and any doubt (a failed
// copy, a list that turns out different) falls back to assembling anew.
class EarlyMerge {
 public:
  EarlyMerge(const Context& ctx, Job& job, fs::path tmp) : job_(job), tmp_(std::move(tmp)) {
    if (!out_.Create(tmp_)) {
      failed_ = true;
      return;
    }
    thread_ = std::jthread([this, ctx](std::stop_token stop) { Loop(ctx, stop); });
  }
  // A merge that succeeded has moved the file away; anything else is waste.
  ~EarlyMerge() {
    Stop();
    (void)out_.Close();
    std::error_code ec;
    fs::remove(tmp_, ec);
  }

  void Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }
  // After Stop: the open output holding `merged()` leading entries, or null
  // when it cannot be continued.
  platform::ConcatFile* output() { return failed_ ? nullptr : &out_; }
  const std::vector<fs::path>& merged() const { return merged_; }

 private:
  void Loop(const Context& ctx, const std::stop_token& stop) {
    while (!stop.stop_requested() && !ctx.Done()) {
      for (const fs::path& p : job_.FinishedFrom(merged_.size(), std::chrono::milliseconds(100))) {
        if (stop.stop_requested()) return;
        if (!out_.Append(ctx, p)) {
          // Out of space, most likely: give it back to the download.
          failed_ = true;
          (void)out_.Close();
          std::error_code ec;
          fs::remove(tmp_, ec);
          return;
        }
        merged_.push_back(p);
      }
    }
  }

  Job& job_;
  const fs::path tmp_;
  platform::ConcatFile out_;
  std::vector<fs::path> merged_;  // owned by the thread until Stop
  bool failed_ = false;
  std::jthread thread_;
};

fs::path MergeTemp(const fs::path& output) {
  fs::path tmp = output;
  tmp += ".downloading";
  return tmp;
}

// Appends `parts` to `out`, open at MergeTemp(output) with the leading parts
// already in it, and moves the result to `output`.
Status FinishMerge(const Context& ctx, platform::ConcatFile& out, const std::vector<fs::path>& parts,
                   const fs::path& output) {
  const fs::path tmp = MergeTemp(output);
  for (const fs::path& p : parts) {
    bool open_failed = false;
    auto n = out.Append(ctx, p, &open_failed);
    if (!n) {
      logging::Warn(open_failed ? "读取分片文件失败" : "复制分片文件内容失败",
                    {{"err", n.error()}, {"filePath", p.string()}});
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

// Assembles `output` from `parts`, continuing what `early` assembled when
// its leading parts are the list's.
Status Merge(const Context& ctx, const std::vector<fs::path>& parts, const fs::path& output,
             EarlyMerge* early = nullptr) {
  if (early) {
    early->Stop();
    const auto& done = early->merged();
    if (platform::ConcatFile* out = early->output();
        out && done.size() <= parts.size() && std::equal(done.begin(), done.end(), parts.begin())) {
      return FinishMerge(ctx, *out, {parts.begin() + static_cast<std::ptrdiff_t>(done.size()), parts.end()}, output);
    }
    logging::Info("assembling the download again from its parts",
                  {{"assembled", static_cast<int64_t>(done.size())}, {"parts", static_cast<int64_t>(parts.size())}});
  }
  platform::ConcatFile out;
  if (auto st = out.Create(MergeTemp(output)); !st) {
    logging::Warn("创建下载文件失败", {{"err", st.error()}, {"filePath", MergeTemp(output).string()}});
    return Fail(NewJSError(codes::kDownloadError).Wrap(st.error()));
  }
  return FinishMerge(ctx, out, parts, output);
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

std::optional<int64_t> ReadRangeRecord(const fs::path& record) {
  auto bytes = platform::ReadFile(record, sizeof(int64_t));
  if (!bytes || bytes->size() != sizeof(int64_t)) return std::nullopt;
  int64_t n = 0;
  std::memcpy(&n, bytes->data(), sizeof n);
  if (n < 0) return std::nullopt;
  return n;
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

  Job job(gctx, gcancel, o, dir, tmp_dir, url, **provider);
  // Whatever ends this download short, a file written in place is kept for
  // the next run, written out.
  struct Settle {
    Job& job;
    bool done = false;
    ~Settle() {
      if (!done) job.SettleInPlace();
    }
  } settle{job};
  std::optional<EarlyMerge> early;
  if (job.Bounded() && !job.InPlace()) early.emplace(gctx, job, MergeTemp(output_path));
  job.Run();
  if (early) early->Stop();
  provider->reset();

  if (Error first_err = job.FirstError()) {
    logging::Warn("下载失败", {{"err", first_err}});
    return Fail(first_err);
  }
  const bool live_stop = IsStopLive(ctx, {});
  if (ctx.Done() && !live_stop) {
    return Fail(NewJSError(codes::kDownloadCanceledError).Wrap(ctx.Err()));
  }
  std::error_code ec;
  if (job.InPlace() && !job.WholeMode()) {
    if (auto st = job.FinishInPlace(output_path, live_stop); !st) return st;
    settle.done = true;
    fs::remove_all(tmp_dir, ec);
    return {};
  }
  const std::vector<Segment>& list = job.list();
  std::vector<fs::path> merge;
  if (job.WholeMode()) {
    // The server ignored Range: one transfer brought the whole file.
    if (!job.WholeDone()) {
      return Fail(NewJSError(codes::kDownloadError).Wrap(Error::New("the whole-file transfer did not finish")));
    }
    merge.push_back(job.WholeFinal());
  } else if (!live_stop) {
    for (const Segment& s : list) {
      if (!s.IsDone()) {
        return Fail(
            NewJSError(codes::kDownloadError).Wrap(Error::Format("segment {} was not downloaded", s.Index)));
      }
      merge.push_back(FinalPath(s.TempDownloadFilePath));
    }
  } else if (segmented) {
    // Media segments stand on their own: a player steps over a missing one,
    // but not over a cut one (nor over ciphertext), so only finished ones count.
    for (const Segment& s : list) {
      if (s.IsDone()) {
        merge.push_back(FinalPath(s.TempDownloadFilePath));
      } else {
        fs::remove(s.TempDownloadFilePath, ec);
      }
    }
  } else {
    // Byte ranges of one resource: only a gap-free prefix is a valid file.
    // The part of an open-ended stream is the recording itself and is kept.
    for (const Segment& s : list) {
      if (s.IsDone()) {
        merge.push_back(FinalPath(s.TempDownloadFilePath));
        continue;
      }
      if (s.Length == 0 && fs::exists(s.TempDownloadFilePath, ec)) merge.push_back(s.TempDownloadFilePath);
      break;
    }
  }
  if (live_stop && merge.empty()) {
    return Fail(NewJSError(codes::kDownloadError).Wrap(Error::New("the live stream was stopped before any segment arrived")));
  }
  // A live stop has ended ctx; the merge of what was fetched must still run.
  const Context merge_ctx = live_stop ? Context::Background() : ctx;
  // What was assembled early holds finished segments in file order; a live
  // stop or a whole-file transfer assembles anew.
  const bool continue_early = early && !live_stop && !job.WholeMode();
  if (auto st = Merge(merge_ctx, merge, output_path, continue_early ? &*early : nullptr); !st) return st;
  fs::remove_all(tmp_dir, ec);
  return {};
}

}  // namespace corvida::download::segment
