#include "download/grab/grab.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "core/errs.h"
#include "core/hash.h"
#include "core/jsonx.h"
#include "core/logging.h"
#include "core/records/client_codes.h"
#include "core/telemetry.h"
#include "core/urlx.h"
#include "platform/fs.h"
#include "utils/filename.h"

namespace corvida::download::grab {
namespace fs = std::filesystem;

namespace {

constexpr auto kParseTimeout = std::chrono::seconds(10);
// A metadata file lists every segment of a stream; beyond these it is not ours.
constexpr size_t kMaxMetaFile = 64u << 20;
constexpr size_t kMaxRenditions = 64;

// A playlist's total duration as the progress total: the playlist is
// outside data, so a sum beyond any real stream (or not a number) counts
// as unknown instead of being converted.
int64_t WholeSeconds(double seconds) {
  if (!(seconds >= 0 && seconds < 1e15)) return 0;
  return static_cast<int64_t>(seconds);
}

// Segment durations of a restored manifest that later code can turn into
// whole seconds: finite and below 10^9 s (-1 marks "by bytes").
bool PlausibleDurations(const manifest::Manifest& m) {
  return std::ranges::all_of(m.Segments, [](const manifest::Segment& s) {
    return std::isfinite(s.Duration) && s.Duration >= -1 && s.Duration < 1e9;
  });
}

// The "fileSize" of a metadata record: a whole number that fits (an edited
// file's 1e300 is refused, never converted).
int64_t MetaSize(const nlohmann::json& j) {
  auto it = j.find("fileSize");
  if (it == j.end() || it->is_null()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(it->get<uint64_t>());
  }
  throw nlohmann::json::type_error::create(302, "fileSize out of range", nullptr);
}

// The final mapping of PreProcess: expiries and cancellations get their codes.
Error MapContextError(const Error& err) {
  if (err.Is(ErrDeadlineExceeded())) return NewJSError(codes::kRequestTimeoutError).Wrap(err);
  if (err.Is(ErrCanceled())) return NewJSError(codes::kDownloadCanceledError).Wrap(err);
  return err;
}

bool IsNotExist(const Error& err) {
  static const std::string kMsg = std::make_error_code(std::errc::no_such_file_or_directory).message();
  for (Error e = err; e; e = e.Unwrap()) {
    const std::string t = e.Text();
    if (t.size() >= kMsg.size() && t.compare(t.size() - kMsg.size(), kMsg.size(), kMsg) == 0) return true;
  }
  return false;
}

void Track403(const std::string& name, const Error& err, const std::string& url, bool is_content_length) {
  auto domain = urlx::FullDomain(url);
  telemetry::TrackEvent(name, {{"err", err.Text()},
                               {"errChan", errs::ErrorChain(err)},
                               {"domain", domain ? *domain : std::string()},
                               {"isURLContentLength", is_content_length}});
}

bool HasPositiveDuration(const manifest::Manifest& m) { return m.HasDuration(); }

// Points the stored list `old` at the addresses of `fresh`, the same media
// under a renewed link, keeping every completion flag. False when they do
// not line up: another type, a plain file of another length, or a segment
// list of another count.
bool Rebase(manifest::Manifest& old, const manifest::Manifest& fresh, const std::string& url) {
  if (old.Type != fresh.Type || old.IsLive || fresh.IsLive) return false;
  if (old.Type == manifest::kTypeHTTP) {
    int64_t before = 0, now = 0;
    for (const auto& s : old.Segments) before += s.Length;
    for (const auto& s : fresh.Segments) now += s.Length;
    if (before <= 0 || before != now) return false;
    old.BaseURL = fresh.BaseURL;
    for (auto& s : old.Segments) s.URI = url;
    return true;
  }
  // A list sized when it was parsed is kept as its download list (URIs
  // resolved, initialisation segment first); one with durations as written.
  const bool download_list = !old.HasDuration();
  std::vector<manifest::Segment> list = download_list ? fresh.ToDownloadSegments().Segments : fresh.Segments;
  if (list.size() != old.Segments.size()) return false;
  if (!download_list && old.InitSegment.has_value() != fresh.InitSegment.has_value()) return false;
  for (size_t i = 0; i < list.size(); ++i) old.Segments[i].URI = list[i].URI;
  if (old.InitSegment && fresh.InitSegment) old.InitSegment->URI = fresh.InitSegment->URI;
  old.BaseURL = fresh.BaseURL;
  old.Encryption = fresh.Encryption;
  return true;
}

}  // namespace

bool IsExpiredLink(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    const JSError* js = e.AsJS();
    if (!js) continue;
    if (js->HttpCode == 403 || js->HttpCode == 410) return true;
    if (js->ClientCode == codes::kServerError && js->Detail.is_number_integer()) {
      const int64_t status = js->Detail.get<int64_t>();
      if (status == 403 || status == 410) return true;
    }
  }
  return false;
}

