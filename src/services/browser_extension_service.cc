#include "services/browser_extension_service.h"

#include <algorithm>


#include "core/contextx.h"
#include "core/logging.h"
#include "core/project_info.h"
#include "core/telemetry.h"
#include "extract/extractor.h"
#include "services/peer_input.h"

namespace corvida::services {
namespace {

using namespace std::chrono_literals;
using peer::DecodePayload;
using peer::Invalid;
using peer::Reply;

constexpr const char* kDecodeFailed = "反序列化插件消息失败";
constexpr const char* kScene = "browser-extension";

Error NotInitialized(const char* what) { return Error::Format("{} service not initialized", what); }

// A null payload reads as one whose fields are all empty.
template <typename T>
Result<T> DecodeOrEmpty(const nlohmann::json& payload) {
  if (payload.is_null()) return T{};
  return DecodePayload<T>(payload, kDecodeFailed);
}

// The progress keys the extension reads; a missing one is sent as null.
nlohmann::json ProgressForExtension(const nlohmann::json& data) {
  nlohmann::json out = nlohmann::json::object();
  for (const char* key : {"id", "type", "done", "total", "speed", "remainingTime", "status"}) {
    auto it = data.find(key);
    out[key] = it == data.end() ? nlohmann::json(nullptr) : *it;
  }
  return out;
}

}  // namespace

BrowserExtensionDownloadService::BrowserExtensionDownloadService(storage::ConfigStorage& config,
                                                                 task::Manager& manager, EventBus& bus,
                                                                 BrowserExtensionPorts ports)
    : config_(config), manager_(manager), bus_(bus), ports_(std::move(ports)) {}

BrowserExtensionDownloadService::~BrowserExtensionDownloadService() { Stop(); }

void BrowserExtensionDownloadService::Start(const Context& ctx, ListenFunc listen) {
  ctx_ = ctx;
  server_ = ipc::Server::New({ipc::WithLogger([](const std::string& m) { logging::Info(m); }),
                              ipc::WithRequestTimeout(5s)});
  SubscribeForwarders();
  server_->OnClientConnect([this, life = life_](const Context& c) {
    std::shared_lock lock(life->mu);
    if (life->alive) OnClientConnect(c);
  });
  RegisterHandlers();
  if (!listen) listen = [] { return ipc::Server::Listen(); };
  serve_ = std::thread([server = server_, listen = std::move(listen)] {
    auto listener = listen();
    if (!listener) {
      logging::Error("native messaging: IPC 服务启动失败", {{"err", listener.error().Text()}});
      return;
    }
    if (auto s = server->Serve(std::move(*listener)); !s) {
      logging::Error("native messaging: IPC 服务启动失败", {{"err", s.error().Text()}});
    }
  });
  startup_ = std::thread([this] { MergeIdsAndRegister(); });
}

void BrowserExtensionDownloadService::Stop() {
  {
    std::unique_lock lock(life_->mu);
    life_->alive = false;
  }
  subscriptions_.clear();
  if (server_) server_->Shutdown();
  if (serve_.joinable()) serve_.join();
  if (startup_.joinable()) startup_.join();
}

void BrowserExtensionDownloadService::OnClientConnect(const Context& ctx) {
  auto prefs = config_.GetPreferences();
  // The stored version is written during start-up; until then the running
  // program's own version stands in for it.
  const std::string version =
      prefs.App.AppVersion.empty() ? std::string(GetProjectInfo().Info.ProductVersion) : prefs.App.AppVersion;
  server_->Broadcast(ctx, "on-connect", {{"version", version}, {"defaultDownloadDir", prefs.General.DownloadDir}});
}

void BrowserExtensionDownloadService::RegisterHandlers() {
  auto add = [this](const char* event, ipc::HandlerFunc fn) {
    auto guarded = [life = life_, fn = std::move(fn)](const Context& c, const ipc::Request& r) -> HandlerResult {
      std::shared_lock lock(life->mu);
      if (!life->alive) return Fail(Error::New("browser extension service stopped"));
      return fn(c, r);
    };
    if (auto r = server_->RegisterHandler(event, std::move(guarded)); !r) {
      logging::Error("native messaging: 注册事件处理失败", {{"event", event}, {"err", r.error().Text()}});
    }
  };
  add("start-download", [this](const Context&, const ipc::Request& r) { return StartDownloads(r, false); });
  add("batch-start-download", [this](const Context&, const ipc::Request& r) { return StartDownloads(r, true); });
  add("remove-task", [this](const Context&, const ipc::Request& r) { return RemoveTask(r); });
  add("stop-live-stream", [this](const Context&, const ipc::Request& r) { return StopLiveStream(r); });
  add("update-download-dir", [this](const Context&, const ipc::Request& r) { return UpdateDownloadDir(r); });
  add("open-download-folder", [this](const Context& c, const ipc::Request& r) { return OpenDownloadFolder(c, r); });
  add("open-app-url", [this](const Context&, const ipc::Request& r) { return OpenAppURL(r); });
  add("extract-post", [this](const Context& c, const ipc::Request& r) { return ExtractPost(c, r); });
}

void BrowserExtensionDownloadService::WaitPage() {
  if (ports_.wait_page_started && !ports_.wait_page_started(kPageWait)) {
    logging::Info("native messaging: 页面未启动，继续处理插件请求");
  }
}

BrowserExtensionDownloadService::HandlerResult BrowserExtensionDownloadService::StartDownloads(
    const ipc::Request& req, bool batch) {
  std::vector<types::BrowserStartDownload> items;
  if (batch) {
    // Items are read one by one: a null item is a missing one, not a decode error.
    if (!req.Payload.is_null() && !req.Payload.is_array()) {
      auto bad = DecodePayload<std::vector<types::BrowserStartDownload>>(req.Payload, kDecodeFailed);
      return Fail(bad.error());
    }
    if (req.Payload.is_null() || req.Payload.empty()) return Reply(nullptr);
    for (const auto& raw : req.Payload) {
      if (raw.is_null()) return Fail(Invalid("id or fileURLs is empty"));
      auto one = DecodePayload<types::BrowserStartDownload>(raw, kDecodeFailed);
      if (!one) return Fail(one.error());
      items.push_back(std::move(*one));
    }
  } else {
    auto one = DecodeOrEmpty<types::BrowserStartDownload>(req.Payload);
    if (!one) return Fail(one.error());
    items.push_back(std::move(*one));
  }
  // Every item is checked before anything starts.
  for (auto& item : items) {
    if (item.ID.empty() || item.FileURLs.empty()) return Fail(Invalid("id or fileURLs is empty"));
    if (auto s = peer::TaskID(item.ID); !s) return Fail(s.error());
    auto ext = peer::FileExt(item.FileExt);
    if (!ext) return Fail(ext.error());
    item.FileExt = *ext;
    auto dir = peer::SaveDir(item.SaveDir);
    if (!dir) return Fail(dir.error());
    item.SaveDir = *dir;
  }
  if (!ports_.submit_downloads) return Fail(NotInitialized("download"));

  WaitPage();
  std::vector<types::DownloadReq> reqs;
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& item : items) {
    bus_.Emit("task:extension:download:add", item);
    types::DownloadReq r;
    r.TaskID = item.ID;
    r.FileURLs = item.FileURLs;
    r.ResourceURLType = "resource";
    r.OutputType = item.FileType;
    r.FileExt = item.FileExt;
    r.PostText = item.Filename;
    r.Scene = kScene;
    r.SaveDir = item.SaveDir;
    r.LastMotifyTime = item.LastMotifyTime;
    r.AllowDuplicate = item.AllowDuplicate;
    r.PageURL = item.PageURL;
    reqs.push_back(std::move(r));
    ids.push_back(item.ID);
  }
  if (auto s = ports_.submit_downloads(contextx::WithSource(ctx_, kScene), std::move(reqs)); !s) {
    return Fail(s.error());
  }
  if (batch) return Reply({{"ids", ids}});
  return Reply({{"id", ids[0]}});
}

