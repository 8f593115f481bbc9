#include "shell/file_route.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/logging.h"
#include "core/media.h"
#include "core/records/client_codes.h"
#include "core/stringx.h"
#include "utils/filename.h"

namespace corvida::shell {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::string_view kMultipartType = "multipart/form-data";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// --- forms ---

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%XX" a byte; a broken escape gives nothing.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The inverse for the UTF-8 file name: unreserved bytes stay, a space becomes
// "+", everything else "%XX".
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The value of `key` in "a=1&b=2" text; nothing when absent.
std::optional<std::string> FormField(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    if (!k || *k != key) continue;
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (v) return v;
  }
  return std::nullopt;
}

// The value of parameter `name` in a header value such as
// `form-data; name="path"` or `multipart/form-data; boundary=xyz`.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view name) {
  size_t semi = value.find(';');
  while (semi != std::string_view::npos) {
    value = value.substr(semi + 1);
    semi = value.find(';');
    std::string_view param = Trim(value.substr(0, semi));
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || stringx::AsciiLower(Trim(param.substr(0, eq))) != name) continue;
    std::string_view v = Trim(param.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      std::string out;
      for (size_t i = 1; i + 1 < v.size(); ++i) {
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        out += v[i];
      }
      return out;
    }
    return std::string(v);
  }
  return std::nullopt;
}

// The text field `name` of a multipart/form-data body; file parts are skipped.
std::optional<std::string> MultipartField(std::string_view body, std::string_view boundary, std::string_view name) {
  if (boundary.empty()) return std::nullopt;
  const std::string delim = "--" + std::string(boundary);
  size_t at = body.find(delim);
  while (at != std::string_view::npos) {
    at += delim.size();
    if (body.substr(at, 2) == "--") break;  // closing delimiter
    size_t head_start = body.find("\r\n", at);
    if (head_start == std::string_view::npos) break;
    head_start += 2;
    size_t head_end = body.find("\r\n\r\n", head_start);
    if (head_end == std::string_view::npos) break;
    size_t content_start = head_end + 4;
    size_t next = body.find("\r\n" + delim, content_start);
    if (next == std::string_view::npos) break;

    std::optional<std::string> part_name;
    bool is_file = false;
    std::string_view headers = body.substr(head_start, head_end - head_start);
    while (!headers.empty()) {
      size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || stringx::AsciiLower(Trim(line.substr(0, colon))) != "content-disposition") continue;
      std::string_view value = line.substr(colon + 1);
      part_name = HeaderParam(value, "name");
      is_file = HeaderParam(value, "filename").has_value();
    }
    if (part_name == name && !is_file) return std::string(body.substr(content_start, next - content_start));
    at = next + 2;
  }
  return std::nullopt;
}

// The form value of `key`: the body's field first, then the query string's.
std::string FormValue(const HttpRequest& req, std::string_view key) {
  std::string content_type = req.headers.Get("Content-Type");
  std::string media = stringx::AsciiLower(Trim(std::string_view(content_type).substr(0, content_type.find(';'))));
  std::optional<std::string> v;
  if (media == kFormType) {
    v = FormField(req.body, key);
  } else if (media == kMultipartType) {
    v = MultipartField(req.body, HeaderParam(content_type, "boundary").value_or(""), key);
  }
  if (v) return *v;
  size_t q = req.target.find('?');
  if (q == std::string::npos) return {};
  return FormField(std::string_view(req.target).substr(q + 1), key).value_or("");
}

// --- HTTP dates (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") ---

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string HttpDate(sys_seconds t) {
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(t - days);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[std::chrono::weekday(days).c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

std::optional<int64_t> ParseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.front() == '-') return std::nullopt;
  return v;
}

std::optional<sys_seconds> ParseHttpDate(std::string_view s) {
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto day = ParseDigits(s.substr(5, 2)), year = ParseDigits(s.substr(12, 4));
  auto hh = ParseDigits(s.substr(17, 2)), mm = ParseDigits(s.substr(20, 2)), ss = ParseDigits(s.substr(23, 2));
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == s.substr(8, 3)) month = i + 1;
  }
  if (!day || !year || !hh || !mm || !ss || month == 0 || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(*year)), std::chrono::month(month),
                                  std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return std::nullopt;
  return sys_seconds(std::chrono::sys_days(ymd)) + std::chrono::hours(*hh) + std::chrono::minutes(*mm) +
         seconds(*ss);
}

}  // namespace

