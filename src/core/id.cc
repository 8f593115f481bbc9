#include "core/id.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace corvida::id {
namespace {

constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
// Bytes at or above the largest multiple of the alphabet size are dropped, so
// that `byte % size` is uniform.
constexpr unsigned kAcceptBelow = 256 - 256 % kAlphabet.size();

void MustRandomBytes(unsigned char* out, size_t n) {
  if (n > INT_MAX || RAND_bytes(out, static_cast<int>(n)) != 1) {
    fmt::print(stderr, "random source failed: {}\n", ERR_error_string(ERR_get_error(), nullptr));
    std::abort();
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
