#pragma once
// Random identifiers from the operating system's cryptographic generator
// (OpenSSL RAND_bytes). Thread-safe. A failing random source stops the
// program: nothing sensible can continue without one.

#include <cstddef>
#include <string>

namespace corvida::id {

/// `n` characters drawn uniformly from "0123456789abcdefghijklmnopqrstuvwxyz".
std::string MustGenerateID(size_t n);

/// A random version-4 UUID in canonical lower-case form
/// ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx", 36 characters).
std::string NewUUID();

}  // namespace corvida::id
