#include "download/manifest/url.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "utils/filename.h"

namespace corvida::download::manifest {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

bool HasHTTPPrefix(std::string_view s) { return s.starts_with("https://") || s.starts_with("http://"); }

std::optional<std::string> Part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

struct ParsedBase {
  std::string scheme, authority, path, query;
};

Result<ParsedBase> ParseBase(std::string_view base) {
  UrlPtr u(curl_url());
  if (!u) return Failf("out of memory");
  std::string b(base);
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return Failf("parse \"{}\": {}", b, curl_url_strerror(rc));
  }
  ParsedBase p;
  p.scheme = Part(u.get(), CURLUPART_SCHEME).value_or("");
  p.authority = Part(u.get(), CURLUPART_HOST).value_or("");
  if (auto port = Part(u.get(), CURLUPART_PORT)) p.authority += ":" + *port;
  p.path = Part(u.get(), CURLUPART_PATH).value_or("/");
  p.query = Part(u.get(), CURLUPART_QUERY).value_or("");
  return p;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks escapes and encodes the bytes a URL cannot carry raw.
Result<std::string> EscapeRelative(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Failf("parse \"{}\": invalid URL escape \"{}\"", s, s.substr(i, 3));
      }
      out += s[i];
    } else if (c <= 0x20 || c >= 0x7f) {
      if (c < 0x20 || c == 0x7f) return Failf("parse \"{}\": net/url: invalid control character in URL", s);
      constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Dir(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return utils::CleanPath(path.substr(0, slash + 1));
}

}  // namespace

std::string ResolveURL(std::string_view base, std::string_view ref) {
  if (HasHTTPPrefix(ref)) return std::string(ref);
  UrlPtr u(curl_url());
  if (!u) return std::string(ref);
  std::string b(base), r(ref);
  if (curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return r;
  if (curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return r;
  return Part(u.get(), CURLUPART_URL).value_or(r);
}

Result<std::string> GetSegmentURL(std::string_view base_url, std::string_view uri) {
  if (HasHTTPPrefix(uri)) return std::string(uri);
  auto base = ParseBase(base_url);
  if (!base) return Fail(Error::Wrap("parse base url failed", base.error()));
  if (uri.starts_with("/")) return base->scheme + "://" + base->authority + std::string(uri);

  // The reference's own query and fragment are split off before its path is
  // joined and cleaned. A reference with its own query keeps it (signed CDNs
  // put the signature there); one without takes the playlist's.
  std::string_view rel = uri;
  std::string fragment;
  if (auto hash = rel.find('#'); hash != std::string_view::npos) {
    fragment = std::string(rel.substr(hash));
    rel = rel.substr(0, hash);
  }
  std::string query = base->query;
  if (auto q = rel.find('?'); q != std::string_view::npos) {
    auto own = EscapeRelative(rel.substr(q + 1));
    if (!own) return Fail(Error::Wrap("parse relative path failed", own.error()));
    query = std::move(*own);
    rel = rel.substr(0, q);
  }
  std::string joined;
  if (rel.empty()) {
    joined = Dir(base->path);
  } else {
    joined = utils::CleanPath(Dir(base->path) + "/" + std::string(rel));
  }
  auto path = EscapeRelative(joined);
  if (!path) return Fail(Error::Wrap("parse relative path failed", path.error()));
  std::string out = base->scheme + "://" + base->authority;
  if (!path->starts_with("/")) out += "/";
  out += *path;
  if (!query.empty()) out += "?" + query;
  out += fragment;
  return out;
}

}  // namespace corvida::download::manifest
