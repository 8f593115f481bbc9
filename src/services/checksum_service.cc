#include "services/checksum_service.h"

#include <nlohmann/json.hpp>

#include "core/errs.h"
#include "core/logging.h"
#include "core/records/client_codes.h"
#include "core/telemetry.h"
#include "download/segment/diskerror.h"
#include "media/checksum/alter_md5.h"
#include "services/stream_event.h"
#include "utils/filename.h"
#include "utils/files.h"

namespace corvida::services {
namespace {

namespace fs = std::filesystem;

// One job: the copy with its progress and status events. Never fails: the
// outcome travels in the final status event.
Status RunJob(const Context& ctx, const Context& events, const types::AlterMD5Request& req,
              const std::vector<task::ProgressOption>& progress_options) {
  task::ProgressOptions opts;
  for (const auto& o : progress_options) o(opts);
  std::unique_ptr<task::Aggregator> agg;
  auto report = [events, id = req.TaskID](const task::ProgressState& s) {
    EmitStream(events, ChecksumService::kProgressEvent, id, false, "",
         types::ChecksumProgress{.Total = s.Total, .Done = s.Done, .Speed = s.Speed, .RemainingTime = s.RemainingTime});
  };
  media::AlterMD5Hooks hooks;
  hooks.on_total = [&](int64_t total) { agg = std::make_unique<task::Aggregator>(total, report, opts); };
  hooks.on_bytes = [&](int64_t n) {
    if (agg) agg->Report(n);
  };
  hooks.on_old_md5 = [&](const std::string& md5) {
    types::ChecksumStatus status;
    status.OldMD5 = md5;
    EmitStream(events, ChecksumService::kStatusEvent, req.TaskID, false, "", status);
  };
  auto result = media::AlterMD5(ctx, req.Path, hooks);
  if (agg) agg->Stop();  // the last progress event goes out before the final status

  if (result) {
    EmitStream(events, ChecksumService::kStatusEvent, req.TaskID, false, "", *result);
    EmitStream(events, ChecksumService::kStatusEvent, req.TaskID, true, "", nullptr);
    return {};
  }
  if (result.error().Is(ErrCanceled()) || result.error().Is(ErrDeadlineExceeded())) {
    logging::Info("修改文件md5已取消", {{"taskID", req.TaskID}});
    EmitStream(events, ChecksumService::kStatusEvent, req.TaskID, true, "", nullptr);
    return {};
  }
  logging::Error("修改文件md5失败", {{"taskID", req.TaskID}, {"err", result.error()}});
  telemetry::CaptureException(Error::Wrap("修改文件md5失败", result.error()));
  EmitStream(events, ChecksumService::kStatusEvent, req.TaskID, true, result.error().Text(), nullptr);
  return {};
}

}  // namespace

ChecksumService::ChecksumService(std::vector<task::ProgressOption> progress) : progress_(std::move(progress)) {
  queue_.Start();
}

ChecksumService::~ChecksumService() { queue_.Stop(); }

void ChecksumService::Inject(Context ctx) {
  std::lock_guard lk(mu_);
  ctx_ = std::move(ctx);
}

Context ChecksumService::ServiceContext() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

std::vector<std::string> ChecksumService::AlterMD5(const std::vector<types::AlterMD5Request>& requests) {
  return AlterMD5WithContext(ServiceContext(), requests);
}

std::vector<std::string> ChecksumService::AlterMD5WithContext(const Context& ctx,
                                                              const std::vector<types::AlterMD5Request>& requests) {
  std::vector<std::string> ids;
  ids.reserve(requests.size());
  for (const auto& req : requests) {
    ids.push_back(req.TaskID);
    auto job = task::NewJob(req.TaskID, ctx, [ctx, req, opts = progress_](const Context& job_ctx) {
      return RunJob(job_ctx, ctx, req, opts);
    });
    if (auto added = queue_.AddJob(std::move(job)); !added) {
      logging::Warn("批量修改MD5任务入队失败", {{"taskID", req.TaskID}, {"err", added.error()}});
    }
  }
  return ids;
}

void ChecksumService::Cancel(const std::vector<std::string>& task_ids) {
  for (const auto& id : task_ids) queue_.CancelJob(id);
}

Result<std::string> ChecksumService::GetMD5(const std::string& path) {
  auto md5 = utils::MD5FromFile(path);
  if (md5) return md5;
  if (!utils::FilePathExists(path)) {
    return Fail(NewJSError(codes::kFileNotFoundError).WithDetail(path).Wrap(md5.error()));
  }
  if (download::segment::IsDiskFull(md5.error())) return Fail(NewJSError(codes::kDiskFullError).Wrap(md5.error()));
  if (download::segment::IsPermission(md5.error())) {
    return Fail(NewJSError(codes::kDiskPermissionError).Wrap(md5.error()));
  }
  return Fail(NewJSError(codes::kGetMD5Error).Wrap(md5.error()));
}

void ChecksumService::Register(shell::Bindings& b) {
  b.Bind("ChecksumService.AlterMD5", [this](std::vector<types::AlterMD5Request> reqs) { return AlterMD5(reqs); });
  b.Bind("ChecksumService.Cancel", [this](std::vector<std::string> ids) { Cancel(ids); });
  b.Bind("ChecksumService.GetMD5", [this](std::string path) { return GetMD5(path); });
}

}  // namespace corvida::services
