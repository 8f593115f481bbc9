#pragma once

namespace corvida::platform {

/// True when standard error is a terminal (progress can be redrawn in place).
bool StderrIsTerminal();

}  // namespace corvida::platform
