#include "services/download_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/id.h"
#include "core/records/client_codes.h"
#include "platform/paths.h"

namespace corvida::services {
namespace {

namespace fs = std::filesystem;

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// "~" and "~/…" name the home folder; "~user" is left alone (and then not absolute).
std::string ExpandHome(std::string path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  const std::string home = platform::HomeDir().string();
  if (home.empty()) return path;
  return home + path.substr(1);
}

bool CanCreateFileIn(const fs::path& dir) {
  const fs::path probe = dir / (".corvida-write-test-" + id::NewUUID());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

}  // namespace

std::string_view DirProblemName(DirProblem p) {
  switch (p) {
    case DirProblem::kNone: return "";
    case DirProblem::kEmpty: return "empty";
    case DirProblem::kNotAbsolute: return "notAbsolute";
    case DirProblem::kMissing: return "missing";
    case DirProblem::kNotFolder: return "notFolder";
    case DirProblem::kNotWritable: return "notWritable";
  }
  return "";
}

DirCheck CheckDownloadDir(std::string_view input) {
  DirCheck c{ExpandHome(Trim(input))};
  if (c.path.empty()) {
    c.problem = DirProblem::kEmpty;
  } else if (!fs::path(c.path).is_absolute()) {
    c.problem = DirProblem::kNotAbsolute;
  } else {
    std::error_code ec;
    const auto st = fs::status(c.path, ec);
    if (!fs::exists(st)) {
      c.problem = ec && ec != std::errc::no_such_file_or_directory ? DirProblem::kNotWritable : DirProblem::kMissing;
    } else if (!fs::is_directory(st)) {
      c.problem = DirProblem::kNotFolder;
    } else if (!CanCreateFileIn(c.path)) {
      c.problem = DirProblem::kNotWritable;
    }
  }
  return c;
}

Result<std::string> CreateDownloadDir(std::string_view input) {
  DirCheck c = CheckDownloadDir(input);
  if (c.problem == DirProblem::kMissing) {
    std::error_code ec;
    fs::create_directories(c.path, ec);
    if (ec) {
      // A parent that is a file, or one we may not write in.
      DirCheck refused{c.path, ec == std::errc::not_a_directory ? DirProblem::kNotFolder : DirProblem::kNotWritable};
      return Fail(DirRefusal(refused).Wrap(Error::New(ec.message())));
    }
    c = CheckDownloadDir(c.path);
  }
  if (c.problem != DirProblem::kNone) return Fail(DirRefusal(c));
  return c.path;
}

JSError DirRefusal(const DirCheck& check) {
  std::string_view code = codes::kInvalidParameterError;
  if (check.problem == DirProblem::kMissing) code = codes::kDownloadDirNotExistError;
  if (check.problem == DirProblem::kNotWritable) code = codes::kDiskPermissionError;
  JSError e = NewJSError(code);
  e.Detail = {{"path", check.path}, {"problem", std::string(DirProblemName(check.problem))}};
  return e;
}

}  // namespace corvida::services
