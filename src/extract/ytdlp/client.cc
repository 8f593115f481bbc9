#include "extract/ytdlp/client.h"

#include <atomic>
#include <charconv>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/contextx.h"
#include "core/jsonx.h"
#include "core/logging.h"
#include "core/media.h"
#include "core/records/client_codes.h"
#include "core/records/enums.h"
#include "core/records/types.h"
#include "core/telemetry.h"
#include "core/urlx.h"
#include "extract/sites.h"
#include "net/proxy.h"
#include "platform/paths.h"

namespace corvida::extract::ytdlp {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kYouTubeThumbnail = "https://i.ytimg.com/vi/{}/maxresdefault.jpg";

void AddCommon(std::vector<std::string>& a) {
  for (const char* s : {"--no-warnings", "--ignore-errors", "--ignore-config", "--no-cache-dir", "--extractor-args",
                        "generic:extract_flat=true", "--retries", "3", "--socket-timeout", "10"}) {
    a.emplace_back(s);
  }
}

// The proxy without "user:password@".
std::string RedactProxy(std::string_view proxy) {
  const size_t scheme = proxy.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = proxy.find_first_of("/?#", start);
  const std::string_view authority = proxy.substr(start, end == std::string_view::npos ? end : end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(proxy);
  return std::string(proxy.substr(0, start)) + std::string(authority.substr(at + 1)) +
         (end == std::string_view::npos ? std::string() : std::string(proxy.substr(end)));
}

JSError ExtractError(Error cause = {}) { return NewJSError(codes::kExtractError).Wrap(std::move(cause)); }

// The failure of a run under `tctx`: a time-out becomes "extractError" over
// the deadline error.
JSError RunFailure(const Context& tctx, const Error& err) {
  if (tctx.Err() && tctx.Err().Is(ErrDeadlineExceeded())) return ExtractError(ErrDeadlineExceeded());
  return ExtractError(err);
}

std::string TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

std::string Combined(const platform::RunResult& r) {
  if (r.err.empty()) return r.out;
  if (r.out.empty()) return r.err;
  return r.out + (r.out.back() == '\n' ? "" : "\n") + r.err;
}

// The first `n` code points of `s`.
std::string Prefix(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

std::string UrlPath(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const size_t start = url.find('/', scheme + 3);
  if (start == std::string_view::npos) return {};
  const size_t end = url.find_first_of("?#", start);
  return std::string(url.substr(start, end == std::string_view::npos ? end : end - start));
}

// `url` with the last path element replaced by "shorts".
std::string ToShorts(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t end = url.find_first_of("?#", scheme == std::string_view::npos ? 0 : scheme + 3);
  std::string_view head = url.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? std::string_view() : url.substr(end);
  while (head.ends_with('/')) head.remove_suffix(1);
  const size_t slash = head.rfind('/');
  return std::string(head.substr(0, slash + 1)) + "shorts" + std::string(tail);
}

std::string MediaTypeForExt(std::string_view ext) {
  const std::string type = media::TypeByExtension(ext);
  if (type == enums::kMediaTypeVideo || type == enums::kMediaTypeAudio || type == enums::kMediaTypeImage) return type;
  return std::string(enums::kMediaTypeFile);
}

void ParseSimplePost(std::string_view site, const YtDlpResult& entry, std::vector<garden::Post>& out) {
  if (entry.Type == "playlist") {
    for (const auto& e : entry.Entries) {
      std::vector<garden::Post> nested;
      ParseSimplePost(site, e, nested);
      if (e.IsLive) {
        for (auto& p : nested) ParseLive(p);
      }
      out.insert(out.end(), nested.begin(), nested.end());
    }
    return;
  }
  if (entry.URL.empty()) return;
  garden::Post post = PostHeader(entry);
  post.Overseas = 0;
  garden::Media m;
  if (site == kSiteYouTube) {
    m.MediaType = enums::kMediaTypeVideo;
  } else if (site == kSiteYunyinyue) {
    m.MediaType = enums::kMediaTypeAudio;
  } else {
    m.MediaType = MediaTypeForExt(entry.Ext);
  }
  if (entry.IsLive && m.MediaType == enums::kMediaTypeVideo) m.MediaType = "live";
  m.ResourceURL = entry.URL;
  m.Duration = entry.Duration;
  m.PreviewURL = fmt::format(fmt::runtime(kYouTubeThumbnail), entry.ID);
  m.Headers = entry.HTTPHeaders;
  m.ResourceURLType = enums::kResourceURLTypePost;
  post.Medias.push_back(std::move(m));
  out.push_back(std::move(post));
}

// Decodes a worker's output; JSON null (yt-dlp found nothing) is an empty document.
Result<YtDlpResult> DecodeLenient(std::string_view text) {
  auto j = jsonx::TryParseOutside(text);
  if (!j) return Failf("invalid JSON in yt-dlp output");
  if (!j->is_object()) return YtDlpResult{};
  return j->get<YtDlpResult>();
}

bool IsNoMedia(const Error& err) {
  const JSError* js = err.FindJS();
  return js && js->ClientCode == codes::kNoMediaFound;
}

}  // namespace

Option WithProxy(std::string proxy) {
  return [p = std::move(proxy)](LocalOptions& o) { o.Proxy = p; };
}
Option WithLanguageTag(std::string tag) {
  return [t = std::move(tag)](LocalOptions& o) { o.LanguageTag = t; };
}
LocalOptions ApplyOptions(std::initializer_list<Option> opts) {
  LocalOptions o;
  for (const auto& f : opts) f(o);
  return o;
}

fs::path GetBinPathV2(const fs::path& root, std::string_view version) {
  return root / "tools" / "yt-dlp" / std::string(version) / "yt-dlp";
}
fs::path GetDenoBinPath(const fs::path& root, std::string_view version) {
  return root / "tools" / "deno" / std::string(version) / "deno";
}

Executables FindExecutables(const fs::path& root, std::string_view ytdlp_version, std::string_view deno_version) {
  Executables e;
  std::error_code ec;
  if (!ytdlp_version.empty()) {
    if (fs::path p = GetBinPathV2(root, ytdlp_version); fs::is_regular_file(p, ec)) e.YtDlp = p.string();
  }
  if (!deno_version.empty()) {
    if (fs::path p = GetDenoBinPath(root, deno_version); fs::is_regular_file(p, ec)) e.Deno = p.string();
  }
  return e;
}

ClientConfig DefaultClientConfig(storage::ConfigStorage& config) {
  ClientConfig c;
  c.locate = [&config] {
    auto app = config.GetPreferences().App;
    Executables e = FindExecutables(platform::DataDir(), app.YtDlpVersion, app.DenoVersion);
    // Tools installed before they moved to the data folder.
    const Executables legacy = FindExecutables(platform::ConfigDir(), app.YtDlpVersion, app.DenoVersion);
    if (e.YtDlp == Executables{}.YtDlp) e.YtDlp = legacy.YtDlp;
    if (e.Deno.empty()) e.Deno = legacy.Deno;
    // The system's yt-dlp may predate "--js-runtimes" (Debian's rejects it):
    // a runtime is only named to a yt-dlp the updater installed.
    if (e.YtDlp == Executables{}.YtDlp) e.Deno.clear();
    return e;
  };
  return c;
}

std::vector<std::string> BuildPostCmd(const Executables& exe, std::string_view cookie_file, std::string_view proxy,
                                      std::string_view url) {
  std::vector<std::string> a = {exe.YtDlp, "--simulate", "--quiet", "--dump-single-json", "--no-warnings",
                                "--no-playlist", "--ignore-errors", "--ignore-config", "--no-cache-dir",
                                "--extractor-args", "generic:extract_flat=true", "--retries", "3",
                                "--socket-timeout", "10", "--flat-playlist", "--no-write-comments"};
  // Older yt-dlp releases (Debian's) reject the option, so it is only given
  // together with a runtime to name.
  if (!exe.Deno.empty()) {
    a.emplace_back("--js-runtimes");
    a.push_back("deno:" + exe.Deno);
  }
  if (!cookie_file.empty()) {
    a.push_back("--cookies=" + std::string(cookie_file));
  } else {
    a.emplace_back("--extractor-args");
    a.emplace_back("youtube:player-client=default,-web_safari");
  }
  if (proxy == enums::kNetworkRuleDirect) {
    a.emplace_back("--proxy");
    a.emplace_back("");
  } else if (proxy != enums::kNetworkRuleSystem) {
    a.emplace_back("--proxy");
    a.emplace_back(proxy);
  }
  a.emplace_back("--");
  a.emplace_back(url);
  return a;
}

std::vector<std::string> BuildPlayListCmd(const Executables& exe, std::string_view proxy, int64_t start, int64_t end,
                                          std::string_view url) {
  std::vector<std::string> a = {exe.YtDlp,        "--simulate",          "--quiet",      "--dump-single-json",
                                "--playlist-start", std::to_string(start), "--playlist-end", std::to_string(end)};
  AddCommon(a);
  a.emplace_back("--yes-playlist");
  if (proxy != enums::kNetworkRuleDirect && proxy != enums::kNetworkRuleSystem) {
    a.emplace_back("--proxy");
    a.emplace_back(proxy);
  }
  a.emplace_back("--");
  a.emplace_back(url);
  return a;
}

std::vector<std::string> BuildSimplePlayListCmd(const Executables& exe, std::string_view proxy, int64_t start,
                                                int64_t end, std::string_view url) {
  std::vector<std::string> a = BuildPlayListCmd(exe, proxy, start, end, url);
  a.insert(a.begin() + 1, "--flat-playlist");
  return a;
}

std::string RedactCmd(const std::vector<std::string>& argv) {
  std::string out;
  bool next_is_proxy = false;
  for (const auto& arg : argv) {
    if (!out.empty()) out += ' ';
    std::string shown = next_is_proxy ? RedactProxy(arg) : arg;
    next_is_proxy = arg == "--proxy";
    if (shown.empty() || shown.find(' ') != std::string::npos) shown = "\"" + shown + "\"";
    out += shown;
  }
  return out;
}

namespace {
std::mutex g_outdated_mu;
// Never destroyed: extractions may still fail while the process exits.
OutdatedExtractorHandler& g_outdated = *new OutdatedExtractorHandler();  // guarded by g_outdated_mu
}  // namespace

const Error& ErrExtractorOutdated() {
  static const Error e = Error::New("yt-dlp extractor outdated");
  return e;
}

bool IsExtractorOutdated(std::string_view line, std::string_view url) {
  if (line.find("Unsupported URL") != std::string_view::npos) return false;
  if (line.find("Unable to extract") != std::string_view::npos) return true;
  if (line.find("Sign in to confirm") != std::string_view::npos) return true;
  return line.find("HTTP Error 403") != std::string_view::npos && GetByURL(url).has_value();
}

void SetOutdatedExtractorHandler(OutdatedExtractorHandler handler) {
  std::lock_guard lk(g_outdated_mu);
  g_outdated = std::move(handler);
}

std::pair<JSError, std::string> HandlerOutputError(std::string_view line) {
  struct Row {
    std::initializer_list<std::string_view> texts;
    std::string_view code;
    bool need_cookie;
  };
  // yt-dlp's generic extractor says "Unsupported URL" for any page where it
  // found nothing to download, so that reads as a page without media.
  static const Row kRows[] = {
      {{"Unsupported URL:"}, codes::kNoMediaFound, false},
      {{"cookies"}, codes::kExtractError, true},
      {{"Connection timed out"}, codes::kConnectTimeoutError, false},
      {{"Connection refused"}, codes::kConnectionRefusedError, false},
      {{"Name or service not known", "Temporary failure in name resolution", "No address associated with hostname",
        "nodename nor servname provided"},
       codes::kHostNotFoundError,
       false},
      {{"SSL handshake error"}, codes::kSslHandshakeError, false},
      {{"Proxy"}, codes::kProxyError, false},
      {{"TransportError"}, codes::kNetworkError, false},
      {{"There is no video in this post", "This channel does not have a videos tab"}, codes::kNoMediaFound, false},
  };
  // "HTTP Error 404: Not Found", whatever reason phrase the server gave.
  static constexpr std::string_view kHTTPError = "HTTP Error ";
  if (size_t at = line.find(kHTTPError); at != std::string_view::npos) {
    const std::string_view digits = line.substr(at + kHTTPError.size(), 3);
    int status = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
    if (ec == std::errc() && end == digits.data() + digits.size() && status >= 100 && status <= 599 &&
        line.find("cookies") == std::string_view::npos) {
      JSError e = NewJSError(codes::kServerError);
      e.Detail = status;
      e.NeedCookie = status == 401 || status == 403;
      return {e, std::string(line)};
    }
  }
  for (const Row& r : kRows) {
    for (std::string_view t : r.texts) {
      if (line.find(t) == std::string_view::npos) continue;
      JSError e = NewJSError(r.code);
      e.NeedCookie = r.need_cookie;
      return {e, std::string(line)};
    }
  }
  telemetry::CaptureMessage(fmt::format("yt-dlp提取未知错误: {}", line));
  return {NewJSError(codes::kExtractError), std::string(line)};
}

std::pair<JSError, std::string> ParseYtDlpError(std::string_view output, std::string_view url) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("ERROR:")) {
      auto mapped = HandlerOutputError(line);
      // yt-dlp does not name the address it could not reach: the page's is meant.
      if (mapped.first.ClientCode == codes::kHostNotFoundError) {
        if (auto host = urlx::FullDomain(url); host && !host->empty()) mapped.first.Detail = *host;
      }
      if (mapped.first.ClientCode == codes::kConnectionRefusedError) {
        if (auto hp = urlx::HostPort(url)) mapped.first.Detail = *hp;
      }
      return mapped;
    }
    start = end + 1;
  }
  return {NewJSError(codes::kExtractError), std::string()};
}