int ConnectionsPerDownload(int64_t n) {
  if (n == 0) return 16;
  return static_cast<int>(std::clamp<int64_t>(n, 1, 32));
}

Control::Control(const Context& parent) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

Grab::Grab(const Context& ctx, Request req) : req_(std::move(req)), ctx_(ctx) {
  work_home_ = fs::path(req_.Filename).parent_path();
}

std::shared_ptr<Grab> Grab::NewGrab(const Context& ctx, Request req) {
  std::shared_ptr<Grab> g(new Grab(ctx, std::move(req)));
  g->self_ = g;
  return g;
}

fs::path MetaFilePath(const fs::path& work_home, const std::string& url) {
  return work_home / (hash::MD5Hex(url) + ".json");
}

fs::path Grab::MetaPath() const { return MetaFilePath(work_home_, req_.URL); }

std::vector<std::shared_ptr<Grab>> Grab::GetAudioGrabs() {
  std::vector<std::shared_ptr<Grab>> out;
  if (MediaType == manifest::kMediaAudio) {
    if (auto self = self_.lock()) out.push_back(self);
  }
  for (const auto& s : SubGrabs) {
    if (s->MediaType == manifest::kMediaAudio) out.push_back(s);
  }
  return out;
}

Status Grab::PreProcess() {
  if (!control_) control_ = std::make_shared<grab::Control>(ctx_);
  if (RestoreMeta()) return {};

  auto parse = [&](const std::string& url) {
    auto [pctx, cancel] = Context::WithTimeout(ctx_, kParseTimeout);
    auto m = manifest::Parse(pctx, url, req_.Header);
    cancel.Cancel();
    return m;
  };
  parsed_url_ = req_.URL;
  auto m = parse(req_.URL);
  if (!m && errs::IsForbidden(m.error()) && !req_.FallbackURL.empty()) {
    logging::Warn("解析URL失败, 使用备用地址", {{"url", req_.URL}, {"err", m.error()}});
    parsed_url_ = req_.FallbackURL;
    m = parse(req_.FallbackURL);
  }
  if (!m) {
    logging::Warn("解析URL失败", {{"url", req_.URL}, {"err", m.error()}});
    if (m.error().AsJS()) return Fail(MapContextError(m.error()));
    return Fail(MapContextError(NewJSError(codes::kDownloadError).Wrap(m.error())));
  }
  manifest_ = std::move(*m);
  if (auto st = Size(parsed_url_); !st) return Fail(MapContextError(st.error()));
  // Companion renditions of a live stream are not downloaded.
  if (!manifest_.IsLive) ParseSubManifest();
  if (auto st = SaveMeta(); !st) return Fail(MapContextError(st.error()));
  return {};
}

void Grab::SizeRendition() {
  MediaType = manifest_.MediaType;
  if (!manifest_.HasDuration()) {
    FileSize = 0;
    for (const auto& s : manifest_.Segments) FileSize += s.Length;
    ProgressDateType = std::string(kProgressByte);
  } else {
    FileSize = WholeSeconds(manifest_.TotalDuration());
    ProgressDateType = std::string(kProgressTime);
  }
}

Status Grab::Size(const std::string& url) {
  MediaType = manifest_.MediaType;
  if (manifest_.IsLive) {
    FileSize = 0;
    ProgressDateType.clear();
    return {};
  }
  if (HasPositiveDuration(manifest_)) {
    FileSize = WholeSeconds(manifest_.TotalDuration());
    ProgressDateType = std::string(kProgressTime);
    return {};
  }
  if (manifest_.Type == manifest::kTypeHTTP) {
    FileSize = 0;
    for (const auto& s : manifest_.Segments) FileSize += s.Length;
  } else {
    segment::Request probe;
    probe.URL = url;
    probe.Header = req_.Header;
    probe.Proxy = req_.Proxy;
    segment::Client client;
    auto r = client.GetManifestContentLength(ctx_, probe, req_.DefaultLength, manifest_);
    if (r.Err) {
      if (errs::IsForbidden(r.Err)) Track403("下载403", r.Err, req_.URL, true);
      logging::Warn("[预处理阶段] 获取文件长度失败",
                    {{"url", req_.URL}, {"errChain", errs::ErrorChain(r.Err)}, {"err", r.Err}});
      return Fail(r.Err);
    }
    FileSize = r.Total;
    // The list already holds the initialisation segment as its first
    // entry; keeping it in InitSegment too would fetch and merge it twice.
    if (manifest_.InitSegment && !manifest_.InitSegment->URI.empty() && !r.Segments.empty() &&
        r.Segments.front().Done == manifest_.InitSegment->Done) {
      manifest_.InitSegment.reset();
    }
    manifest_.Segments = std::move(r.Segments);
  }
  ProgressDateType = std::string(kProgressByte);
  return {};
}

