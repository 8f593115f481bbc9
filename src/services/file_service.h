#pragma once
// The page's access to files: save bytes it produced, test for a file, read
// one back, and cancel a running task.

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/records/types.h"
#include "shell/bindings.h"
#include "task/manager.h"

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
  /// Cancels the task `id` in the task manager; unknown identifiers are ignored.
  void Cancel(const std::string& id);

  /// Binds "FileService.<Method>". SaveFileFromBytes takes its bytes as a
  /// JSON array of numbers 0..255 or as Base64 text.
  void Register(shell::Bindings& b);

 private:
  task::Manager& manager_;
};

}  // namespace corvida::services
