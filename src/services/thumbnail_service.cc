#include "services/thumbnail_service.h"

#include <chrono>

#include "core/contextx.h"
#include "task/async_task.h"

namespace corvida::services {

Result<std::string> ThumbnailService::Get(const std::string& url, const std::map<std::string, std::string>& headers) {
  auto [ctx, cancel] = Context::WithTimeout(ctx_.WithValue(contextx::kProxyKey, task::CurrentProxy()), std::chrono::seconds(15));
  auto t = cache_.Get(ctx, url, headers);
  cancel.Cancel();
  if (!t) return Fail(t.error());
  return net::ThumbnailCache::DataURL(*t);
}

void ThumbnailService::Register(shell::Bindings& b) {
  b.Bind("ThumbnailService.Get",
         [this](std::string url, std::map<std::string, std::string> headers) { return Get(url, headers); });
}

}  // namespace corvida::services
