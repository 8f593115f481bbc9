#pragma once
// Encryption of the signed-in user's record at rest: AES-CBC with an
// all-zero IV and PKCS#7 padding, carried as URL-safe Base64 without padding.
// The zero IV makes equal records encrypt equally; the format is kept for
// compatibility with existing preference files. Thread-safe.

#include <string>
#include <string_view>

#include "core/error.h"

namespace corvida::aes {

/// Encrypts `plaintext` with `key` (16 bytes for AES-128; 24 and 32 select
/// AES-192/256). Fails only for a key of another length:
/// "new aes error: crypto/aes: invalid key size <n>".
Result<std::string> EncryptCBCBase64(std::string_view key, std::string_view plaintext);

/// Inverse of EncryptCBCBase64. Failures, in the order checked:
///  "new aes error: crypto/aes: invalid key size <n>",
///  "decode base64RawURL error: <Base64 error>",
///  "ciphertext is not a multiple of the block size: <ciphertext length>",
///  "invalid plaintext length: 0" (nothing to unpad),
///  "plaintext length <n> is less than padding size <p>",
///  "invalid padding size: <p>" (p must be 1..16).
/// Only the last byte is read as the padding size; the other padding bytes
/// are not compared, so a wrong key usually shows up as a padding error but
/// may also produce garbage.
Result<std::string> DecryptCBCBase64(std::string_view key, std::string_view text);

}  // namespace corvida::aes