void Grab::ParseSubManifest() {
  SubGrabs.clear();
  for (size_t i = 0; i < manifest_.ExtMedias.size(); ++i) {
    const manifest::Manifest& ext = manifest_.ExtMedias[i];
    const bool audio = ext.MediaType == manifest::kMediaAudio;
    Request sub;
    sub.URL = req_.URL;
    sub.Header = req_.Header;
    sub.Proxy = req_.Proxy;
    sub.ProxySource = req_.ProxySource;
    sub.MaxConnections = req_.MaxConnections;
    sub.Relink = req_.Relink;
    sub.DefaultLength = req_.DefaultLength;
    sub.Filename = SubFilename(req_.Filename, i, audio).string();
    auto g = NewGrab(ctx_, std::move(sub));
    g->control_ = control_;
    g->parent_ = this;
    g->manifest_ = ext;
    g->parsed_url_ = parsed_url_;
    g->sub_index_ = i;
    g->renewal_ = renewal_;
    g->SizeRendition();
    SubGrabs.push_back(std::move(g));
  }
}

nlohmann::json Grab::MetaJSON() const {
  nlohmann::json j = nlohmann::json::object();
  if (FileSize != 0) j["fileSize"] = FileSize;
  j["manifest"] = manifest_;
  if (!SubGrabs.empty()) {
    nlohmann::json subs = nlohmann::json::array();
    for (const auto& s : SubGrabs) subs.push_back(s->MetaJSON());
    j["subMetas"] = std::move(subs);
  }
  if (!ProgressDateType.empty()) j["progressDataType"] = ProgressDateType;
  if (!MediaType.empty()) j["mediaType"] = MediaType;
  if (!req_.Filename.empty()) j["filename"] = req_.Filename;
  if (!parent_) j["url"] = req_.URL;
  return j;
}

fs::path Grab::SubFilename(const std::string& main_file, size_t index, bool audio) const {
  const std::string base = fs::path(main_file).filename().string();
  return work_home_ / fmt::format("{}_{}", index, utils::ReplaceFileExtension(base, audio ? ".m4a" : ".tmp"));
}

bool Grab::InWorkFolder(const std::string& file) const {
  const fs::path p(file);
  const fs::path name = p.filename();
  return !name.empty() && name != "." && name != ".." && p.parent_path().lexically_normal() == work_home_.lexically_normal();
}

Status Grab::SaveMeta() const {
  if (parent_) return parent_->SaveMeta();
  if (auto st = platform::EnsureDir(work_home_, 0755); !st) {
    if (IsNotExist(st.error())) return Fail(NewJSError(codes::kDownloadDirNotExistError).Wrap(st.error()));
    logging::Warn("保存预处理结果失败", {{"errChain", errs::ErrorChain(st.error())}, {"err", st.error()}});
    return Fail(NewJSError(codes::kDownloadError).Wrap(st.error()));
  }
  // A lost metadata file only costs a re-parse: a write failure is not an error.
  (void)platform::WriteFileAtomic(MetaPath(), MetaJSON().dump(), 0644);
  return {};
}