std::string EncodeCursor(int64_t next_index) {
  types::Cursor c;
  c.Index = next_index;
  c.LastExtractor = "local";
  return base64::EncodeStd(nlohmann::json(c).dump());
}

Client::Client(ClientConfig config) : config_(std::move(config)) {
  if (!config_.run) config_.run = &platform::Run;
  if (!config_.locate) config_.locate = [] { return Executables{}; };
}

Result<platform::RunResult> Client::Run(const Context& ctx, std::vector<std::string> argv) const {
  platform::ProcessOptions o;
  o.argv = std::move(argv);
  o.env = config_.env;
  return config_.run(ctx, o);
}

Result<garden::Post> Client::Post(const Context& ctx, std::string_view url, const LocalOptions& opts) {
  const bool long_wait = net::httpx::IsProxy(ctx) && IsSite(url, kSiteYouTube);
  auto [tctx, cancel] = Context::WithTimeout(ctx, long_wait ? config_.post_proxy_youtube_timeout : config_.post_timeout);
  const std::string cookie_file = contextx::GetCookieFile(ctx);
  auto argv = BuildPostCmd(config_.locate(), cookie_file, opts.Proxy, url);
  const std::string cmd = RedactCmd(argv);
  logging::Debug("执行yt-dlp(Post)", {{"cmd", cmd}, {"url", std::string(url)}});
  auto run = Run(tctx, std::move(argv));
  cancel.Cancel();
  if (!run || (!run->status.ok() && run->out.empty() && run->err.empty())) {
    Error err = run ? Error::Format("yt-dlp exited with code {}", run->status.code) : run.error();
    logging::Error("yt-dlp(Post)执行失败", {{"extract-err", err}, {"cmd", cmd}});
    return Fail(RunFailure(tctx, err));
  }
  // stdout alone is the document; stderr may hold messages that would break
  // the JSON when both are read as one text.
  auto doc = DecodeResult(TrimSpace(run->out));
  if (!doc) doc = DecodeResult(TrimSpace(Combined(*run)));
  if (!doc) {
    const std::string output = Combined(*run);
    auto [mapped, line] = ParseYtDlpError(output, url);
    logging::Error("yt-dlp(Post)执行失败", {{"parsed-err", mapped.Error()},
                                             {"exec-extract-err", run->status.ok() ? std::string() : fmt::format("exit code {}", run->status.code)},
                                             {"cmd", cmd},
                                             {"output", line.empty() ? output : line}});
    if (IsExtractorOutdated(line, url)) {
      OutdatedExtractorHandler handler;
      {
        std::lock_guard lk(g_outdated_mu);
        handler = g_outdated;
      }
      logging::Warn("yt-dlp 提取器可能已过时", {{"url", std::string(url)}, {"output", line}});
      if (handler) {
        const std::string note = handler(ctx, url);
        if (!note.empty()) mapped.Message = mapped.Message.empty() ? note : mapped.Message + " " + note;
      }
      mapped.Wrap(ErrExtractorOutdated());
    }
    return Fail(mapped);
  }
  auto post = ParsePage(*doc);
  if (!post || post->IsEmpty()) return Fail(NewJSError(codes::kNoMediaFound));
  auto site = GetByURL(url);
  if (site) {
    post->Site = site->ID;
    if (site->ID == kSiteInstagram && !doc->Description.empty()) post->Text = doc->Description;
  }
  post->Overseas = site && site->Overseas ? 1 : 0;
  return *post;
}

