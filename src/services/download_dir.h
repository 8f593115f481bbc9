#pragma once
// Whether a folder can take downloads: an absolute path (a leading "~/" is
// the home folder) to an existing folder in which this process can create
// files. Checked when a new download folder is saved.

#include <string>
#include <string_view>

#include "core/error.h"

namespace corvida::services {

enum class DirProblem { kNone, kEmpty, kNotAbsolute, kMissing, kNotFolder, kNotWritable };

/// "", "empty", "notAbsolute", "missing", "notFolder", "notWritable": the page's names.
std::string_view DirProblemName(DirProblem p);

struct DirCheck {
  std::string path;  ///< the input with "~" expanded and surrounding blanks removed
  DirProblem problem = DirProblem::kNone;
};

/// Checks `input`. Writability is tried by creating and removing a file in
/// the folder (permission bits alone do not tell: /proc, read-only mounts).
DirCheck CheckDownloadDir(std::string_view input);

/// Creates `input` (with its parents) when CheckDownloadDir finds it missing;
/// succeeds with the expanded path when the folder is then usable. Fails with
/// DirRefusal for any other problem.
Result<std::string> CreateDownloadDir(std::string_view input);

/// The error that refuses a folder: "downloadDirNotExistError" (missing),
/// "diskPermissionError" (not writable) or "invalidParameterError"; the
/// detail is {"path", "problem"}.
JSError DirRefusal(const DirCheck& check);

}  // namespace corvida::services
