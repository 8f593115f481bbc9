#pragma once
// Pictures of posts for the page: fetched by the program (through the shared
// HTTP client, with the headers the host asks for) and kept in a bounded
// folder of the cache, so that the page never loads an address of another
// site itself and a picture seen before costs no request.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace corvida::net {

/// A picture ready for an <img>.
struct Thumbnail {
  std::string MimeType;  ///< "image/jpeg", "image/png", "image/webp", "image/gif", "image/avif"
  std::string Bytes;
};

/// The picture type the first bytes of an image show; "" for anything else.
std::string SniffImageType(std::string_view head);

/// Thread-safe. One instance per folder.
class ThumbnailCache {
 public:
  struct Options {
    int64_t max_bytes = 64 * 1024 * 1024;  ///< the whole folder
    int64_t max_image = 4 * 1024 * 1024;   ///< one picture
  };
  explicit ThumbnailCache(std::filesystem::path dir);
  ThumbnailCache(std::filesystem::path dir, Options o);

  /// The picture at `url` (http or https), from the folder when it is there,
  /// else fetched with `headers` under `ctx` (its proxy and deadline) and
  /// kept. Fails with "invalidParameterError" for another scheme,
  /// "networkError" for a failed request or an answer other than 200, and
  /// "fileReadFileError" for a body that is too large or not a picture
  /// (nothing is kept then).
  Result<Thumbnail> Get(const Context& ctx, const std::string& url, const std::map<std::string, std::string>& headers);

  /// `Thumbnail` as a data: URL.
  static std::string DataURL(const Thumbnail& t);

 private:
  std::filesystem::path PathOf(const std::string& url) const;
  void Evict();

  const std::filesystem::path dir_;
  const Options opts_;
  std::mutex evict_mu_;  // one eviction pass at a time
};

}  // namespace corvida::net
