#include "core/id.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace corvida::id {
namespace {

constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
// Bytes at or above the largest multiple of the alphabet size are dropped, so
// that `byte % size` is uniform.
constexpr unsigned kAcceptBelow = 256 - 256 % kAlphabet.size();

// The kernel's generator: no library state, so identifiers can still be made
// by threads that run while the process exits.
void MustRandomBytes(unsigned char* out, size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fmt::print(stderr, "random source failed: {}\n", std::strerror(errno));
      std::abort();
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
}

}  // namespace

std::string MustGenerateID(size_t n) {
  std::string id;
  id.reserve(n);
  std::array<unsigned char, 64> pool;
  while (id.size() < n) {
    MustRandomBytes(pool.data(), pool.size());
    for (unsigned char b : pool) {
      if (b >= kAcceptBelow) continue;
      id += kAlphabet[b % kAlphabet.size()];
      if (id.size() == n) break;
    }
  }
  return id;
}

std::string NewUUID() {
  std::array<unsigned char, 16> b;
  MustRandomBytes(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                     "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                     b[12], b[13], b[14], b[15]);
}

namespace {
bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

bool IsValidTaskID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!IsAsciiAlnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool IsValidFileExt(std::string_view ext) {
  if (ext.size() < 2 || ext.size() > 11 || ext[0] != '.') return false;
  for (char c : ext.substr(1)) {
    if (!IsAsciiAlnum(c)) return false;
  }
  return true;
}

}  // namespace corvida::id
