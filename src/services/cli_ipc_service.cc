#include "services/cli_ipc_service.h"

#include <chrono>

#include <fmt/format.h>

#include "core/contextx.h"
#include "core/hash.h"
#include "core/id.h"
#include "core/jsonx.h"
#include "core/logging.h"
#include "core/stringx.h"
#include "core/records/client_codes.h"
#include "core/telemetry.h"
#include "ipc/endpoints.h"
#include "services/peer_input.h"

namespace corvida::services {
namespace {

using namespace std::chrono_literals;
using peer::DecodePayload;
using peer::HandlerResult;
using peer::Invalid;
using peer::Reply;

constexpr auto kExtractCacheTTL = 900s;

Error NotInitialized(const char* what) { return Error::Format("{} service not initialized", what); }

}  // namespace

void CliIPCService::ActiveTasks::Add(const std::string& id, const std::string& client) {
  std::lock_guard lock(mu);
  owners[id] = client;
}
void CliIPCService::ActiveTasks::Remove(const std::string& id) {
  std::lock_guard lock(mu);
  owners.erase(id);
}
bool CliIPCService::ActiveTasks::Has(const std::string& id) const {
  std::lock_guard lock(mu);
  return owners.contains(id);
}
std::optional<std::string> CliIPCService::ActiveTasks::Owner(const std::string& id) const {
  std::lock_guard lock(mu);
  auto it = owners.find(id);
  if (it == owners.end()) return std::nullopt;
  return it->second;
}

CliIPCService::CliIPCService(storage::ConfigStorage& config, storage::KVStorage& kv, task::Manager& manager,
                             EventBus& bus, CliIPCPorts ports)
    : config_(config), kv_(kv), manager_(manager), bus_(bus), ports_(std::move(ports)) {}

CliIPCService::~CliIPCService() { Stop(); }

bool CliIPCService::IsActive(const std::string& id) const { return active_->Has(id); }

Context CliIPCService::TaskContext() const {
  return contextx::WithSource(contextx::WithLanguage(ctx_, "en"), "cli");
}

void CliIPCService::Start(const Context& ctx, ListenFunc listen) {
  ctx_ = ctx;
  server_ = ipc::Server::New({ipc::WithLogger([](const std::string& m) { logging::Info(m); }),
                              ipc::WithRequestTimeout(5s)});
  RegisterHandlers();
  SubscribeForwarders();
  if (!listen) listen = ipc::ListenCli;
  serve_ = std::thread([server = server_, listen = std::move(listen)] {
    auto listener = listen();
    if (!listener) {
      logging::Error("cli ipc: 监听失败", {{"err", listener.error().Text()}});
      return;
    }
    if (auto s = server->Serve(std::move(*listener)); !s) logging::Error("cli ipc: 服务退出", {{"err", s.error().Text()}});
  });
}

void CliIPCService::Stop() {
  subscriptions_.clear();
  if (server_) server_->Shutdown();
  if (serve_.joinable()) serve_.join();
}

void CliIPCService::RegisterHandlers() {
  auto add = [this](const char* event, ipc::HandlerFunc fn) {
    if (auto r = server_->RegisterHandler(event, std::move(fn)); !r) {
      logging::Error("cli ipc: 注册事件处理失败", {{"error", r.error().Text()}});
    }
  };
  add("get-app-version", [this](const Context&, const ipc::Request&) { return GetAppVersion(); });
  add("extract-post", [this](const Context& c, const ipc::Request& r) { return ExtractPost(c, r); });
  add("start-download", [this](const Context& c, const ipc::Request& r) { return StartDownloads(c, r, false); });
  add("batch-start-download", [this](const Context& c, const ipc::Request& r) { return StartDownloads(c, r, true); });
  add("start-convert", [this](const Context& c, const ipc::Request& r) { return StartConvert(c, r); });
  add("cancel-convert", [this](const Context&, const ipc::Request& r) { return CancelConvert(r); });
  add("remove-task", [this](const Context&, const ipc::Request& r) { return RemoveTask(r); });
  add("stop-live-stream", [this](const Context&, const ipc::Request& r) { return StopLiveStream(r); });
  add("alter-md5", [this](const Context& c, const ipc::Request& r) { return AlterMD5(c, r); });
}

HandlerResult CliIPCService::GetAppVersion() {
  return Reply({{"version", config_.GetPreferences().App.AppVersion}});
}

HandlerResult CliIPCService::ExtractPost(const Context& ctx, const ipc::Request& req) {
  auto post_req = DecodePayload<types::BrowserPost>(req.Payload, "反序列化CLI消息失败");
  if (!post_req) return Fail(post_req.error());
  if (post_req->Link.empty()) return Fail(Invalid("link is empty"));
  if (!ports_.extract_post) return Fail(NotInitialized("extract"));
  const std::string& link = post_req->Link;
  const std::string key = hash::MD5Hex(link);
  if (auto cached = kv_.Get(key)) {
    try {
      return Reply(jsonx::ParseOutside(*cached).get<garden::Post>());
    } catch (const std::exception& e) {
      logging::Warn("CLI 提取缓存反序列化失败", {{"err", e.what()}, {"url", link}});
    }
  }
  telemetry::TrackEvent("单链接提取", {{"source", "cli"}});
  // The request's context: a client that hangs up cancels its extraction.
  auto post = ports_.extract_post(contextx::WithLanguage(ctx, "en"), link);
  if (!post) {
    logging::Warn("CLI 提取失败", {{"err", post.error().Text()}, {"url", link}});
    return Fail(post.error());
  }
  nlohmann::json out = *post;
  if (auto s = kv_.Set(key, out.dump(), kExtractCacheTTL); !s) {
    logging::Warn("CLI 提取缓存写入失败", {{"err", s.error().Text()}, {"url", link}});
  }
  return Reply(std::move(out));
}

HandlerResult CliIPCService::StartDownloads(const Context& ctx, const ipc::Request& req, bool batch) {
  std::vector<types::BrowserStartDownload> items;
  if (batch) {
    auto list = DecodePayload<std::vector<types::BrowserStartDownload>>(req.Payload, "反序列化CLI批量下载消息失败");
    if (!list) return Fail(list.error());
    if (list->empty()) return Reply(nullptr);
    items = std::move(*list);
  } else {
    auto one = DecodePayload<types::BrowserStartDownload>(req.Payload, "反序列化CLI下载消息失败");
    if (!one) return Fail(one.error());
    items.push_back(std::move(*one));
  }
  std::vector<types::DownloadReq> reqs;
  nlohmann::json ids = nlohmann::json::array();
  for (auto& item : items) {
    if (item.ID.empty() || item.FileURLs.empty()) return Fail(Invalid("id or fileURLs is empty"));
    if (auto s = peer::TaskID(item.ID); !s) return Fail(s.error());
    auto ext = peer::FileExt(item.FileExt);
    if (!ext) return Fail(ext.error());
    types::DownloadReq r;
    r.TaskID = item.ID;
    r.FileURLs = std::move(item.FileURLs);
    r.ResourceURLType = "resource";
    r.OutputType = item.FileType;
    r.OutputTypeCopywriting = item.OutputTypeCopywriting;
    r.FileExt = *ext;
    r.PostText = item.Filename;
    r.Scene = "cli";
    r.SaveDir = item.SaveDir;
    r.LastMotifyTime = item.LastMotifyTime;
    r.AllowDuplicate = item.AllowDuplicate;
    r.PageURL = std::move(item.PageURL);
    reqs.push_back(std::move(r));
    ids.push_back(item.ID);
  }
  if (!ports_.submit_downloads) return Fail(NotInitialized("download"));
  const std::string client = ipc::ClientIDFrom(ctx);
  for (const auto& r : reqs) active_->Add(r.TaskID, client);
  if (auto s = ports_.submit_downloads(TaskContext(), std::move(reqs)); !s) {
    for (const auto& id : ids) active_->Remove(id.get<std::string>());
    return Fail(s.error());
  }
  if (batch) return Reply({{"ids", ids}});
  return Reply({{"id", ids[0]}});
}

HandlerResult CliIPCService::StartConvert(const Context& ctx, const ipc::Request& req) {
  if (req.Payload.is_null()) return Fail(Invalid("payload is empty"));
  struct Payload {
    std::string input, ext, out_dir;
  };
  Payload p;
  try {
    if (!req.Payload.is_object()) throw nlohmann::json::type_error::create(302, "payload must be an object", nullptr);
    p.input = req.Payload.value("input_path", "");
    p.ext = req.Payload.value("target_ext", "");
    p.out_dir = req.Payload.value("output_dir", "");
  } catch (const std::exception& e) {
    Error err = Error::New(e.what());
    logging::Warn("反序列化CLI转换消息失败", {{"err", err.Text()}, {"payload", req.Payload.dump()}});
    return Fail(NewJSError(codes::kJsonParseError).Wrap(err));
  }
  p.input = stringx::TrimSpace(p.input);
  p.ext = stringx::TrimSpace(p.ext);
  p.out_dir = stringx::TrimSpace(p.out_dir);
  if (p.input.empty() || p.ext.empty()) return Fail(Invalid("input_path or target_ext is empty"));
  auto ext = peer::FileExt(p.ext);
  if (!ext) return Fail(ext.error());

  // The base name is what follows the last separator; its extension starts at
  // the last dot within it. Both separators count: the paths may come from
  // either kind of system.
  size_t sep = p.input.find_last_of("/\\");
  std::string dir = sep == std::string::npos ? "." : p.input.substr(0, sep == 0 ? 1 : sep);
  std::string base = sep == std::string::npos ? p.input : p.input.substr(sep + 1);
  if (size_t dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  if (base.empty()) base = "output";

  types::ConverterTask task;
  task.TaskID = id::NewUUID();
  task.InputFilePath = p.input;
  task.OutputDir = p.out_dir.empty() ? dir : p.out_dir;
  task.OutputName = base + *ext;
  if (!ports_.submit_convert) return Fail(NotInitialized("converter"));
  active_->Add(task.TaskID, ipc::ClientIDFrom(ctx));
  std::string task_id = task.TaskID;
  if (auto s = ports_.submit_convert(TaskContext(), std::move(task)); !s) {
    active_->Remove(task_id);
    return Fail(s.error());
  }
  return Reply({{"task_id", task_id}, {"input_path", p.input}});
}

HandlerResult CliIPCService::CancelConvert(const ipc::Request& req) {
  std::string id;
  if (req.Payload.is_object()) {
    if (auto it = req.Payload.find("task_id"); it != req.Payload.end() && it->is_string()) id = it->get<std::string>();
  }
  if (id.empty()) return Fail(Invalid("task_id is empty"));
  if (!ports_.cancel_convert) return Fail(NotInitialized("converter"));
  // The task stays active: its final event still goes to the client.
  ports_.cancel_convert(id);
  return Reply({{"task_id", id}});
}

HandlerResult CliIPCService::RemoveTask(const ipc::Request& req) {
  auto ref = DecodePayload<types::BrowserRemoveTask>(req.Payload, "反序列化CLI取消任务消息失败");
  if (!ref) return Fail(ref.error());
  if (ref->ID.empty()) return Fail(Invalid("id is empty"));
  if (ports_.discard_download) ports_.discard_download(ref->ID);
  manager_.Cancel(ref->ID);
  active_->Remove(ref->ID);
  return Reply({{"id", ref->ID}});
}

HandlerResult CliIPCService::StopLiveStream(const ipc::Request& req) {
  auto ref = DecodePayload<types::BrowserStopLiveStream>(req.Payload, "反序列化CLI停止直播消息失败");
  if (!ref) return Fail(ref.error());
  if (ref->ID.empty()) return Fail(Invalid("id is empty"));
  if (!ports_.stop_live) return Fail(NotInitialized("download"));
  ports_.stop_live(ref->ID);
  return Reply({{"id", ref->ID}});
}

HandlerResult CliIPCService::AlterMD5(const Context& ctx, const ipc::Request& req) {
  std::vector<std::string> paths;
  try {
    if (!req.Payload.is_null()) {
      if (!req.Payload.is_object()) throw nlohmann::json::type_error::create(302, "payload must be an object", nullptr);
      if (auto it = req.Payload.find("paths"); it != req.Payload.end() && !it->is_null()) {
        paths = it->get<std::vector<std::string>>();
      }
    }
  } catch (const std::exception& e) {
    Error err = Error::New(e.what());
    logging::Warn("反序列化CLI批量修改MD5消息失败", {{"err", err.Text()}, {"payload", req.Payload.dump()}});
    return Fail(NewJSError(codes::kJsonParseError).Wrap(err));
  }
  std::vector<types::AlterMD5Request> reqs;
  nlohmann::json mappings = nlohmann::json::array();
  for (const auto& raw : paths) {
    std::string path = stringx::TrimSpace(raw);
    if (path.empty()) continue;
    types::AlterMD5Request r{path, id::NewUUID()};
    mappings.push_back({{"task_id", r.TaskID}, {"path", path}});
    reqs.push_back(std::move(r));
  }
  if (reqs.empty()) return Fail(Invalid("paths is empty"));
  if (!ports_.alter_md5) return Fail(NotInitialized("checksum"));
  const std::string client = ipc::ClientIDFrom(ctx);
  for (const auto& r : reqs) active_->Add(r.TaskID, client);
  if (auto s = ports_.alter_md5(TaskContext(), std::move(reqs)); !s) return Fail(s.error());
  return Reply({{"tasks", mappings}});
}

void CliIPCService::SubscribeForwarders() {
  for (const char* name : {"task:download:status", "task:download:progress", "task:download:outputFile",
                           "task:download:live", "task:alter:md5:status", "task:alter:md5:progress",
                           "task:converter:progress"}) {
    subscriptions_.push_back(bus_.Subscribe(name, [this](std::string_view n, const nlohmann::json& d) { Forward(n, d); }));
  }
}

void CliIPCService::Forward(std::string_view name, const nlohmann::json& data) {
  types::JSStreamResp resp;
  try {
    if (!data.is_object()) return;
    resp = data.get<types::JSStreamResp>();
  } catch (const std::exception&) {
    return;
  }
  const std::string& id = resp.TaskID;
  // Only the connection that started the task hears of it.
  auto owner = active_->Owner(id);
  if (name == "task:download:status") {
    if (resp.Scene != "cli") return;
    if (resp.Data.is_object() && resp.Data.value("status", "") == "failed") active_->Remove(id);
  }
  if (!owner) return;
  if (auto s = server_->SendTo(*owner, std::string(name), data); !s) {
    logging::Debug("cli ipc: task event not delivered", {{"task", id}, {"err", s.error().Text()}});
  }
  if (name == "task:download:outputFile" || (name == "task:converter:progress" && resp.Done)) {
    active_->Remove(id);
  } else if (name == "task:alter:md5:status" && resp.Done) {
    std::thread([active = active_, id, ctx = ctx_] {
      ctx.SleepFor(2s);
      active->Remove(id);
    }).detach();
  }
}

}  // namespace corvida::services
