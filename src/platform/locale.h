#pragma once
#include <string>

namespace corvida::platform {

/// The user's locale as a BCP 47 tag ("en_US.UTF-8" → "en-US"); "en-US" when
/// no usable locale is set.
std::string SystemLanguageTag();

/// The operating system's name and version from os-release
/// ("Debian GNU/Linux 12 (bookworm)"); "" when it cannot be read.
std::string OSVersion();

/// Sets a variable in this process's environment (inherited by later children).
void SetEnv(const std::string& name, const std::string& value);

}  // namespace corvida::platform
