#include "platform/terminal.h"

#include <unistd.h>

namespace corvida::platform {

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }
bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace corvida::platform
