#pragma once
// Random identifiers from the operating system's cryptographic generator
// (OpenSSL RAND_bytes). Thread-safe. A failing random source stops the
// program: nothing sensible can continue without one.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvida::id {

/// `n` characters drawn uniformly from "0123456789abcdefghijklmnopqrstuvwxyz".
std::string MustGenerateID(size_t n);

/// A random version-4 UUID in canonical lower-case form
/// ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx", 36 characters).
std::string NewUUID();

/// True for a task identifier that is safe as a folder name: 1 to 64
/// characters, each a letter, a digit, "-" or "_". Identifiers that arrive from
/// peers (the command-line client, the browser extension) are checked with this.
bool IsValidTaskID(std::string_view id);

/// True for a file extension safe to append to a file name: "." followed by
/// 1 to 10 letters or digits.
bool IsValidFileExt(std::string_view ext);

}  // namespace corvida::id
