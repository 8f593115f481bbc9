#include "services/extract_service.h"

#include "core/telemetry.h"
#include "extract/ytdlp/client.h"
#include "task/async_task.h"

namespace corvida::services {
namespace {

std::shared_ptr<extract::LocalExtractor> OrYtDlp(std::shared_ptr<extract::LocalExtractor> local,
                                                 storage::ConfigStorage& config) {
  if (local) return local;
  return std::make_shared<extract::ytdlp::Client>(extract::ytdlp::DefaultClientConfig(config));
}

}  // namespace

ExtractService::ExtractService(storage::ConfigStorage& config, storage::KVStorage& kv, task::Manager& manager,
                               std::shared_ptr<extract::LocalExtractor> local)
    : manager_(manager), extractor_(config, kv, OrYtDlp(std::move(local), config)) {}

void ExtractService::Inject(const Context& ctx, std::shared_ptr<net::Client> api) {
  {
    std::lock_guard lk(mu_);
    ctx_ = ctx;
  }
  extractor_.SetAPI(std::move(api));
}

Context ExtractService::Ctx() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

std::vector<std::string> ExtractService::Post(const std::vector<std::string>& urls, std::string scene) {
  if (scene == extract::kSceneBulk && urls.size() == 1) scene = extract::kSceneSingle;
  telemetry::TrackEvent(urls.size() < 2 ? "单链接提取" : "多链接提取", {{"source", "desktop"}});
  std::vector<std::string> ids;
  ids.reserve(urls.size());
  const Context parent = Ctx();
  for (const std::string& url : urls) {
    task::AsyncTask<garden::Post> t(parent, [this, url, scene](const Context& ctx, const std::string& id,
                                                               const task::OnSuccess<garden::Post>& ok,
                                                               const task::OnError&) -> Status {
      auto post = extractor_.Post(ctx, url, scene, "");
      if (!post) return Fail(post.error());
      ok(id, *post);
      return {};
    });
    t.WithManager(&manager_).WithEvent(std::string(kPostEvent));
    ids.push_back(t.Start());
  }
  return ids;
}

Result<garden::Post> ExtractService::Post(const Context& ctx, std::string_view url, std::string_view scene,
                                          std::string_view cookie) {
  return extractor_.Post(ctx, url, scene, cookie);
}

void ExtractService::Cancel(const std::string& task_id) { manager_.Cancel(task_id); }

Result<garden::Playlist> ExtractService::Playlist(const types::ExtractReq& req) {
  return extractor_.Playlist(Ctx(), req);
}

void ExtractService::Register(shell::Bindings& b) {
  b.Bind("ExtractService.Post", [this](std::vector<std::string> urls, std::string scene) {
    return Post(urls, std::move(scene));
  });
  b.Bind("ExtractService.Cancel", [this](std::string id) { Cancel(id); });
  b.Bind("ExtractService.Playlist", [this](types::ExtractReq req) { return Playlist(req); });
  b.Bind("ExtractService.GetCookieKVKey", [this](std::string url) { return GetCookieKVKey(url); });
  b.Bind("ExtractService.GetPostDeadKVKey", [this](std::string d) { return GetPostDeadKVKey(d); });
  b.Bind("ExtractService.GetPostLocalExtractErrCountKVKey",
         [this](std::string d) { return GetPostLocalExtractErrCountKVKey(d); });
  b.Bind("ExtractService.GetPlaylistDeadKVKey", [this](std::string d) { return GetPlaylistDeadKVKey(d); });
  b.Bind("ExtractService.GetPlaylistLocalExtractErrCountKVKey",
         [this](std::string d) { return GetPlaylistLocalExtractErrCountKVKey(d); });
}

}  // namespace corvida::services
