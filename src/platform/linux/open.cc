#include "platform/open.h"

#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "core/context.h"
#include "core/logging.h"
#include "platform/subprocess.h"

namespace corvida::platform {
namespace {

// file:// URI of an absolute path, percent-encoding everything but unreserved characters and '/'.
std::string FileURI(const std::filesystem::path& p) {
  std::string out = "file://";
  for (unsigned char c : std::filesystem::absolute(p).string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

Status OpenPath(const std::string& path_or_url) {
  if (!LookPath("xdg-open")) return Failf("exec: \"xdg-open\": executable file not found in $PATH");
  return StartDetached({"xdg-open", path_or_url});
}

Status RevealFile(const std::filesystem::path& file) {
  if (LookPath("gdbus")) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    ProcessOptions o;
    // The URI is a single argument: no shell ever sees it.
    o.argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
              "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
              fmt::format("['{}']", FileURI(file)), ""};
    auto r = Run(ctx, o);
    if (r && r->status.ok()) return {};
    logging::Debug("file manager did not answer ShowItems", {{"err", r ? r->err : r.error().Text()}});
  }
  return OpenPath(file.parent_path().string());
}

}  // namespace corvida::platform
