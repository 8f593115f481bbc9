#include "services/file_service.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/contextx.h"
#include "core/events.h"
#include "core/id.h"
#include "core/logging.h"
#include "core/records/client_codes.h"
#include "core/records/enums.h"
#include "core/records/types.h"
#include "core/telemetry.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "task/async_task.h"
#include "transcribe/prepare.h"
#include "utils/filename.h"

namespace corvida::services {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kSavedFileMode = 0644;

JSError InvalidParameter(std::string detail) {
  JSError e = NewJSError(codes::kInvalidParameterError);
  e.Detail = std::move(detail);
  return e;
}

// The bytes of a page argument: a JSON array of numbers 0..255 or Base64 text.
Result<std::string> BytesFromJson(const nlohmann::json& v) {
  if (v.is_null()) return std::string();
  if (v.is_string()) {
    auto decoded = base64::DecodeStd(v.get_ref<const std::string&>());
    if (!decoded) return Fail(InvalidParameter("fileData").Wrap(decoded.error()));
    return *decoded;
  }
  if (!v.is_array()) return Fail(InvalidParameter("fileData"));
  std::string out;
  out.reserve(v.size());
  for (const auto& b : v) {
    if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255) {
      return Fail(InvalidParameter("fileData"));
    }
    out += static_cast<char>(b.get<int64_t>());
  }
  return out;
}

}  // namespace

Result<std::string> FileService::SaveFileFromBytes(std::string_view data, const std::string& file_name,
                                                   const std::string& save_dir) {
  if (data.empty()) return Fail(InvalidParameter("fileData 不能为空"));
  if (save_dir.empty()) return Fail(InvalidParameter("saveDir 不能为空"));

  std::error_code ec;
  fs::create_directories(save_dir, ec);
  if (ec) {
    Error err = Error::New(ec.message());
    logging::Error("创建目录失败", {{"dir", save_dir}, {"err", err}});
    return Fail(NewJSError(codes::kFileWriteFileError).Wrap(err));
  }

  const std::string name = utils::GetNotDuplicateFileName(file_name, save_dir);
  const std::string path = (fs::path(save_dir) / name).string();
  const Status written = platform::WriteFileAtomic(path, data, kSavedFileMode);
  utils::ReleaseFileName(save_dir, name);
  if (!written) {
    logging::Error("保存文件失败", {{"path", path}, {"err", written.error()}});
    telemetry::CaptureException(Error::Wrap("音视频转录保存文件到磁盘失败", written.error()));
    return Fail(NewJSError(codes::kFileWriteFileError).Wrap(written.error()));
  }
  logging::Info("文件保存成功", {{"path", path}, {"size", static_cast<int64_t>(data.size())}});
  return path;
}

Result<std::string> FileService::SaveFileFromBase64(const std::string& data_base64, const std::string& file_name,
                                                    const std::string& save_dir) {
  if (data_base64.empty()) return Fail(InvalidParameter("fileDataBase64 不能为空"));
  if (save_dir.empty()) return Fail(InvalidParameter("saveDir 不能为空"));
  auto data = base64::DecodeStd(data_base64);
  if (!data) {
    logging::Error("Base64 解码失败", {{"err", data.error()}});
    return Fail(InvalidParameter("Base64 数据格式错误").Wrap(data.error()));
  }
  return SaveFileFromBytes(*data, file_name, save_dir);
}

bool FileService::FileExists(const std::string& file_path) { return utils::FilePathExists(file_path); }

Result<types::ReadFileResp> FileService::ReadFile(const std::string& file_path) {
  auto content = platform::ReadFile(file_path);
  if (!content) return Fail(NewJSError(codes::kFileReadFileError).Wrap(content.error()));
  return types::ReadFileResp{types::Bytes(content->begin(), content->end())};
}

void FileService::InjectTranscription(Context ctx, std::shared_ptr<transcribe::Uploader> uploader,
                                      std::function<std::string()> session_id, fs::path temp_dir) {
  std::lock_guard lk(mu_);
  temp_dir_ = std::move(temp_dir);
  ctx_ = std::move(ctx);
  uploader_ = std::move(uploader);
  session_id_ = std::move(session_id);
}

