#pragma once
// The page's access to extraction: posts as asynchronous tasks reporting on
// "task:extract:post", playlist pages synchronously, and the key texts of
// the extraction entries in the key/value store. The IPC services call
// Post(ctx, url, scene, cookie) directly.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/records/garden.h"
#include "core/records/types.h"
#include "extract/extractor.h"
#include "extract/local_extractor.h"
#include "net/client.h"
#include "shell/bindings.h"
#include "storage/config_storage.h"
#include "storage/kv_storage.h"
#include "task/manager.h"

namespace corvida::services {

/// Thread-safe: every method may be called from any thread once Inject ran.
/// Must outlive the tasks it started (the program keeps it for its lifetime).
class ExtractService {
 public:
  /// The event of every post task.
  static constexpr std::string_view kPostEvent = "task:extract:post";

  /// `local` is the local extractor; null: the yt-dlp driver with the tools
  /// under the configuration folder at the versions of the preferences.
  ExtractService(storage::ConfigStorage& config, storage::KVStorage& kv, task::Manager& manager,
                 std::shared_ptr<extract::LocalExtractor> local = nullptr);

  /// Receives the context that carries the page emitter (tasks run under it)
  /// and the API client.
  void Inject(const Context& ctx, std::shared_ptr<net::Client> api);

  /// Starts one extraction task per URL (in order) and returns their task
  /// identifiers at once. Scene "bulk" with exactly one URL becomes
  /// "single". Each task sends {"taskID","data": Post} or {"taskID","error"}
  /// and then {"taskID","done": true} on "task:extract:post".
  std::vector<std::string> Post(const std::vector<std::string>& urls, std::string scene);
  /// One post, blocking (the IPC services and the download pipeline):
  /// scene "cli", "browser-extension", ...; a non-empty cookie forces local
  /// extraction with it. Errors are JSErrors.
  Result<garden::Post> Post(const Context& ctx, std::string_view url, std::string_view scene,
                            std::string_view cookie);
  /// How a link is tested for being the media itself (see
  /// Extractor::SetDirectProbe). Call before the first extraction.
  void SetDirectProbe(extract::DirectProbe probe) { extractor_.SetDirectProbe(std::move(probe)); }
  /// Cancels a post task; unknown identifiers are ignored.
  void Cancel(const std::string& task_id);
  /// One page of a playlist, blocking, under the service context.
  Result<garden::Playlist> Playlist(const types::ExtractReq& req);

  std::string GetCookieKVKey(const std::string& url) const { return extract::GetCookieKVKey(url); }
  std::string GetPostDeadKVKey(const std::string& domain) const { return extract::GetPostDeadKVKey(domain); }
  std::string GetPostLocalExtractErrCountKVKey(const std::string& domain) const {
    return extract::GetPostLocalExtractErrCountKVKey(domain);
  }
  std::string GetPlaylistDeadKVKey(const std::string& domain) const { return extract::GetPlaylistDeadKVKey(domain); }
  std::string GetPlaylistLocalExtractErrCountKVKey(const std::string& domain) const {
    return extract::GetPlaylistLocalExtractErrCountKVKey(domain);
  }
  /// A child of `ctx` carrying `session_id` under "sessionID"; extractions
  /// under it use that session instead of the signed-in user's.
  static Context ContextWithSessionID(const Context& ctx, std::string session_id) {
    return extract::ContextWithSessionID(ctx, std::move(session_id));
  }

  /// Binds "ExtractService.<Method>": Post(urls, scene), Cancel(taskID),
  /// Playlist(req) and the five Get...KVKey methods.
  void Register(shell::Bindings& b);

 private:
  Context Ctx() const;

  task::Manager& manager_;
  extract::Extractor extractor_;
  mutable std::mutex mu_;
  Context ctx_;  // guarded by mu_
};

}  // namespace corvida::services
