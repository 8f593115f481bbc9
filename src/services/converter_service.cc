#include "services/converter_service.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/contextx.h"
#include "core/errs.h"
#include "core/id.h"
#include "core/events.h"
#include "core/logging.h"
#include "core/records/client_codes.h"
#include "core/telemetry.h"
#include "task/async_task.h"
#include "utils/filename.h"

namespace corvida::services {
namespace {

namespace fs = std::filesystem;

JSError InvalidParameter(std::string detail) {
  JSError e = NewJSError(codes::kInvalidParameterError);
  e.Detail = std::move(detail);
  return e;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A plain file name (no folder part) whose extension is "." + 1-10 letters or digits.
bool ValidOutputName(const std::string& name) {
  if (name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return false;
  auto ext = utils::FileExt(name);
  if (ext.size() < 2 || ext.size() > 11 || ext.size() == name.size()) return false;
  for (char c : ext.substr(1)) {
    if (!IsAlnum(c)) return false;
  }
  return true;
}

bool ValidTaskID(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!IsAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool IsCancel(const Error& err) {
  return errs::Is(err, codes::kConvertCancelError) || err.Is(ErrCanceled()) || err.Is(ErrDeadlineExceeded());
}

void Emit(const Context& ctx, const char* event, const std::string& task_id, bool done, std::string error,
          nlohmann::json data) {
  types::JSStreamResp r;
  r.TaskID = task_id;
  r.Done = done;
  r.Error = std::move(error);
  r.Data = std::move(data);
  nlohmann::json j = r;
  EmitEvent(ctx, event, j);
}

}  // namespace

void ConverterService::Inject(Context ctx) {
  std::lock_guard lk(mu_);
  ctx_ = std::move(ctx);
}

Context ConverterService::ServiceContext() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

Result<std::string> ConverterService::Submit(const types::ConverterTask& task) {
  return SubmitWithContext(ServiceContext(), task);
}

Result<std::string> ConverterService::SubmitWithContext(const Context& ctx, const types::ConverterTask& req) {
  logging::Info("Submit", {{"req", nlohmann::json(req)}});
  if (req.InputFilePath.empty()) return Fail(InvalidParameter("inputFilePath"));
  if (req.OutputDir.empty()) return Fail(InvalidParameter("outputDir"));
  if (req.OutputName.empty() || !ValidOutputName(req.OutputName)) return Fail(InvalidParameter("outputName"));
  if (!req.TaskID.empty() && !ValidTaskID(req.TaskID)) return Fail(InvalidParameter("task_id"));
  // FFmpeg reads "name:" prefixes of relative paths as protocols (pipe:,
  // concat:, ...); absolute paths are always plain files.
  types::ConverterTask abs = req;
  std::error_code ec;
  abs.InputFilePath = fs::absolute(req.InputFilePath, ec).string();
  if (ec) return Fail(InvalidParameter("inputFilePath"));
  abs.OutputDir = fs::absolute(req.OutputDir, ec).string();
  if (ec) return Fail(InvalidParameter("outputDir"));
  if (abs.TaskID.empty()) abs.TaskID = id::NewUUID();
  std::string to(utils::FileExt(abs.OutputName).substr(1));
  Emit(ctx, kAddedEvent, abs.TaskID, false, "",
       {{"taskID", abs.TaskID}, {"inputPath", abs.InputFilePath}, {"outputDir", abs.OutputDir},
        {"outputName", abs.OutputName}, {"to", to}});

  // The task holds its own references, so it may outlive the service.
  task::AsyncTask<std::string> t(ctx, [sem = sem_, client = client_, req = abs](const Context& task_ctx, const std::string& id,
                                                                          const task::OnSuccess<std::string>&,
                                                                          const task::OnError&) {
    return Work(task_ctx, id, req, *sem, client);
  });
  t.WithManager(&manager_)
      .WithTaskID(abs.TaskID)
      .OnSuccess([](const std::string&, const std::string&) {})
      .OnError([](const std::string&, const Error&) {})
      .OnFinally([](const Context&, const std::string&) {});
  return t.Start();
}

Status ConverterService::Work(const Context& ctx, const std::string& task_id, const types::ConverterTask& req,
                              task::Semaphore& sem, const media::Client& client) {
  if (auto s = sem.Acquire(ctx); !s) return {};  // cancelled while waiting: the task ends silently
  struct Release {
    task::Semaphore& sem;
    ~Release() { sem.Release(); }
  } release{sem};

  auto result = Convert(ctx, task_id, req, client);

  const bool cancelled = !result && IsCancel(result.error());
  if (!cancelled) {
    std::string in_ext(utils::FileExt(req.InputFilePath));
    std::string source = contextx::GetSource(ctx);
    nlohmann::json props = {{"格式", fmt::format("{} -> {}", in_ext.empty() ? "未知" : in_ext,
                                                  utils::FileExt(req.OutputName))},
                            {"source", source.empty() ? "desktop" : source}};
    if (!result) props["error"] = errs::ErrorChain(result.error());
    telemetry::TrackEvent(result ? "转换成功" : "转换失败", props);
  }

  if (!result) {
    logging::Error("格式转换失败", {{"err", result.error()}});
    if (!cancelled) telemetry::CaptureException(Error::Wrap("格式转换失败", result.error()));
    // The text of the outer "convertError" would hide that the user cancelled.
    Error err = cancelled ? Error(NewJSError(codes::kConvertCancelError).Wrap(result.error())) : result.error();
    Emit(ctx, kProgressEvent, task_id, true, err.Text(), nullptr);
    return Fail(err);
  }
  Emit(ctx, kProgressEvent, task_id, true, "", *result);
  return {};
}

Result<std::string> ConverterService::Convert(const Context& ctx, const std::string& task_id,
                                              const types::ConverterTask& req, const media::Client& client) {
  const fs::path dir = req.OutputDir;
  const std::string tmp = utils::GetNotDuplicateFileName("." + req.OutputName, dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The hidden output never outlives the conversion, whatever its outcome.
  struct RemoveTmp {
    fs::path path;
    ~RemoveTmp() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{dir / tmp};

  auto progress = [ctx, task_id](const task::ProgressState& s) {
    logging::Debug("转换进度", {{"total", s.Total}, {"done", s.Done}, {"speed", s.Speed}});
    types::ConverterProgress p{.Total = s.Total, .Done = s.Done, .Speed = s.Speed, .RemainingTime = s.RemainingTime};
    Emit(ctx, ConverterService::kProgressEvent, task_id, false, "", p);
  };
  if (auto s = client.Convert(ctx, req.InputFilePath, dir.string(), tmp, {media::WithReportCallback(progress)}); !s) {
    logging::Error("转换失败", {{"err", s.error()}});
    return Fail(s.error());
  }

  const std::string final_name = utils::GetNotDuplicateFileName(req.OutputName, dir);
  fs::rename(dir / tmp, dir / final_name, ec);
  utils::ReleaseFileName(dir, final_name);
  if (ec) {
    Error err = Error::Format("rename {} {}: {}", (dir / tmp).string(), (dir / final_name).string(), ec.message());
    logging::Error("目录移动失败", {{"err", err}});
    return Fail(NewJSError(codes::kMoveFileError).Wrap(err));
  }
  return (dir / final_name).string();
}

Result<std::vector<types::FileMediaInfo>> ConverterService::GetMediaInfo(const std::vector<std::string>& paths) {
  if (paths.empty()) return Fail(InvalidParameter("filePaths is empty"));
  auto [group, cancel] = Context::WithCancel(ServiceContext());
  std::mutex mu;
  std::vector<types::FileMediaInfo> out;
  Error first;
  std::vector<std::thread> probes;
  probes.reserve(paths.size());
  for (const auto& path : paths) {
    probes.emplace_back([&, path, group = group, cancel = cancel] {
      if (!utils::FilePathExists(path)) return;
      auto info = client_.GetMediaInfo(group, path);
      std::lock_guard lk(mu);
      if (!info) {
        if (!first) first = info.error();
        cancel.Cancel();
        return;
      }
      std::error_code ec;
      info->Info.IsDir = fs::is_directory(path, ec);
      out.push_back(std::move(info->Info));
    });
  }
  for (auto& t : probes) t.join();
  cancel.Cancel();
  if (first) return Fail(first);
  return out;
}

void ConverterService::Cancel(const std::vector<std::string>& task_ids) { manager_.Cancel(task_ids); }

void ConverterService::Register(shell::Bindings& b) {
  b.Bind("ConverterService.Submit", [this](types::ConverterTask t) { return Submit(t); });
  b.Bind("ConverterService.GetMediaInfo", [this](std::vector<std::string> paths) { return GetMediaInfo(paths); });
  b.Bind("ConverterService.Cancel", [this](std::vector<std::string> ids) { Cancel(ids); });
}

}  // namespace corvida::services