Result<transcribe::TranscriptionMediaFileResp> FileService::UploadTranscriptionFile(const std::string& task_id,
                                                                                    const std::string& file_path) {
  std::error_code ec;
  if (file_path.empty() || !fs::exists(file_path, ec)) {
    return Fail(NewJSError(codes::kFileNotFoundError).WithDetail(file_path));
  }
  Context base;
  std::shared_ptr<transcribe::Uploader> uploader;
  std::function<std::string()> session_id;
  fs::path temp_dir;
  {
    std::lock_guard lk(mu_);
    temp_dir = temp_dir_;
    base = ctx_;
    uploader = uploader_;
    session_id = session_id_;
  }
  if (!uploader) return Fail(NewJSError(codes::kUploadFileError).Wrap(Error::New("transcription is not available")));

  const task::TaskContext t = task::WithContextTaskID(base.WithValue(contextx::kProxyKey, task::CurrentProxy()), task_id);
  if (!manager_.Add(t)) {
    t.Cancel.Cancel();
    return Fail(InvalidParameter("taskID"));
  }
  struct Unregister {
    task::Manager& m;
    const task::TaskContext& t;
    ~Unregister() { m.Release(t); }
  } unregister{manager_, t};
  const Context& ctx = t.Ctx;

  auto progress = [&ctx, &task_id](std::string_view stage, int64_t total, int64_t done, int64_t speed,
                                   int64_t remaining) {
    if (ctx.Done()) return;
    types::JSStreamResp r;
    r.TaskID = task_id;
    r.Data = types::UploadFileProgress{std::string(stage), total, done, speed, remaining};
    nlohmann::json j = r;
    EmitEvent(ctx, kTranscriptionProgressEvent, j);
  };
  progress(enums::kUploadStagePreparing, 0, 0, 0, 0);

  if (temp_dir.empty()) {
    auto tmp = platform::TempDir();
    if (!tmp) return Fail(NewJSError(codes::kDiskPermissionError).Wrap(tmp.error()));
    temp_dir = *tmp;
  }
  const fs::path work = temp_dir / ("corvida-transcription-" + id::MustGenerateID(16));
  if (!fs::create_directory(work, ec) || ec) {
    return Fail(NewJSError(codes::kDiskPermissionError).Wrap(Error::New(ec ? ec.message() : "folder exists")));
  }
  struct RemoveAll {
    fs::path dir;
    ~RemoveAll() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } remove{work};

  auto audio = transcribe::PrepareTranscriptionAudio(
      ctx, file_path, work, [&progress](std::string_view stage) { progress(stage, 0, 0, 0, 0); });
  if (!audio) return Fail(audio.error());
  auto result = uploader->UploadTranscriptionAsset(ctx, *audio, progress,
                                                   {net::WithSessionID(session_id ? session_id() : "")});
  if (!result) {
    logging::Error("音视频转录直传失败", {{"filePath", file_path}, {"err", result.error()}});
    return Fail(result.error());
  }
  if (ctx.Done()) return Fail(NewJSError(codes::kDownloadCanceledError).Wrap(ctx.Err()));
  result->Title = fs::path(file_path).stem().string();
  return result;
}

void FileService::Cancel(const std::string& id) { manager_.Cancel(id); }

void FileService::Register(shell::Bindings& b) {
  b.Bind("FileService.SaveFileFromBytes",
         [this](nlohmann::json file_data, std::string file_name, std::string save_dir) -> Result<std::string> {
           auto bytes = BytesFromJson(file_data);
           if (!bytes) return Fail(bytes.error());
           return SaveFileFromBytes(*bytes, file_name, save_dir);
         });
  b.Bind("FileService.SaveFileFromBase64", [this](std::string data, std::string file_name, std::string save_dir) {
    return SaveFileFromBase64(data, file_name, save_dir);
  });
  b.Bind("FileService.FileExists", [this](std::string file_path) { return FileExists(file_path); });
  b.Bind("FileService.ReadFile", [this](std::string file_path) { return ReadFile(file_path); });
  b.Bind("FileService.UploadTranscriptionFile", [this](std::string task_id, std::string file_path) {
    return UploadTranscriptionFile(task_id, file_path);
  });
  b.Bind("FileService.Cancel", [this](std::string id) { Cancel(id); });
}

}  // namespace corvida::services