bool Grab::RestoreMeta() {
  auto text = platform::ReadFile(MetaPath(), kMaxMetaFile);
  if (!text) return false;
  auto parsed = jsonx::TryParseOutside(*text);
  if (!parsed || !parsed->is_object()) return false;
  const nlohmann::json& j = *parsed;
  // The file lies in a folder of the user's choosing: it is believed only
  // about the task it was written for, and every path stays the one this
  // task derives in its own work folder.
  auto refuse = [&](std::string_view why) {
    logging::Warn("恢复元数据被忽略", {{"reason", std::string(why)}, {"path", MetaPath().string()}, {"url", req_.URL}});
    return false;
  };
  try {
    if (auto u = j.find("url"); u == j.end() || !u->is_string() || u->get_ref<const std::string&>() != req_.URL) {
      return refuse("url differs from the task's");
    }
    std::string main_file = req_.Filename;
    if (std::string f = j.value("filename", std::string()); !f.empty()) {
      if (!InWorkFolder(f)) return refuse("file outside the work folder");
      main_file = f;
    }
    auto it = j.find("manifest");
    if (it == j.end() || !it->is_object()) return false;
    manifest::Manifest m = it->get<manifest::Manifest>();
    if (m.Type.empty() || (m.Segments.empty() && !m.IsLive)) return false;
    if (!PlausibleDurations(m)) return refuse("segment durations out of range");
    std::vector<std::shared_ptr<Grab>> subs;
    if (auto s = j.find("subMetas"); s != j.end() && s->is_array()) {
      if (s->size() > kMaxRenditions) return refuse("too many renditions");
      for (const nlohmann::json& sm : *s) {
        if (!sm.is_object() || !sm.contains("manifest") || !sm["manifest"].is_object()) return false;
        Request sub;
        sub.URL = req_.URL;
        sub.Header = req_.Header;
        sub.Proxy = req_.Proxy;
        sub.ProxySource = req_.ProxySource;
        sub.MaxConnections = req_.MaxConnections;
        sub.Relink = req_.Relink;
    sub.Relink = req_.Relink;
        sub.DefaultLength = req_.DefaultLength;
        manifest::Manifest sub_manifest = sm["manifest"].get<manifest::Manifest>();
        if (!PlausibleDurations(sub_manifest)) return refuse("segment durations out of range");
        sub.Filename = SubFilename(main_file, subs.size(), sub_manifest.MediaType == manifest::kMediaAudio).string();
        if (sm.value("filename", std::string()) != sub.Filename) return refuse("rendition file not the task's");
        auto g = NewGrab(ctx_, std::move(sub));
        g->work_home_ = work_home_;
        g->control_ = control_;
        g->parent_ = this;
        g->manifest_ = std::move(sub_manifest);
        g->parsed_url_ = req_.URL;
        g->FileSize = MetaSize(sm);
        g->ProgressDateType = sm.value("progressDataType", std::string());
        g->MediaType = sm.value("mediaType", std::string());
        g->sub_index_ = subs.size();
        g->renewal_ = renewal_;
        g->restored_ = true;
        subs.push_back(std::move(g));
      }
    }
    manifest_ = std::move(m);
    FileSize = MetaSize(j);
    ProgressDateType = j.value("progressDataType", std::string());
    MediaType = j.value("mediaType", std::string());
    req_.Filename = main_file;
    SubGrabs = std::move(subs);
    parsed_url_ = req_.URL;
    restored_ = true;
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;  // a file of the wrong shape is ignored like a corrupt one
  }
}

void Grab::ClearMetaFile() const {
  std::error_code ec;
  fs::remove(MetaPath(), ec);
}

std::vector<segment::Option> Grab::CommonOptions(const std::string& proxy,
                                                const std::shared_ptr<task::Monitor>& monitor) const {
  return {segment::WithProxy(proxy),
          segment::WithHeader(req_.Header),
          segment::WithMonitor(monitor),
          segment::WithConcurrentNumber(DownloadConcurrentNumber),
          segment::WithMaxConnections(ConnectionsPerDownload(req_.MaxConnections)),
          segment::WithSpeedLimiter(&segment::SharedSpeedLimiter())};
}

Status Grab::Fetch(const std::shared_ptr<task::Monitor>& monitor, const std::string& proxy, const std::string& hash) {
  std::vector<segment::Option> opts = CommonOptions(proxy, monitor);
  opts.push_back(segment::WithManifest(manifest_));
  opts.push_back(segment::WithURLHash(hash));
  segment::Client client;
  return client.Download(control_->ctx(), parsed_url_.empty() ? req_.URL : parsed_url_, req_.Filename, opts);
}

