#pragma once
// Reports of fatal faults (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL), written
// from the signal handler with async-signal-safe calls only.

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace corvida::platform {

/// Installs the handlers. On a fault the handler writes a minimal report to
/// `crash_file` (through "<crash_file>.tmp" and a rename, so a reader never
/// sees half a report):
///   "signal <number> <name>\n" "time <unix seconds>\n" "stack:\n" + one frame a line
/// then hands the signal on to the action that was in place before (the
/// default one, or a sanitizer's), so the program ends as it would have
/// without the handler. The handler runs on an
/// alternate stack on the calling thread, so a stack overflow there is
/// reported too. Call once, early, from the main thread. Fails when the path
/// is too long or a handler cannot be installed.
Status InstallFatalSignalHandlers(const std::filesystem::path& crash_file);

/// "SIGSEGV", ... for the fatal signals; "" for any other number.
std::string_view FatalSignalName(int signal);

}  // namespace corvida::platform
