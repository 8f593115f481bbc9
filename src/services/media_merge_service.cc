#include "services/media_merge_service.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/errs.h"
#include "core/id.h"
#include "core/logging.h"
#include "core/records/client_codes.h"
#include "core/telemetry.h"
#include "media/ffmpeg/probe.h"
#include "media/ffmpeg/tools.h"
#include "media/merge/merge.h"
#include "platform/paths.h"
#include "services/stream_event.h"
#include "task/async_task.h"
#include "utils/filename.h"
#include "utils/files.h"

namespace corvida::services {
namespace {

namespace fs = std::filesystem;

JSError InvalidParameter(std::string detail) {
  return std::move(NewJSError(codes::kInvalidParameterError).WithDetail(std::move(detail)));
}

// A plain file name (no folder part, not hidden, not read as an option)
// whose extension is "." + 1-10 letters or digits.
bool ValidOutputName(const std::string& name) {
  if (name.empty() || name.front() == '.' || name.front() == '-') return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return false;
  auto ext = utils::FileExt(name);
  return ext.size() < name.size() && id::IsValidFileExt(ext);
}

bool IsCancel(const Error& err) {
  return errs::Is(err, codes::kConvertCancelError) || err.Is(ErrCanceled()) || err.Is(ErrDeadlineExceeded());
}

}  // namespace

void MediaMergeService::Start(Context ctx) {
  std::lock_guard lk(mu_);
  ctx_ = std::move(ctx);
}

Context MediaMergeService::ServiceContext() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

Result<std::vector<types::VideoMediaInfo>> MediaMergeService::GetMediaStreamInfo(const std::vector<std::string>& paths) {
  const Context ctx = ServiceContext();
  std::vector<types::VideoMediaInfo> out;
  for (const auto& path : paths) {
    if (auto image = utils::IsImageFile(path); image && *image) continue;
    auto probe = media::GetFFProbeRes(ctx, path, media::CurrentToolVersions().FFProbe);
    if (!probe) {
      logging::Error("获取视频文件媒体流信息失败", {{"file", path}, {"err", probe.error()}});
      return Fail(NewJSError(codes::kFileReadFileError).Wrap(probe.error()));
    }
    types::VideoMediaInfo info{.Name = utils::BaseName(path), .FilePath = path, .Children = {}};
    const std::string duration = probe->Format ? probe->Format->Duration : "";
    for (const auto& s : probe->Streams) {
      info.Children.push_back({.ID = s.Index, .CodecType = s.CodecType, .Duration = duration, .CodecName = s.CodecName});
    }
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::string> MediaMergeService::MergeMedia(const types::MediaMergeTask& req) {
  logging::Info("音视频合并参数", {{"req", nlohmann::json(req)}});
  if (!id::IsValidTaskID(req.TaskID)) return Fail(InvalidParameter("taskID"));
  if (req.StreamInput.Input.empty()) return Fail(InvalidParameter("steamInput.input"));
  if (!ValidOutputName(req.StreamInput.Name)) return Fail(InvalidParameter("steamInput.name"));

  // FFmpeg reads "name:" prefixes of relative paths as protocols; absolute paths are plain files.
  types::MediaMergeTask task = req;
  std::error_code ec;
  for (auto& in : task.StreamInput.Input) {
    if (in.FilePath.empty() || !utils::FilePathExists(in.FilePath)) {
      return Fail(NewJSError(codes::kFileNotFoundError).WithDetail(in.FilePath));
    }
    in.FilePath = fs::absolute(in.FilePath, ec).string();
    if (ec) return Fail(NewJSError(codes::kFileNotFoundError).WithDetail(in.FilePath));
  }

  // Every chosen id must be a stream of its file: FFmpeg would otherwise
  // fail late, or pick streams nobody chose.
  const Context ctx = ServiceContext();
  std::vector<media::FFProbeRes> probes;
  size_t chosen = 0;
  for (size_t i = 0; i < task.StreamInput.Input.size(); ++i) {
    const auto& in = task.StreamInput.Input[i];
    auto probe = media::GetFFProbeRes(ctx, in.FilePath, media::CurrentToolVersions().FFProbe);
    if (!probe) return Fail(NewJSError(codes::kFileReadFileError).WithDetail(in.FilePath).Wrap(probe.error()));
    for (int64_t id : in.IDs) {
      if (id < 0 || static_cast<size_t>(id) >= probe->Streams.size()) {
        return Fail(InvalidParameter(fmt::format("steamInput.input[{}].ids", i)));
      }
    }
    chosen += in.IDs.size();
    probes.push_back(std::move(*probe));
  }
  if (chosen == 0) return Fail(InvalidParameter("steamInput.input"));

  const auto prefs = config_.GetPreferences();
  media::MergeRun run;
  run.output_dir = task.OutputDir.empty() ? prefs.General.DownloadDir : task.OutputDir;
  if (run.output_dir.empty()) run.output_dir = platform::DefaultDownloads().string();
  run.output_dir = fs::absolute(run.output_dir, ec).string();
  if (ec) return Fail(InvalidParameter("outputDir"));
  task.OutputDir = run.output_dir;
  run.name_prefix = prefs.General.Language.find("zh") != std::string::npos ? "[合并]" : "[Merged]";
  run.probes = std::move(probes);

  task::AsyncTask<std::string> t(ctx, [sem = sem_, task, run](const Context& task_ctx, const std::string& id,
                                                              const task::OnSuccess<std::string>&,
                                                              const task::OnError&) mutable -> Status {
    if (auto s = sem->Acquire(task_ctx); !s) {
      if (task_ctx.Done()) return {};  // cancelled while waiting: the task ends silently
      return Fail(s.error());
    }
    struct Release {
      task::Semaphore& sem;
      ~Release() { sem.Release(); }
    } release{*sem};

    run.report = [task_ctx, id](const task::ProgressState& s) {
      logging::Info("合并进度", {{"total", s.Total}, {"done", s.Done}, {"speed", s.Speed}});
      EmitStream(task_ctx, kProgressEvent, id, false, "",
                 types::MediaMergeProgress{.Total = s.Total, .Done = s.Done, .Speed = s.Speed,
                                           .RemainingTime = s.RemainingTime});
    };
    auto result = media::Merge(task_ctx, task, run);
    const bool cancelled = !result && IsCancel(result.error());
    if (!cancelled) {
      nlohmann::json props = {{"合并", task.StreamInput}};
      if (!result) props["error"] = errs::ErrorChain(result.error());
      telemetry::TrackEvent(result ? "合并成功" : "合并失败", props);
    }
    if (!result) {
      logging::Error("音视频合并失败", {{"err", result.error()}});
      if (!cancelled) telemetry::CaptureException(Error::Wrap("音视频合并失败", result.error()));
      EmitStream(task_ctx, kProgressEvent, id, true, result.error().Text(), nullptr);
      return Fail(result.error());
    }
    EmitStream(task_ctx, kProgressEvent, id, true, "", *result);
    return {};
  });
  t.WithManager(&manager_)
      .WithTaskID(task.TaskID)
      .OnSuccess([](const std::string&, const std::string&) {})
      .OnError([](const std::string&, const Error&) {})
      .OnFinally([](const Context&, const std::string&) {});
  return t.Start();
}

void MediaMergeService::Cancel(const std::string& task_id) { manager_.Cancel(task_id); }

void MediaMergeService::Register(shell::Bindings& b) {
  b.Bind("MediaMergeService.GetMediaStreamInfo",
         [this](std::vector<std::string> paths) { return GetMediaStreamInfo(paths); });
  b.Bind("MediaMergeService.MergeMedia", [this](types::MediaMergeTask t) { return MergeMedia(t); });
  b.Bind("MediaMergeService.Cancel", [this](std::string id) { Cancel(id); });
}

}  // namespace corvida::services
