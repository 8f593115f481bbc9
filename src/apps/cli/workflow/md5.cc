#include "apps/cli/workflow/md5.h"

#include <algorithm>
#include <chrono>

#include "apps/cli/clierr/errors.h"

namespace corvida::cli::workflow {

using namespace std::chrono_literals;

void alterMD5State::CheckAllDone() {
  if (!initialized_) return;
  for (const auto& id : expected_) {
    if (!tasks_.at(id).done) return;
  }
  done_.Close();
}

void alterMD5State::OnStatus(const nlohmann::json& payload) {
  auto ev = DecodeStreamEvent(payload);
  if (!ev || ev->TaskID.empty()) return;
  std::lock_guard lock(mu_);
  auto [it, added] = tasks_.try_emplace(ev->TaskID);
  Task& t = it->second;
  if (added) {
    t.taskID = ev->TaskID;
    t.status = "running";
  }
  if (ev->Data.is_object()) {
    try {
      auto s = ev->Data.get<corvida::types::ChecksumStatus>();
      if (!s.OldMD5.empty()) t.oldMD5 = s.OldMD5;
      if (!s.NewMD5.empty()) t.newMD5 = s.NewMD5;
      if (!s.NewMD5FilePath.empty()) t.newFilePath = s.NewMD5FilePath;
    } catch (const std::exception&) {
    }
  }
  if (!ev->Error.empty()) {
    t.err = ev->Error;
    t.status = "failed";
  }
  if (ev->Done) t.doneSignal = true;
  if (t.doneSignal) {
    if (!t.err.empty()) {
      t.status = "failed";
      t.done = true;
    } else if (!t.newFilePath.empty()) {
      t.status = "completed";
      t.done = true;
    }
  }
  CheckAllDone();
}

void alterMD5State::Init(const std::vector<std::pair<std::string, std::string>>& tasks) {
  std::lock_guard lock(mu_);
  for (const auto& [id, path] : tasks) {
    if (id.empty()) continue;
    auto [it, added] = tasks_.try_emplace(id);
    Task& t = it->second;
    t.taskID = id;
    if (t.status.empty()) t.status = "running";
    t.path = path;
    if (expected_.insert(id).second) order_.push_back(id);
  }
  initialized_ = true;
  CheckAllDone();
}

void alterMD5State::MarkEnded(const std::string& status, const Error& why) {
  std::lock_guard lock(mu_);
  for (const auto& id : expected_) {
    Task& t = tasks_.at(id);
    if (t.done) continue;
    t.status = status;
    t.err = why.Text();
    t.done = true;
  }
}

std::pair<std::vector<types::AlterMD5TaskResult>, bool> alterMD5State::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<types::AlterMD5TaskResult> out;
  bool failed = false;
  for (const auto& id : order_) {
    const Task& t = tasks_.at(id);
    out.push_back({t.taskID, t.path, t.status.empty() ? "running" : t.status, t.oldMD5, t.newMD5, t.newFilePath, t.err});
    failed = failed || t.status == "failed";
  }
  return {out, failed};
}

std::string alterMD5State::PathOf(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? std::string() : it->second.path;
}

std::pair<std::optional<types::AlterMD5Response>, Error> AlterMD5(const Context& ctx, const Context& interrupt,
                                                                  const std::vector<std::string>& paths,
                                                                  const ipcconn::ConnectOptions& conn,
                                                                  AlterMD5Progress on_progress) {
  if (paths.empty()) return {std::nullopt, clierr::ErrEmptyFilePaths()};
  auto ipc_client = ipcconn::initIPCClient(ctx, 0ms, conn);
  if (!ipc_client) return {std::nullopt, ipc_client.error()};
  ipcconn::CloseOnExit close_client{*ipc_client};
  alterMD5State state;
  auto r = ipc_client->client->RegisterHandler(
      "task:alter:md5:status", [&state](const Context&, const ipc::Request& req) -> corvida::Result<std::optional<ipc::Response>> {
        state.OnStatus(req.Payload);
        return std::nullopt;
      });
  if (!r) return {std::nullopt, r.error()};
  if (on_progress) {
    r = ipc_client->client->RegisterHandler(
        "task:alter:md5:progress",
        [&state, &on_progress](const Context&, const ipc::Request& req) -> corvida::Result<std::optional<ipc::Response>> {
          auto ev = DecodeStreamEvent(req.Payload);
          if (!ev || !ev->Data.is_object()) return std::nullopt;
          const std::string path = state.PathOf(ev->TaskID);
          const int64_t total = ev->Data.value("total", int64_t{0}), done = ev->Data.value("done", int64_t{0});
          if (path.empty() || total <= 0) return std::nullopt;
          on_progress(path, static_cast<int>(std::clamp<int64_t>(done * 100 / total, 0, 100)));
          return std::nullopt;
        });
    if (!r) return {std::nullopt, r.error()};
  }

  auto reply = ipc_client->client->SendRequest(interrupt, "alter-md5", {{"paths", paths}});
  if (Error e = CheckReply(reply)) return {std::nullopt, e};
  std::vector<std::pair<std::string, std::string>> tasks;
  try {
    for (const auto& t : reply->Payload.at("tasks")) tasks.emplace_back(t.value("task_id", ""), t.value("path", ""));
  } catch (const std::exception&) {
    return {std::nullopt, clierr::ErrParseDataFailed()};
  }
  if (tasks.empty()) return {std::nullopt, clierr::ErrAlterMD5Failed()};
  state.Init(tasks);

  const auto end = state.Done().WaitWork(interrupt, ipc_client->client->Done());
  if (end == DoneSignal::End::kDisconnected) {
    state.MarkEnded("failed", clierr::ErrDesktopAppStopped());
    return {types::AlterMD5Response{"failed", state.Snapshot().first}, clierr::ErrDesktopAppStopped()};
  }
  if (end == DoneSignal::End::kInterrupted) {
    state.MarkCancelled();
    return {types::AlterMD5Response{"cancelled", state.Snapshot().first}, clierr::ErrCancelledByUser()};
  }
  auto [results, failed] = state.Snapshot();
  if (failed) return {types::AlterMD5Response{"failed", results}, clierr::ErrAlterMD5Failed()};
  return {types::AlterMD5Response{"completed", results}, Error()};
}

Result<std::string> Version(const Context& ctx, const ipcconn::ConnectOptions& conn) {
  auto ipc_client = ipcconn::initIPCClient(ctx, 5s, conn);
  if (!ipc_client) return Fail(ipc_client.error());
  ipcconn::CloseOnExit close_client{*ipc_client};
  auto reply = ipc_client->client->SendRequest(ctx, "get-app-version", nlohmann::json::object());
  if (Error e = CheckReply(reply)) return Fail(e);
  if (!reply->Payload.is_object() || !reply->Payload.value("version", nlohmann::json()).is_string()) {
    return Fail(clierr::ErrParseDataFailed());
  }
  return reply->Payload["version"].get<std::string>();
}

Result<nlohmann::json> Info(const Context& ctx, const std::string& url, const ipcconn::ConnectOptions& conn) {
  auto ipc_client = ipcconn::initIPCClient(ctx, 0ms, conn);
  if (!ipc_client) return Fail(ipc_client.error());
  ipcconn::CloseOnExit close_client{*ipc_client};
  auto reply = ipc_client->client->SendRequest(ctx, "extract-post", {{"link", url}, {"sessionID", ""}, {"cookie", ""}});
  if (Error e = CheckReply(reply)) return Fail(e);
  return reply->Payload;
}

}  // namespace corvida::cli::workflow
