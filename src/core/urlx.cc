#include "core/urlx.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <curl/curl.h>

namespace corvida::urlx {
namespace {

struct UrlHead {
  std::string scheme;  // lower case; "" for a scheme-relative or relative URL
  std::string host;    // without port and brackets; "" when there is none
};

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the RFC 3986 scheme ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
// that ends at the first ':', or npos when `url` does not start with one.
size_t SchemeLength(std::string_view url) {
  if (url.empty() || !IsAsciiAlpha(url[0])) return std::string_view::npos;
  for (size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') return i;
    if (!IsAsciiAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') break;
  }
  return std::string_view::npos;
}

Result<UrlHead> ParseHead(std::string_view url) {
  const size_t scheme_len = SchemeLength(url);
  const std::string_view rest = scheme_len == std::string_view::npos ? url : url.substr(scheme_len + 1);
  // Only "//" introduces a host. libcurl would guess one for "http:/x" or
  // "http:///x"; those have none.
  if (!rest.starts_with("//")) return UrlHead{};
  const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (authority.empty()) return UrlHead{};

  // libcurl only parses absolute URLs: lend a scheme-relative one "http:".
  const std::string absolute =
      scheme_len == std::string_view::npos ? "http:" + std::string(url) : std::string(url);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return Failf("parse \"{}\": out of memory", url);
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, absolute.c_str(),
                                  CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
      rc != CURLUE_OK) {
    return Failf("parse \"{}\": {}", url, curl_url_strerror(rc));
  }

  UrlHead head;
  auto get = [&](CURLUPart part, std::string& out) {
    char* value = nullptr;
    if (curl_url_get(handle.get(), part, &value, 0) == CURLUE_OK && value) out = value;
    curl_free(value);
  };
  if (scheme_len != std::string_view::npos) get(CURLUPART_SCHEME, head.scheme);
  get(CURLUPART_HOST, head.host);
  if (head.host.size() >= 2 && head.host.front() == '[' && head.host.back() == ']') {
    head.host = head.host.substr(1, head.host.size() - 2);
  }
  return head;
}

std::string JoinTail(const std::vector<std::string_view>& labels, size_t count) {
  std::string out;
  const size_t first = labels.size() - count;
  for (size_t i = first; i < labels.size(); ++i) {
    if (i != first) out += '.';
    out += labels[i];
  }
  return out;
}

}  // namespace

std::optional<DomainParts> ParseDomainParts(std::string_view url) {
  Result<UrlHead> head = ParseHead(url);
  if (!head) return std::nullopt;

  std::vector<std::string_view> labels;
  std::string_view host = head->host;
  for (size_t start = 0;;) {
    const size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() < 2) return std::nullopt;

  DomainParts parts;
  parts.FullDomain = head->host;
  parts.Subdomain = JoinTail(labels, std::min<size_t>(labels.size(), 3));
  parts.RootDomain = JoinTail(labels, 2);
  parts.SLD = std::string(labels[labels.size() - 2]);
  parts.TLD = std::string(labels.back());
  return parts;
}

Result<std::string> FullDomain(std::string_view url) {
  Result<UrlHead> head = ParseHead(url);
  if (!head) return Fail(head.error());
  return std::move(head->host);
}

bool IsHTTPURL(std::string_view text) {
  if (text.empty()) return false;
  Result<UrlHead> head = ParseHead(text);
  return head && !head->host.empty() &&
         (head->scheme.empty() || head->scheme == "http" || head->scheme == "https");
}

std::optional<URLParts> Parse(std::string_view url) {
  if (SchemeLength(url) == std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  URLParts parts;
  auto get = [&](CURLUPart part, std::string& out, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(handle.get(), part, &value, flags) == CURLUE_OK && value) out = value;
    curl_free(value);
  };
  get(CURLUPART_PORT, parts.Port, CURLU_DEFAULT_PORT);
  get(CURLUPART_SCHEME, parts.Scheme);
  get(CURLUPART_HOST, parts.Host);
  get(CURLUPART_PATH, parts.Path);
  get(CURLUPART_QUERY, parts.RawQuery);
  if (parts.Path.empty()) parts.Path = "/";
  return parts;
}

std::optional<std::string> HostPort(std::string_view url) {
  auto parts = Parse(url);
  if (!parts || parts->Host.empty()) return std::nullopt;
  return parts->Port.empty() ? parts->Host : parts->Host + ":" + parts->Port;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}
}  // namespace

std::string QueryValue(std::string_view raw_query, std::string_view key) {
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (QueryUnescape(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1));
  }
  return {};
}

}  // namespace corvida::urlx