Result<garden::Playlist> Client::PlayList(const Context& ctx, std::string_view url, std::string_view cursor,
                                          const LocalOptions& opts) {
  auto [tctx, cancel] = Context::WithTimeout(ctx, config_.playlist_timeout);
  int64_t start = 1;
  if (!cursor.empty()) {
    auto decoded = base64::DecodeStd(cursor);
    const std::string text = decoded ? *decoded : std::string();
    auto j = jsonx::TryParseOutside(text);
    if (!j) return Fail(ExtractError(Error::Format("invalid cursor: {}", std::string(cursor))));
    auto c = garden::FromJSON<types::Cursor>(*j);
    if (!c) return Fail(ExtractError(c.error()));
    // A cursor never points before the first item, nor so far that the
    // page's range could not be counted.
    if (c->Index > kMaxPlaylistIndex) {
      return Fail(ExtractError(Error::Format("invalid cursor: index {} out of range", c->Index)));
    }
    start = std::max<int64_t>(1, c->Index);
  }
  const bool first_page = cursor.empty();
  Result<garden::Playlist> res;
  if (IsSite(url, kSiteYouTube) || IsSite(url, kSiteYunyinyue)) {
    res = FlatListing(tctx, url, start, first_page, opts);
    if (!res && IsSite(url, kSiteYouTube) && IsNoMedia(res.error()) && UrlPath(url).ends_with("/videos")) {
      res = FlatListing(tctx, ToShorts(url), start, first_page, opts);
    }
  } else {
    res = RangeExtraction(tctx, url, start, first_page, opts);
  }
  cancel.Cancel();
  return res;
}