// --- byte ranges ---

RangeParse ParseRanges(std::string_view header, int64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeParse::kInvalid;
  header.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = header.find(',');
    std::string_view ra = Trim(header.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeParse::kInvalid;
      std::string_view first = Trim(ra.substr(0, dash)), last = Trim(ra.substr(dash + 1));
      if (first.empty()) {
        auto n = ParseDigits(last);
        if (!n) return RangeParse::kInvalid;
        if (*n == 0 || size == 0) {
          no_overlap = true;  // an empty suffix selects nothing
        } else {
          int64_t len = std::min(*n, size);
          out.push_back({size - len, len});
        }
      } else {
        auto start = ParseDigits(first);
        if (!start) return RangeParse::kInvalid;
        if (*start >= size) {
          no_overlap = true;
        } else if (last.empty()) {
          out.push_back({*start, size - *start});
        } else {
          auto end = ParseDigits(last);
          if (!end || *end < *start) return RangeParse::kInvalid;
          out.push_back({*start, std::min(*end, size - 1) - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return no_overlap && out.empty() ? RangeParse::kNoOverlap : RangeParse::kOk;
}

namespace {

// --- answers ---

HttpResponse JsonAnswer(int status, const nlohmann::json& body) {
  HttpResponse r;
  r.status = status;
  r.headers.Set("Content-Type", std::string(kJsonType));
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

HttpResponse JSErrorAnswer(int status, const JSError& e) { return JsonAnswer(status, {{"error", e.Error()}}); }

HttpResponse TextAnswer(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.headers.Set("Content-Type", std::string(kTextType));
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body = std::move(text);
  return r;
}

JSError CodeWithDetail(std::string_view code, nlohmann::json detail) {
  JSError e = NewJSError(code);
  e.Detail = std::move(detail);
  return e;
}

// The plain filename="..." parameter cannot carry quotes or control
// characters; filename* holds the exact name.
std::string QuotedSafe(std::string_view name) {
  std::string out;
  for (unsigned char c : name) out += (c < 0x20 || c == 0x7f || c == '"' || c == '\\') ? '_' : static_cast<char>(c);
  return out;
}

// Standard file serving of a regular file (`whole`: all of it): conditional
// requests, then ranges.
HttpResponse ServeFile(const HttpRequest& req, HttpResponse r, FileBody whole, std::optional<sys_seconds> mtime) {
  const int64_t size = whole.length;
  if (mtime) {
    r.headers.Set("Last-Modified", HttpDate(*mtime));
    if (auto ius = ParseHttpDate(req.headers.Get("If-Unmodified-Since")); ius && *mtime > *ius) {
      HttpResponse failed;
      failed.status = 412;
      return failed;
    }
    if (auto ims = ParseHttpDate(req.headers.Get("If-Modified-Since")); ims && *mtime <= *ims) {
      r.status = 304;
      r.headers.Del("Content-Type");
      r.headers.Del("Content-Length");
      return r;
    }
  }

  std::string range = req.headers.Get("Range");
  if (std::string if_range = req.headers.Get("If-Range"); !range.empty() && !if_range.empty()) {
    // Only dates can match: this server sends no entity tags.
    auto d = ParseHttpDate(if_range);
    if (!d || !mtime || *d != *mtime) range.clear();
  }

  std::vector<ByteRange> ranges;
  if (RangeParse parsed = range.empty() ? RangeParse::kOk : ParseRanges(range, size, ranges);
      parsed != RangeParse::kOk) {
    HttpResponse bad =
        TextAnswer(416, parsed == RangeParse::kInvalid ? "invalid range" : "invalid range: failed to overlap");
    bad.headers.Set("Content-Range", fmt::format("bytes */{}", size));
    return bad;
  }

  r.headers.Set("Accept-Ranges", "bytes");
  if (ranges.size() == 1) {
    const ByteRange& b = ranges.front();
    r.status = 206;
    r.headers.Set("Content-Range", fmt::format("bytes {}-{}/{}", b.start, b.start + b.length - 1, size));
    whole.offset = b.start;
    whole.length = b.length;
    r.file = std::move(whole);
  } else {
    // No range, or several: the whole file (multipart answers are not offered).
    r.status = 200;
    r.file = std::move(whole);
  }
  return r;
}

void LogMultipart(const HttpRequest& req) {
  std::string content_type = req.headers.Get("Content-Type");
  if (!content_type.starts_with(kMultipartType)) return;
  int64_t length = static_cast<int64_t>(req.body.size());
  if (auto cl = ParseDigits(req.headers.Get("Content-Length"))) length = *cl;
  else if (req.headers.Values("Transfer-Encoding")) length = -1;
  nlohmann::json encodings = nlohmann::json::array();
  if (auto* te = req.headers.Values("Transfer-Encoding")) encodings = *te;
  logging::Debug("处理 multipart 请求", {{"Content-Type", content_type},
                                          {"ContentLength", length},
                                          {"TransferEncoding", encodings},
                                          {"Method", req.method},
                                          {"URL", req.target},
                                          {"BodyIsNil", req.body.empty()}});
  if (req.body.empty()) logging::Error("multipart 请求的请求体为 nil");
}

HttpResponse Dispatch(const HttpRequest& req, std::string_view path) {
  if (path != kFileReadPath) return JsonAnswer(404, {{"error", "not found"}});
  if (req.method != "POST") {
    HttpResponse r = JsonAnswer(405, {{"error", "method not allowed"}});
    r.headers.Set("Allow", "POST");
    return r;
  }
  return ReadFileHandler(req);
}

}  // namespace

HttpResponse ReadFileHandler(const HttpRequest& req) {
  const std::string path = FormValue(req, "path");
  if (path.empty()) return JSErrorAnswer(400, CodeWithDetail(codes::kInvalidParameterError, "path"));
  if (!utils::FilePathExists(path)) {
    logging::Warn("文件不存在", {{"path", path}});
    return JSErrorAnswer(404, CodeWithDetail(codes::kFileNotFoundError, path));
  }
  auto stat_failed = [&](int err) {
    std::string text = std::error_code(err, std::generic_category()).message();
    logging::Error("读取文件信息失败", {{"path", path}, {"err", text}});
    return JSErrorAnswer(500, NewJSError(codes::kFileReadFileError).Wrap(Error::New(text)));
  };
  // Opened first, without blocking (a pipe without a writer must not hold
  // this thread), and then asked about through the descriptor: what is
  // checked is what gets sent, whatever happens to the name meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (err == EACCES || err == EPERM) return TextAnswer(403, "403 Forbidden");
    if (err == ENXIO) return JSErrorAnswer(400, NewJSError(codes::kFileReadFileError));  // a socket
    return stat_failed(err);  // a dangling link, a loop, ...
  }
  SharedFd file = ShareFd(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return stat_failed(errno);
  // Folders, and devices or pipes whose length is not known, are refused; so
  // are files that report no size yet have content (/proc, /sys).
  if (!S_ISREG(st.st_mode)) return JSErrorAnswer(400, NewJSError(codes::kFileReadFileError));
  if (st.st_size == 0) {
    char probe = 0;
    if (::pread(fd, &probe, 1, 0) != 0) return JSErrorAnswer(400, NewJSError(codes::kFileReadFileError));
  }
  const auto size = static_cast<int64_t>(st.st_size);

  std::optional<sys_seconds> mtime;
  if (sys_seconds t{seconds(st.st_mtim.tv_sec)}; t > sys_seconds{}) mtime = t;

  const std::string base = utils::BaseName(path);
  HttpResponse r;
  r.headers.Set("Content-Disposition",
                "attachment; filename=\"" + QuotedSafe(base) + "\"; filename*=UTF-8''" + QueryEscape(base));
  std::string type = media::MimeTypeByExtension(utils::FileExt(base));
  r.headers.Set("Content-Type", type.empty() ? "application/octet-stream" : type);
  return ServeFile(req, std::move(r), FileBody{path, 0, size, std::move(file)}, mtime);
}

HttpResponse RouteRequest(const HttpRequest& req) {
  LogMultipart(req);
  const auto start = std::chrono::steady_clock::now();
  const std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  HttpResponse r;
  try {
    r = Dispatch(req, path);
  } catch (const std::exception& e) {
    logging::Error("file route handler failed", {{"err", e.what()}, {"url", req.target}});
    r = HttpResponse{};
    r.status = 500;
  }
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  std::fputs(fmt::format("[route] {:%Y/%m/%d - %H:%M:%S} | {:3} | {:>10} | {:<7} \"{}\"\n",
                         std::chrono::floor<seconds>(std::chrono::system_clock::now()), r.status,
                         fmt::format("{}µs", took.count()), req.method, path)
                 .c_str(),
             stderr);
  return r;
}

}  // namespace corvida::shell
