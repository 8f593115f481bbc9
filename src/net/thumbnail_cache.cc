#include "net/thumbnail_cache.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/base64.h"
#include "core/hash.h"
#include "core/logging.h"
#include "core/records/client_codes.h"
#include "net/http_client.h"
#include "platform/fs.h"
#include "utils/headers.h"

namespace corvida::net {

namespace fs = std::filesystem;

std::string SniffImageType(std::string_view h) {
  auto at = [&](size_t i, std::string_view s) { return h.size() >= i + s.size() && h.substr(i, s.size()) == s; };
  if (at(0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (at(0, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "image/gif";
  if (at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  if (at(4, "ftypavif") || at(4, "ftypavis")) return "image/avif";
  return "";
}

ThumbnailCache::ThumbnailCache(fs::path dir) : ThumbnailCache(std::move(dir), Options{}) {}

ThumbnailCache::ThumbnailCache(fs::path dir, Options o) : dir_(std::move(dir)), opts_(o) {}

fs::path ThumbnailCache::PathOf(const std::string& url) const { return dir_ / hash::MD5Hex(url); }

std::string ThumbnailCache::DataURL(const Thumbnail& t) { return "data:" + t.MimeType + ";base64," + base64::EncodeStd(t.Bytes); }

namespace {

Error Code(std::string_view code, Error cause) {
  JSError e = NewJSError(code);
  if (cause) e.Wrap(std::move(cause));
  return e;
}

}  // namespace

Result<Thumbnail> ThumbnailCache::Get(const Context& ctx, const std::string& url,
                                      const std::map<std::string, std::string>& headers) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    JSError e = NewJSError(codes::kInvalidParameterError);
    e.Detail = "url";
    return Fail(e);
  }
  const fs::path path = PathOf(url);
  if (auto kept = platform::ReadFile(path, static_cast<size_t>(opts_.max_image))) {
    if (std::string type = SniffImageType(*kept); !type.empty()) {
      // Recently used pictures are the last to go.
      std::error_code ec;
      fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
      return Thumbnail{type, std::move(*kept)};
    }
  }
  httpx::Request req;
  req.url = url;
  req.headers = utils::Map2Headers(headers);
  auto res = httpx::Default().Fetch(ctx, req, static_cast<size_t>(opts_.max_image));
  if (!res) return Fail(Code(codes::kNetworkError, res.error()));
  if (res->first.status != 200) {
    return Fail(Code(codes::kNetworkError, Error::Format("thumbnail: HTTP {}", res->first.status)));
  }
  std::string type = SniffImageType(res->second);
  if (type.empty()) return Fail(Code(codes::kFileReadFileError, Error::New("thumbnail: not a picture")));
  if (auto s = platform::WriteFileAtomic(path, res->second, 0600); !s) {
    logging::Warn("thumbnail cache: write failed", {{"err", s.error().Text()}});
  } else {
    Evict();
  }
  return Thumbnail{std::move(type), std::move(res->second)};
}

void ThumbnailCache::Evict() {
  std::lock_guard lk(evict_mu_);
  struct Item {
    fs::file_time_type when;
    int64_t size;
    fs::path path;
  };
  std::vector<Item> items;
  int64_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    std::error_code ec2;
    if (!e.is_regular_file(ec2)) continue;
    const auto size = static_cast<int64_t>(e.file_size(ec2));
    if (ec2) continue;
    items.push_back({e.last_write_time(ec2), size, e.path()});
    total += size;
  }
  if (total <= opts_.max_bytes) return;
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.when < b.when; });
  for (const auto& it : items) {
    if (total <= opts_.max_bytes) break;
    std::error_code ec2;
    if (fs::remove(it.path, ec2)) total -= it.size;
  }
}

}  // namespace corvida::net
