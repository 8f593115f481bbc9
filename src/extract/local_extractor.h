#pragma once
// The interface of the extractor that runs on this machine (the yt-dlp
// driver), so the extraction logic can be exercised with a stand-in.

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/records/garden.h"

namespace corvida::extract {

/// Per-call settings of the local extractor.
struct LocalOptions {
  /// The proxy value of the network preferences: a proxy URL, "direct" or
  /// "system"; empty when none was given.
  std::string Proxy;
  /// The preferred audio language; accepted for the callers' sake.
  std::string LanguageTag = "en";
};

/// Implementations are thread-safe; every call blocks until the extraction
/// ended, honours `ctx` and fails with a JSError (NeedCookie set when a
/// cookie could help). The context may carry a cookie file
/// (contextx::WithCookieFile) for Post.
class LocalExtractor {
 public:
  virtual ~LocalExtractor() = default;
  /// One page.
  virtual Result<garden::Post> Post(const Context& ctx, std::string_view url, const LocalOptions& opts) = 0;
  /// One page of a channel or playlist; `cursor` is empty for the first page,
  /// else a cursor this extractor returned.
  virtual Result<garden::Playlist> PlayList(const Context& ctx, std::string_view url, std::string_view cursor,
                                            const LocalOptions& opts) = 0;
};

}  // namespace corvida::extract