Result<garden::Playlist> Client::FlatListing(const Context& ctx, std::string_view url, int64_t start,
                                             bool first_page, const LocalOptions& opts) const {
  const int64_t end = start + kPageSize - 1;
  auto argv = BuildSimplePlayListCmd(config_.locate(), opts.Proxy, start, end, url);
  const std::string cmd = RedactCmd(argv);
  const std::string range = fmt::format("{}-{}", start, end);
  logging::Info("执行yt-dlp(Playlist)", {{"cmd", cmd}, {"url", std::string(url)}, {"range", range}});
  auto run = Run(ctx, std::move(argv));
  if (!run) {
    logging::Error("yt-dlp(Playlist)执行失败", {{"err", run.error()}, {"cmd", cmd}, {"output", ""}});
    return Fail(RunFailure(ctx, run.error()));
  }
  auto doc = DecodeResult(TrimSpace(run->out));
  // With --ignore-errors a run that skipped broken items still exits
  // non-zero; its document is as good as a clean run's.
  if (!run->status.ok() && !doc) {
    const std::string output = Combined(*run);
    auto [mapped, line] = ParseYtDlpError(output, url);
    logging::Error("yt-dlp(Playlist)执行失败", {{"err", mapped.Error()}, {"cmd", cmd}, {"output", output}});
    return Fail(mapped);
  }
  if (!doc) return Fail(ExtractError(doc.error()));
  auto site = GetByURL(url);
  const std::string site_id = site ? site->ID : std::string();
  garden::Playlist pl;
  pl.Site = site_id;
  pl.Profile = garden::Profile{};
  pl.Profile->Username = doc->UploaderID;
  pl.Overseas = site && site->Overseas ? 1 : 0;
  if (first_page && doc->Entries.empty()) return Fail(NewJSError(codes::kNoMediaFound));
  for (const auto& e : doc->Entries) ParseSimplePost(site_id, e, pl.Posts);
  pl.HasMore = true;
  if (static_cast<int64_t>(pl.Posts.size()) < kPageSize) {
    pl.HasMore = false;
  } else {
    pl.NextCursor = EncodeCursor(start + kPageSize);
  }
  return pl;
}

