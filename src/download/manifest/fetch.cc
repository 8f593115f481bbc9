#include "download/manifest/fetch.h"

#include <curl/curl.h>

#include <memory>

#include "download/manifest/manifest.h"

namespace corvida::download::manifest {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

Result<Document> FetchDocument(const Context& ctx, const std::string& url, const Header& headers, size_t max_body) {
  Document doc;
  bool too_large = false;
  net::httpx::Request req;
  req.url = url;
  req.headers = headers;
  net::httpx::Handlers h;
  static const Error kTooLarge = Error::New("response body too large");
  h.on_data = [&](std::string_view chunk) -> Status {
    if (doc.body.size() + chunk.size() > max_body) {
      too_large = true;
      return Fail(kTooLarge);
    }
    doc.body.append(chunk);
    return {};
  };
  auto resp = net::httpx::Default().Do(ctx, req, h);
  if (too_large) {
    return Fail(Error::Format("read body failed: response body larger than {} bytes", max_body));
  }
  if (!resp) return Fail(WrapHTTPError(ctx, resp.error()));
  doc.response = std::move(*resp);
  return doc;
}

std::optional<std::string> URLPath(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  std::string s(url);
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  char* path = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PATH, &path, 0) != CURLUE_OK || !path) return std::nullopt;
  std::string out(path);
  curl_free(path);
  return out;
}

Status CheckURL(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Failf("out of memory");
  std::string s(url);
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return Failf("parse \"{}\": {}", s, curl_url_strerror(rc));
  }
  return {};
}

}  // namespace corvida::download::manifest
