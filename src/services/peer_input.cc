#include "services/peer_input.h"

#include "core/id.h"
#include "services/download_dir.h"

namespace corvida::services::peer {

Error Invalid(std::string detail) {
  JSError e = NewJSError(codes::kInvalidParameterError);
  e.Detail = std::move(detail);
  return e;
}

Result<std::string> FileExt(std::string ext) {
  if (ext.empty()) return ext;
  if (ext[0] != '.') ext.insert(ext.begin(), '.');
  if (!id::IsValidFileExt(ext)) return Fail(Invalid("invalid file extension"));
  return ext;
}

Status TaskID(const std::string& id) {
  if (!id::IsValidTaskID(id)) return Fail(Invalid("invalid task id"));
  return {};
}

Result<std::string> SaveDir(const std::string& dir) {
  if (dir.empty()) return dir;
  DirCheck check = CheckDownloadDir(dir);
  if (check.problem != DirProblem::kNone) return Fail(DirRefusal(check));
  return check.path;
}

}  // namespace corvida::services::peer
