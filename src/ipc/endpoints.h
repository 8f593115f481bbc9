#pragma once
// Where the desktop program's two sockets live: the private runtime folder.

#include <filesystem>
#include <memory>

#include "core/error.h"
#include "platform/socket.h"

namespace corvida::ipc {

inline constexpr const char* kCliSocketName = "corvida_cli_ipc";
inline constexpr const char* kExtensionSocketName = "corvida_extension_ipc";

/// The socket path of `name` in the runtime folder (created private when missing).
Result<std::filesystem::path> SocketPath(const char* name);
/// Listens on the command-line client's socket.
Result<std::unique_ptr<platform::LocalListener>> ListenCli();

}  // namespace corvida::ipc