Result<garden::Playlist> Client::RangeExtraction(const Context& ctx, std::string_view url, int64_t start,
                                                 bool first_page, const LocalOptions& opts) const {
  auto [wctx, cancel_all] = Context::WithCancel(ctx);
  const Executables exe = config_.locate();
  auto site = GetByURL(url);

  struct Shared {
    std::mutex mu;
    std::optional<garden::Profile> profile;  // guarded by mu: first writer wins
    Error first_err;                         // guarded by mu
  } shared;
  std::atomic<int64_t> total{0};
  std::vector<std::vector<garden::Post>> per_worker(kRangeWorkers);

  auto fail = [&](Error err) {
    std::lock_guard lk(shared.mu);
    if (!shared.first_err) {
      shared.first_err = std::move(err);
      cancel_all.Cancel();
    }
  };
  auto worker = [&](int k) {
    const int64_t from = start + 5 * k, to = from + 4;
    auto argv = BuildPlayListCmd(exe, opts.Proxy, from, to, url);
    const std::string cmd = RedactCmd(argv);
    logging::Debug("执行yt-dlp(Playlist)",
                   {{"url", std::string(url)}, {"range", fmt::format("{}-{}", from, to)}, {"cmd", cmd}});
    auto run = Run(wctx, std::move(argv));
    if (!run) return fail(RunFailure(ctx, run.error()));
    auto doc = DecodeLenient(TrimSpace(run->out));
    if (!doc) {
      logging::Error("json反序列化yt-dlp数据失败", {{"url", std::string(url)},
                                                    {"err", doc.error()},
                                                    {"cmd", cmd},
                                                    {"output", Prefix(run->out, 100)},
                                                    {"yt-dlp-exec-err", run->err}});
      return fail(ExtractError(doc.error()));
    }
    if (!doc->Entries.empty()) {
      {
        std::lock_guard lk(shared.mu);
        if (!shared.profile) {
          std::string name;
          for (const std::string* s : {&doc->Title, &doc->Uploader, &doc->UploaderID, &doc->Entries[0].Channel,
                                       &doc->Entries[0].Uploader, &doc->Entries[0].Playlist}) {
            if (name.empty()) name = *s;
          }
          shared.profile = garden::Profile{};
          shared.profile->Username = name;
        }
      }
      auto entries = CollectEntries(*doc);
      total += static_cast<int64_t>(entries.size());
      for (const auto& e : entries) {
        auto post = ParsePost(e);
        if (!post || post->IsEmpty()) continue;
        if (e.IsLive) ParseLive(*post);
        post->Site = site ? site->ID : std::string();
        post->Overseas = site && site->Overseas ? 1 : 0;
        per_worker[static_cast<size_t>(k)].push_back(std::move(*post));
      }
      return;
    }
    if (!run->status.ok()) {
      auto [mapped, line] = ParseYtDlpError(run->err, url);
      logging::Error("yt-dlp(Playlist)提取失败", {{"err", mapped.Error()}, {"cmd", cmd}, {"stderr", run->err}});
      fail(mapped);
    }
  };

  std::vector<std::thread> threads;
  for (int k = 0; k < kRangeWorkers; ++k) threads.emplace_back(worker, k);
  for (auto& t : threads) t.join();
  cancel_all.Cancel();
  if (shared.first_err) return Fail(shared.first_err);

  garden::Playlist pl;
  pl.Site = site ? site->ID : std::string();
  pl.Overseas = site && site->Overseas ? 1 : 0;
  pl.Profile = shared.profile;
  for (auto& posts : per_worker) {
    pl.Posts.insert(pl.Posts.end(), std::make_move_iterator(posts.begin()), std::make_move_iterator(posts.end()));
  }
  if (first_page && pl.Posts.empty()) return Fail(NewJSError(codes::kNoMediaFound));
  pl.HasMore = true;
  if (total.load() >= kPageSize) {
    pl.NextCursor = EncodeCursor(start + kPageSize);
  } else {
    pl.HasMore = false;
  }
  return pl;
}

}  // namespace corvida::extract::ytdlp
