#pragma once
// Expired links: signed media URLs stop working after a while, so a task that
// resumes later may find its links refused. The page they came from is
// extracted again (once per run of the task) and each link is replaced by
// the URL of the same variant in the fresh post.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/records/garden.h"
#include "core/records/types.h"

namespace corvida::downloader {

/// Extracts one post: (ctx, url, scene, cookie).
using ExtractPostFunc =
    std::function<Result<garden::Post>(const Context&, const std::string&, const std::string&, const std::string&)>;

/// The URL in `post` of the variant that `old` was: the same address
/// without its query when exactly one stream has it; else the same kind,
/// quality, codec and language; else the same kind at the closest quality
/// (then the same language, then the higher quality); else, when `old` does
/// not say its kind, the post's only stream. Nothing when no stream fits.
std::optional<std::string> MatchVariant(const garden::Post& post, const types::FileURL& old);

/// Renews the links of one run of a task. Thread-safe: the grabs of a task
/// ask from their own threads; the page is extracted at most once.
class Relinker {
 public:
  Relinker(ExtractPostFunc extract, std::string page_url) : extract_(std::move(extract)), page_(std::move(page_url)) {}

  /// The current URL of `old`. Errors: the extraction's, or "downloadError"
  /// when the fresh post has no such variant.
  Result<std::string> FreshURL(const Context& ctx, const types::FileURL& old);

 private:
  std::mutex mu_;
  ExtractPostFunc extract_;
  std::string page_;
  std::optional<Result<garden::Post>> post_;  // guarded by mu_: the one extraction of the run
  std::map<std::string, std::string> fresh_;  // guarded by mu_: old URL → current URL
};

}  // namespace corvida::downloader