Status Grab::DownloadOnce(const std::shared_ptr<task::Monitor>& monitor) {
  DownloadConcurrentNumber = IsMPD() ? 4 : 8;
  logging::Debug("使用并发下载并发数", {{"downloadConcurrentNumber", DownloadConcurrentNumber}});
  const std::string proxy = req_.ProxySource ? req_.ProxySource() : req_.Proxy;
  const std::string hash = hash::MD5Hex(req_.Filename);
  auto st = Fetch(monitor, proxy, hash);
  if (!st && IsExpiredLink(st.error()) && Renew(hash)) {
    logging::Info("链接已过期，使用重新提取的地址继续下载", {{"url", req_.URL}});
    st = Fetch(monitor, proxy, hash);
  }
  if (st) return st;
  const std::string url = parsed_url_.empty() ? req_.URL : parsed_url_;
  const Error err = st.error();
  if (IsNotExist(err)) return Fail(NewJSError(codes::kDownloadDirNotExistError).Wrap(err));
  if (errs::Is(err, codes::kDownloadCanceledError)) return st;
  logging::Warn("[下载阶段] 直链下载失败", {{"url", url}, {"errChain", errs::ErrorChain(err)}, {"err", err}});
  const bool forbidden = errs::IsForbidden(err);
  if (forbidden) Track403("下载403", err, url, false);
  if (!forbidden || req_.FallbackURL.empty() || url == req_.FallbackURL) return st;

  // The fallback is parsed afresh (the manifest's segments point at the
  // refused host) and gets its own part folder, since its segments need not
  // line up with the parts fetched from the first URL.
  std::vector<segment::Option> fb = CommonOptions(proxy, monitor);
  fb.push_back(segment::WithURLHash(hash::MD5Hex(req_.Filename + "\n" + req_.FallbackURL)));
  segment::Client client;
  auto again = client.Download(control_->ctx(), req_.FallbackURL, req_.Filename, fb);
  if (!again) {
    Track403("备用连接下载失败", again.error(), req_.URL, false);
    logging::Warn("[下载阶段] 备用链接下载失败", {{"url", req_.FallbackURL},
                                                 {"errChain", errs::ErrorChain(again.error())},
                                                 {"err", again.error()}});
    return again;
  }
  std::error_code ec;
  fs::remove_all(work_home_ / hash, ec);
  return {};
}

bool Grab::Renew(const std::string& hash) {
  // A live recording is never started over: what it recorded is kept.
  if (!restored_ || !req_.Relink || manifest_.IsLive) return false;
  std::string url;
  std::optional<manifest::Manifest> fresh;
  {
    // One look-up for the grab and its sub-grabs: whoever comes first asks,
    // the others wait for its answer.
    std::lock_guard lk(renewal_->mu);
    if (!renewal_->tried) {
      renewal_->tried = true;
      auto current = req_.Relink(control_->ctx());
      if (!current) {
        logging::Warn("重新提取链接失败", {{"url", req_.URL}, {"err", current.error()}});
      } else {
        auto [pctx, cancel] = Context::WithTimeout(control_->ctx(), kParseTimeout);
        auto m = manifest::Parse(pctx, *current, req_.Header);
        cancel.Cancel();
        if (!m) {
          logging::Warn("解析URL失败", {{"url", *current}, {"err", m.error()}});
        } else {
          renewal_->url = *current;
          renewal_->fresh = std::move(*m);
        }
      }
    }
    url = renewal_->url;
    fresh = renewal_->fresh;
  }
  if (!fresh) return false;
  manifest::Manifest* mine = &*fresh;
  if (parent_) {  // a sub-grab takes its rendition of the new list
    if (sub_index_ >= fresh->ExtMedias.size()) return false;
    mine = &fresh->ExtMedias[sub_index_];
  }
  parsed_url_ = url;
  if (Rebase(manifest_, *mine, url)) return true;

  // The media changed under the link: what was fetched belongs to another
  // file, so the parts go and the download starts over.
  logging::Info("重新提取的媒体已改变，重新下载", {{"url", req_.URL}});
  manifest::Manifest previous = std::exchange(manifest_, std::move(*mine));
  if (parent_) {
    SizeRendition();
  } else if (auto st = Size(url); !st) {
    manifest_ = std::move(previous);  // the stored list stays as it was
    return false;
  }
  std::error_code ec;
  fs::remove_all(work_home_ / hash, ec);
  return true;
}

Status Grab::Download(std::shared_ptr<task::Monitor> monitor) {
  if (!control_) control_ = std::make_shared<grab::Control>(ctx_);
  Status st = DownloadOnce(monitor);
  if (st) {
    if (!parent_) ClearMetaFile();
  } else {
    (void)SaveMeta();
  }
  return st;
}

}  // namespace corvida::download::grab
