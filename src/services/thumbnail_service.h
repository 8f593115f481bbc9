#pragma once
// Post pictures for the page: the page names the picture, the program fetches
// it (with the host's headers, through the configured proxy) and hands it
// back as a data: URL from its bounded cache.

#include <map>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "net/thumbnail_cache.h"
#include "shell/bindings.h"

namespace corvida::services {

/// Thread-safe.
class ThumbnailService {
 public:
  explicit ThumbnailService(net::ThumbnailCache& cache) : cache_(cache) {}

  /// The application context; fetches run under a child of it.
  void Inject(const Context& ctx) { ctx_ = ctx; }
  /// The picture at `url` with `headers`, as a data: URL; the errors of
  /// net::ThumbnailCache::Get. One fetch takes at most 15 s.
  Result<std::string> Get(const std::string& url, const std::map<std::string, std::string>& headers);
  /// Binds "ThumbnailService.Get(url, headers)".
  void Register(shell::Bindings& b);

 private:
  net::ThumbnailCache& cache_;
  Context ctx_ = Context::Background();
};

}  // namespace corvida::services
