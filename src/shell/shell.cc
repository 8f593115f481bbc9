#include "shell/shell.h"

#include "core/records/client_codes.h"

namespace corvida::shell {

JSError NoDesktopError() { return NewJSError(codes::kNoDesktopError, "not available without a desktop window"); }

}  // namespace corvida::shell
