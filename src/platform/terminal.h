#pragma once

namespace corvida::platform {

/// True when standard error is a terminal (progress can be redrawn in place).
bool StderrIsTerminal();
/// True when standard output is a terminal.
bool StdoutIsTerminal();

}  // namespace corvida::platform
