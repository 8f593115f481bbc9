#pragma once
// Stand-ins for the external tools the updater installs: a shell script that
// prints its version, and running an installed copy the way the program does.

#include <filesystem>
#include <string>

#include "core/context.h"
#include "platform/subprocess.h"

namespace corvida::testing {

/// A tool that answers "--version" (and anything else) with `version`.
inline std::string VersionScript(const std::string& version) { return "#!/bin/sh\necho " + version + "\n"; }

/// What `exe --version` prints, or "<failed>" when it does not run.
inline std::string RunTool(const std::filesystem::path& exe) {
  auto r = platform::Run(Context::Background(), {.argv = {exe.string(), "--version"}});
  if (!r || !r->status.ok()) return "<failed>";
  return r->out;
}

}  // namespace corvida::testing
