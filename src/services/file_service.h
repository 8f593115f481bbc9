#pragma once
// The page's access to files: save bytes it produced, test for a file, read
// one back, send one's sound track for transcription, and cancel a running task.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/records/types.h"
#include "core/context.h"
#include "shell/bindings.h"
#include "task/manager.h"
#include "transcribe/upload.h"

namespace corvida::services {

/// Thread-safe: every method may be called from any thread.
class FileService {
 public:
  explicit FileService(task::Manager& manager) : manager_(manager) {}

  /// Writes `data` to a new file in `save_dir` (created with its parents)
  /// named after `file_name` made unique (utils::GetNotDuplicateFileName;
  /// an existing file is never overwritten) and returns the saved path.
  /// Fails with "invalidParameterError" (detail "fileData 不能为空" or
  /// "saveDir 不能为空") or "fileWriteFileError" wrapping the cause; a failed
  /// write is also sent to the crash reporter.
  Result<std::string> SaveFileFromBytes(std::string_view data, const std::string& file_name,
                                        const std::string& save_dir);
  /// SaveFileFromBytes of the standard, padded Base64 text `data_base64`.
  /// Fails with "invalidParameterError" (detail "fileDataBase64 不能为空",
  /// "saveDir 不能为空" or "Base64 数据格式错误" wrapping the decode error).
  Result<std::string> SaveFileFromBase64(const std::string& data_base64, const std::string& file_name,
                                         const std::string& save_dir);
  /// utils::FilePathExists.
  bool FileExists(const std::string& file_path);
  /// The whole file. Fails with "fileReadFileError" wrapping the cause.
  Result<types::ReadFileResp> ReadFile(const std::string& file_path);
  /// What a transcription upload needs from the running program: the
  /// context events go out through, the uploader (API client and upload
  /// sessions), the signed-in user's session ID and the folder work folders
  /// are made in (empty: the program's temporary folder).
  void InjectTranscription(Context ctx, std::shared_ptr<transcribe::Uploader> uploader,
                           std::function<std::string()> session_id, std::filesystem::path temp_dir = {});
  /// Prepares the first audio track of `file_path` in a temporary folder and
  /// uploads it for transcription under the task `task_id` (cancelled
  /// through Cancel), sending "task:transcription:upload:file:progress"
  /// events. Fails with "fileNotFoundError" (detail: the path),
  /// "invalidParameterError" (detail "taskID": the ID is in use), or the
  /// preparation's and the upload's errors.
  Result<transcribe::TranscriptionMediaFileResp> UploadTranscriptionFile(const std::string& task_id,
                                                                         const std::string& file_path);
  static constexpr std::string_view kTranscriptionProgressEvent = "task:transcription:upload:file:progress";

  /// Cancels the task `id` in the task manager; unknown identifiers are ignored.
  void Cancel(const std::string& id);

  /// Binds "FileService.<Method>". SaveFileFromBytes takes its bytes as a
  /// JSON array of numbers 0..255 or as Base64 text.
  void Register(shell::Bindings& b);

 private:
  task::Manager& manager_;
  std::mutex mu_;
  Context ctx_;                                    // guarded by mu_
  std::shared_ptr<transcribe::Uploader> uploader_;  // guarded by mu_
  std::function<std::string()> session_id_;        // guarded by mu_
  std::filesystem::path temp_dir_;                 // guarded by mu_
};

}  // namespace corvida::services
