#pragma once
// AES-128-CBC decryption of HLS segments, with each key fetched once per key
// URI and shared by every segment of a download list (a playlist that
// rotates keys names several).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "download/manifest/manifest.h"

namespace corvida::download::manifest {

inline constexpr int kAESBlockSize = 16;

/// Serves all segments of one download list. Thread-safe: the first segment
/// that needs a key fetches it under the mutex; the others wait and reuse it.
class Decryptor {
 public:
  explicit Decryptor(std::string base_url) : base_url_(std::move(base_url)) {}

  /// The 16-byte key for `key_uri` (resolved against the base URL), fetched
  /// with the headers found in the context (contextx::GetHeaderFromContext).
  /// Failures: "build key url error: ...", "create request error: ...",
  /// "http request error: ...", "http status error: <code>", "read response
  /// error: ...", "invalid key length: <n>, expected 16".
  Result<std::string> GetKey(const Context& ctx, const std::string& key_uri);

  /// Decrypts `in` into `out` (exactly the plaintext). Failures, wrapped as
  /// "get key error: ...", "parse iv error: ...", "read ciphertext error:
  /// ...", "decrypt error: ..." (ciphertext is empty / length not a
  /// multiple of the block size / invalid padding size / invalid padding
  /// byte). On failure `out` may hold partial output: write to a scratch file.
  Status Decode(const Context& ctx, const std::string& key_uri, const std::string& iv, io::Reader& in,
                io::Writer& out);

 private:
  // Keys kept at most; a playlist rotating through more fetches again.
  static constexpr size_t kMaxCachedKeys = 256;

  const std::string base_url_;
  std::mutex mu_;
  std::map<std::string, std::string> keys_;  // key URI → key; guarded by mu_
};

/// A DecodeFunc bound to one decryptor, key URI and IV.
DecodeFunc NewAES128Decoder(std::shared_ptr<Decryptor> d, std::string key_uri, std::string iv);

/// The IV as 16 bytes: "" → zeros; else one leading "0x"/"0X" stripped and
/// hex decoded. Fails with "hex decode error: ..." or "invalid iv length: <n>, expected 16".
Result<std::string> ParseIV(std::string_view iv);

/// Decrypts a whole ciphertext held in memory (keys, tests). Same errors as
/// the streaming form, without the "decrypt error" prefix.
Result<std::string> DecryptAES128CBC(std::string_view ciphertext, std::string_view key, std::string_view iv);

}  // namespace corvida::download::manifest
