#include "services/file_service.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/logging.h"
#include "core/records/client_codes.h"
#include "core/telemetry.h"
#include "platform/fs.h"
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

  const std::string path = (fs::path(save_dir) / utils::GetNotDuplicateFileName(file_name, save_dir)).string();
  if (auto s = platform::WriteFileAtomic(path, data, kSavedFileMode); !s) {
    logging::Error("保存文件失败", {{"path", path}, {"err", s.error()}});
    telemetry::CaptureException(Error::Wrap("音视频转录保存文件到磁盘失败", s.error()));
    return Fail(NewJSError(codes::kFileWriteFileError).Wrap(s.error()));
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
  b.Bind("FileService.Cancel", [this](std::string id) { Cancel(id); });
}

}  // namespace corvida::services