BrowserExtensionDownloadService::HandlerResult BrowserExtensionDownloadService::RemoveTask(const ipc::Request& req) {
  auto ref = DecodeOrEmpty<types::BrowserRemoveTask>(req.Payload);
  if (!ref) return Fail(ref.error());
  if (ref->ID.empty()) return Fail(Invalid("id is empty"));
  manager_.Cancel(ref->ID);
  return Reply({{"id", ref->ID}});
}

BrowserExtensionDownloadService::HandlerResult BrowserExtensionDownloadService::StopLiveStream(
    const ipc::Request& req) {
  auto ref = DecodeOrEmpty<types::BrowserStopLiveStream>(req.Payload);
  if (!ref) return Fail(ref.error());
  if (ref->ID.empty()) return Fail(Invalid("id is empty"));
  if (!ports_.stop_live) return Fail(NotInitialized("download"));
  ports_.stop_live(ref->ID);
  return Reply({{"id", ref->ID}});
}

BrowserExtensionDownloadService::HandlerResult BrowserExtensionDownloadService::UpdateDownloadDir(
    const ipc::Request& req) {
  auto p = DecodeOrEmpty<types::BrowserUpdateDownloadDir>(req.Payload);
  if (!p) return Fail(p.error());
  if (p->DownloadDir.empty()) return Fail(Invalid("download directory is empty"));
  if (!ports_.pick_directory) return Fail(NotInitialized("dialog"));
  if (ports_.raise_window) ports_.raise_window(false);
  bool expected = false;
  if (!picking_.compare_exchange_strong(expected, true)) return Reply({{"downloadDir", nullptr}});
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag = false; }
  } clear{picking_};
  auto dir = ports_.pick_directory(p->Title, p->DownloadDir);
  if (!dir) {
    Error err = Error::Wrap("插件更新下载目录失败", dir.error());
    telemetry::CaptureException(err);
    return Fail(err);
  }
  if (dir->empty()) return Reply({{"downloadDir", nullptr}});
  return Reply({{"downloadDir", *dir}});
}

