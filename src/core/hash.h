#pragma once
// MD5 digests in lower-case hexadecimal (OpenSSL). MD5 here names content and
// files; it is not used for security.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace corvida::hash {

/// The 32-character lower-case hex MD5 digest of `bytes`.
std::string MD5Hex(std::string_view bytes);

/// Incremental MD5 for data that arrives in pieces (files are fed block by
/// block, never loaded whole). One thread at a time; movable, not copyable.
class MD5Hasher {
 public:
  MD5Hasher();
  ~MD5Hasher();
  MD5Hasher(MD5Hasher&&) noexcept;
  MD5Hasher& operator=(MD5Hasher&&) noexcept;

  /// Appends bytes to the digested data.
  void Update(std::span<const std::byte> bytes);
  void Update(std::string_view bytes);

  /// The hex digest of everything appended so far; the hasher stays usable
  /// (more Update calls continue the same stream).
  std::string HexDigest() const;

 private:
  struct CtxDeleter {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, CtxDeleter> ctx_;
};

}  // namespace corvida::hash
