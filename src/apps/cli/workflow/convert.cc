/*
 * Runs one conversion over the connection to the desktop program: it registers a progress handler,
 * sends the start request and blocks until the shared state reports an end. Events and the start
 * reply may come in either order, so both feed that state under its mutex and whichever comes
 * first supplies the task identifier. The state raises two signals: one for the first end of
 * whatever kind, and one for the final event alone, which the cancelling path waits for.
 */
#include "apps/cli/workflow/convert.h"

#include <algorithm>
#include <chrono>

#include "apps/cli/clierr/errors.h"

namespace corvida::cli::workflow {

using namespace std::chrono_literals;

convertState::convertState(std::string input, ConvertOneCallback on_update) : on_update_(std::move(on_update)) {
  task_.InputPath = std::move(input);
}

void convertState::Notify() {
  // The callback runs with mu_ held, so calling back into this object from it would deadlock.
  if (!on_update_) return;
  on_update_(ConvertOneUpdate{task_.TaskID, task_.InputPath, task_.Status, progress_, task_.OutputPath, task_.Error,
                              done_flag_});
}

void convertState::Init(const std::string& task_id, const std::string& input_path) {
  std::lock_guard lock(mu_);
  if (task_.TaskID.empty()) task_.TaskID = task_id;
  if (!TrimSpace(input_path).empty()) task_.InputPath = TrimSpace(input_path);
  // The final event may have come before the start reply; its status then stays.
  if (!done_flag_) task_.Status = "converting";
  Notify();
}

void convertState::OnProgress(const nlohmann::json& payload) {
  auto ev = DecodeStreamEvent(payload);
  if (!ev || ev->TaskID.empty()) return;
  std::lock_guard lock(mu_);
  if (!task_.TaskID.empty() && ev->TaskID != task_.TaskID) return;
  if (task_.TaskID.empty()) task_.TaskID = ev->TaskID;
  // This comes before the done_flag_ test, which returns early after MarkCancelled; otherwise the
  // cancelling caller would wait out its whole timeout.
  if (ev->Done) ended_.Close();
  if (done_flag_) return;
  bool noted = false;
  if (!ev->Data.is_null()) {
    if (ev->Data.is_string()) {
      std::string path = ev->Data.get<std::string>();
      if (!path.empty() && path != task_.OutputPath) {
        task_.OutputPath = path;
        noted = true;
      }
    } else {
      try {
        auto p = ev->Data.get<corvida::types::ConverterProgress>();
        if (p.Total >= 1) {
          // The fraction is cut off: 1 of 3 gives 33. Counts beyond the total give 100, and an
          // unchanged percentage causes no callback.
          int percent = static_cast<int>(std::clamp(static_cast<double>(p.Done) / static_cast<double>(p.Total) * 100, 0.0, 100.0));
          if (percent != progress_) {
            progress_ = percent;
            noted = true;
          }
        }
        if (task_.Status.empty()) task_.Status = "converting";
      } catch (const std::exception&) {
      }
    }
  }
  if (!ev->Error.empty()) {
    task_.Error = ev->Error;
    task_.Status = "failed";
  }
  if (ev->Done) {
    if (task_.Status.empty() || task_.Status == "converting") {
      // An error reported before Init ran has had its "failed" replaced by "converting"; the kept
      // error text still makes the task fail here.
      if (!task_.Error.empty()) {
        task_.Status = "failed";
      } else if (!task_.OutputPath.empty()) {
        task_.Status = "completed";
        progress_ = 100;
      } else {
        task_.Status = "failed";
        task_.Error = clierr::ErrConvertFailed().Text();
      }
    }
    if (task_.Status == "completed" && progress_ < 100) progress_ = 100;
    done_flag_ = true;
    // A waiter may wake now, but Result() needs mu_ and so blocks until the last Notify has
    // returned.
    done_.Close();
  }
  if (noted || !ev->Error.empty() || ev->Done) Notify();
}

void convertState::MarkEnded(const std::string& status, const Error& why) {
  std::lock_guard lock(mu_);
  // The first end wins: a finished conversion keeps its result when a cancel or a lost connection
  // follows.
  if (done_flag_) return;
  task_.Status = status;
  task_.Error = why.Text();
  done_flag_ = true;
  done_.Close();
  Notify();
}

void convertState::Detach() {
  // Taking mu_ waits for a callback in progress, so none runs once this returns.
  std::lock_guard lock(mu_);
  on_update_ = nullptr;
}

types::ConvertTaskResult convertState::Result() const {
  std::lock_guard lock(mu_);
  return task_;
}

std::pair<std::optional<types::ConvertTaskResult>, Error> ConvertOneWithOptions(
    const Context& ctx, const Context& interrupt, const std::string& input_raw, const std::string& target_raw,
    const std::string& output_dir_raw, ConvertOneCallback on_update, const ipcconn::ConnectOptions& conn) {
  std::string input = TrimSpace(input_raw), target = TrimSpace(target_raw), output_dir = TrimSpace(output_dir_raw);
  if (input.empty()) return {std::nullopt, clierr::ErrEmptyFilePaths()};
  if (target.empty()) return {std::nullopt, clierr::ErrParseDataFailed()};

  auto ipc_client = ipcconn::initIPCClient(ctx, 0ms, conn);
  if (!ipc_client) return {std::nullopt, ipc_client.error()};
  ipcconn::CloseOnExit close_client{*ipc_client};
  // Shared with the event handler, which may still run after this returns;
  // the callback belongs to the caller and is let go of before returning.
  auto state = std::make_shared<convertState>(input, std::move(on_update));
  struct DetachOnExit {
    convertState& s;
    ~DetachOnExit() { s.Detach(); }
  } detach{*state};
  // Registered before the start request is sent, so that early events find their handler.
  auto r = ipc_client->client->RegisterHandler(
      "task:converter:progress", [state](const Context&, const ipc::Request& req) -> corvida::Result<std::optional<ipc::Response>> {
        state->OnProgress(req.Payload);
        return std::nullopt;
      });
  if (!r) return {std::nullopt, r.error()};

  nlohmann::json request = {{"input_path", input}, {"target_ext", target}};
  if (!output_dir.empty()) request["output_dir"] = output_dir;
  auto reply = ipc_client->client->SendRequest(interrupt, "start-convert", request);
  if (Error e = CheckReply(reply)) return {std::nullopt, e};
  std::string task_id, input_path;
  try {
    task_id = reply->Payload.at("task_id").get<std::string>();
    input_path = reply->Payload.value("input_path", "");
  } catch (const std::exception&) {
    return {std::nullopt, clierr::ErrParseDataFailed()};
  }
  if (TrimSpace(task_id).empty()) return {std::nullopt, clierr::ErrConvertFailed()};
  state->Init(task_id, input_path);

  switch (state->Done().WaitWork(interrupt, ipc_client->client->Done())) {
    case DoneSignal::End::kClosed:
      // A conversion that failed also ends here with an empty Error; the result's Status and Error
      // fields tell.
      return {state->Result(), Error()};
    case DoneSignal::End::kDisconnected:
      state->MarkEnded("failed", clierr::ErrDesktopAppStopped());
      return {state->Result(), clierr::ErrDesktopAppStopped()};
    case DoneSignal::End::kInterrupted:
      break;
  }
  // Interrupted: the conversion stops in the desktop program too; its final
  // event says when it has (and its unfinished file is gone).
  state->MarkCancelled();
  // `interrupt` has already ended and would fail the request at once, hence a fresh context. Its
  // ten seconds cover the cancel request and the wait for the final event together.
  auto [cancel_ctx, release] = Context::WithTimeout(Context::Background(), 10s);
  if (!CheckReply(ipc_client->client->SendRequest(cancel_ctx, "cancel-convert", {{"task_id", task_id}}))) {
    (void)state->Ended().WaitOr(cancel_ctx);
  }
  release.Cancel();
  return {state->Result(), clierr::ErrCancelledByUser()};
}

}  // namespace corvida::cli::workflow
