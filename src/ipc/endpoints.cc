#include "ipc/endpoints.h"

#include "platform/paths.h"

namespace corvida::ipc {

Result<std::filesystem::path> SocketPath(const char* name) {
  auto dir = platform::RuntimeDir();
  if (!dir) return Fail(dir.error());
  return *dir / name;
}

Result<std::unique_ptr<platform::LocalListener>> ListenCli() {
  auto path = SocketPath(kCliSocketName);
  if (!path) return Fail(path.error());
  return platform::LocalListener::Listen(*path);
}

}  // namespace corvida::ipc
