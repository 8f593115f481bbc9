#include "core/hash.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace corvida::hash {
namespace {

// MD5 is always available in OpenSSL's default provider; a failure means a
// broken installation (or a FIPS-only configuration), not bad input.
[[noreturn]] void Die(const char* what) {
  fmt::print(stderr, "md5: {} failed: {}\n", what, ERR_error_string(ERR_get_error(), nullptr));
  std::abort();
}

std::string Hex(const unsigned char* digest, unsigned len) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace

void MD5Hasher::CtxDeleter::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

MD5Hasher::MD5Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1) Die("init");
}

MD5Hasher::~MD5Hasher() = default;
MD5Hasher::MD5Hasher(MD5Hasher&&) noexcept = default;
MD5Hasher& MD5Hasher::operator=(MD5Hasher&&) noexcept = default;

void MD5Hasher::Update(std::span<const std::byte> bytes) {
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) Die("update");
}

void MD5Hasher::Update(std::string_view bytes) { Update(std::as_bytes(std::span(bytes))); }

std::string MD5Hasher::HexDigest() const {
  // Finalise a copy so the stream can go on.
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> copy(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), digest, &len) != 1) {
    Die("final");
  }
  return Hex(digest, len);
}

std::string MD5Hex(std::string_view bytes) {
  MD5Hasher hasher;
  hasher.Update(bytes);
  return hasher.HexDigest();
}

}  // namespace corvida::hash
