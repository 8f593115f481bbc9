/*
 * Checks that a path exists, then asks the platform to show it, turning each failure into a
 * JSError. The status is read once, from the path as given, and its type later chooses between
 * opening and revealing; the platform receives the cleaned path.
 */
#include "utils/open_location.h"

#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/records/client_codes.h"
#include "platform/open.h"
#include "utils/filename.h"

namespace corvida::utils {
namespace fs = std::filesystem;

Status OpenFileLocation(const Context& /*ctx*/, std::string_view path) {
  if (path.empty()) {
    JSError e = NewJSError(codes::kInvalidParameterError);
    e.Detail = "path";
    return Fail(e);
  }

  std::error_code ec;
  const fs::file_status st = fs::status(fs::path(path), ec);
  // Tested before ec, which may also be set for a missing entry; the other order could report
  // openFileLocationError instead.
  if (st.type() == fs::file_type::not_found) {
    logging::Warn("文件不存在", {{"path", std::string(path)}});
    JSError e = NewJSError(codes::kFileNotFoundError);
    e.Detail = std::string(path);
    return Fail(e);
  }
  if (ec) {
    const Error err = Error::Format("stat {}: {}", path, ec.message());
    logging::Error("读取文件信息失败", {{"path", std::string(path)}, {"err", err}});
    return Fail(NewJSError(codes::kOpenFileLocationError).Wrap(err));
  }

  const std::string clean = CleanPath(path);
  // The status followed links, so a link to a folder is opened like a folder.
  Status opened = fs::is_directory(st) ? platform::OpenPath(clean) : platform::RevealFile(fs::path(clean));
  if (!opened) {
    logging::Error("打开文件所在位置失败", {{"path", clean}, {"err", opened.error()}});
    return Fail(NewJSError(codes::kOpenFileLocationError).Wrap(opened.error()));
  }
  logging::Info("成功打开文件所在位置", {{"path", clean}});
  return {};
}

}  // namespace corvida::utils