BrowserExtensionDownloadService::HandlerResult BrowserExtensionDownloadService::OpenDownloadFolder(
    const Context& ctx, const ipc::Request& req) {
  auto p = DecodeOrEmpty<types::BrowserOpenDownloadFolder>(req.Payload);
  if (!p) return Fail(p.error());
  if (p->Directory.empty()) return Fail(Invalid("open directory is empty"));
  if (!ports_.open_folder) return Fail(NotInitialized("file"));
  if (ports_.raise_window) ports_.raise_window(true);
  if (auto s = ports_.open_folder(ctx, p->Directory); !s) {
    Error err = Error::Wrap("插件打开下载目录失败", s.error());
    telemetry::CaptureException(err);
    return Fail(s.error());
  }
  return Reply(nlohmann::json::object());
}

BrowserExtensionDownloadService::HandlerResult BrowserExtensionDownloadService::OpenAppURL(const ipc::Request& req) {
  auto p = DecodeOrEmpty<types::BrowserOpenAppURL>(req.Payload);
  if (!p) return Fail(p.error());
  if (!ports_.open_app_url) return Fail(NotInitialized("app"));
  WaitPage();
  ports_.open_app_url(p->URL);
  return Reply(nlohmann::json::object());
}

BrowserExtensionDownloadService::HandlerResult BrowserExtensionDownloadService::ExtractPost(
    const Context& ctx, const ipc::Request& req) {
  auto p = DecodeOrEmpty<types::BrowserPost>(req.Payload);
  if (!p) return Fail(p.error());
  if (!ports_.extract_post) return Fail(NotInitialized("extract"));
  telemetry::TrackEvent("单链接提取", {{"source", kScene}});
  // The request's context: an extension that hangs up cancels its extraction.
  auto post = ports_.extract_post(extract::ContextWithSessionID(ctx, p->SessionID), p->Link, p->Cookie);
  if (!post) {
    logging::Warn("插件提取失败", {{"err", post.error().Text()}, {"url", p->Link}});
    return Fail(post.error());
  }
  return Reply(nlohmann::json(*post));
}

void BrowserExtensionDownloadService::SubscribeForwarders() {
  auto on = [this](const char* name, std::function<void(const nlohmann::json&)> fn) {
    subscriptions_.push_back(
        bus_.Subscribe(name, [life = life_, fn = std::move(fn)](std::string_view, const nlohmann::json& d) {
          std::shared_lock lock(life->mu);
          if (life->alive && d.is_object()) fn(d);
        }));
  };
  on("task:download:browser:extension:status",
     [this](const nlohmann::json& d) { server_->Broadcast(ctx_, "on-task-status", d); });
  on("task:download:browser:extension:progress",
     [this](const nlohmann::json& d) { server_->Broadcast(ctx_, "on-progress", ProgressForExtension(d)); });
  on("task:download:live", [this](const nlohmann::json& d) {
    types::JSStreamResp r;
    try {
      r = d.get<types::JSStreamResp>();
    } catch (const std::exception&) {
      return;
    }
    server_->Broadcast(ctx_, "on-download-live", {{"id", r.TaskID}});
  });
  on("task:extract:post", [this](const nlohmann::json& d) {
    types::JSStreamResp r;
    try {
      r = d.get<types::JSStreamResp>();
    } catch (const std::exception&) {
      return;
    }
    server_->Broadcast(ctx_, "on-extract-post", {{"id", r.TaskID}, {"data", r.Data}, {"error", r.Error}});
  });
}

void BrowserExtensionDownloadService::MergeIdsAndRegister() {
  std::optional<net::ChromeExtensionsResp> info;
  if (ports_.extension_info) info = ports_.extension_info();
  if (!info || (!info->Chrome && !info->Edge)) return;

  const auto current = config_.GetPreferences().App.BrowserExtensionIds;
  std::vector<std::string> merged;
  auto add = [&merged](const std::string& id) {
    if (id.empty() || std::find(merged.begin(), merged.end(), id) != merged.end()) return;
    merged.push_back(id);
  };
  for (const auto& id : current) add(id);
  if (info->Edge) add(info->Edge->ID);
  if (info->Chrome) add(info->Chrome->ID);
  if (info->Edge) for (const auto& id : info->Edge->HistoryIDs) add(id);
  if (info->Chrome) for (const auto& id : info->Chrome->HistoryIDs) add(id);
  if (merged.size() > current.size()) {
    if (auto s = config_.UpdatePreferences(ctx_, {{"app.browserExtensionIds", merged}}); !s) {
      logging::Error("合并浏览器插件ID失败", {{"error", s.error().Text()}});
    } else {
      logging::Info("成功合并预设浏览器插件ID", {{"count", merged.size()}});
    }
  }
  if (ports_.register_host) ports_.register_host();
}

}  // namespace corvida::services
