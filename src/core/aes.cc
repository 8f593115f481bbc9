#include "core/aes.h"

#include <climits>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "core/base64.h"

namespace corvida::aes {
namespace {

constexpr size_t kBlockSize = 16;
constexpr unsigned char kZeroIV[kBlockSize] = {};

Result<const EVP_CIPHER*> CipherForKey(std::string_view key) {
  switch (key.size()) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default:
      return Fail(Error::Wrap("new aes error",
                              Error::Format("crypto/aes: invalid key size {}", key.size())));
  }
}

// Runs whole blocks through AES-CBC; padding is done by the callers so that
// its errors can be told apart.
Result<std::string> Crypt(const EVP_CIPHER* cipher, std::string_view key, std::string_view in,
                          bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  std::string out(in.size(), '\0');
  int n = 0;
  if (!ctx || in.size() > INT_MAX ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()), kZeroIV,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1) {
    return Failf("aes-cbc: {}", ERR_error_string(ERR_get_error(), nullptr));
  }
  return out;
}

}  // namespace

Result<std::string> EncryptCBCBase64(std::string_view key, std::string_view plaintext) {
  Result<const EVP_CIPHER*> cipher = CipherForKey(key);
  if (!cipher) return Fail(cipher.error());
  const size_t pad = kBlockSize - plaintext.size() % kBlockSize;
  std::string padded(plaintext);
  padded.append(pad, static_cast<char>(pad));
  Result<std::string> ciphertext = Crypt(*cipher, key, padded, true);
  if (!ciphertext) return ciphertext;
  return base64::EncodeRawURL(*ciphertext);
}

Result<std::string> DecryptCBCBase64(std::string_view key, std::string_view text) {
  Result<const EVP_CIPHER*> cipher = CipherForKey(key);
  if (!cipher) return Fail(cipher.error());
  Result<std::string> ciphertext = base64::DecodeRawURL(text);
  if (!ciphertext) return Fail(Error::Wrap("decode base64RawURL error", ciphertext.error()));
  if (ciphertext->size() % kBlockSize != 0) {
    return Failf("ciphertext is not a multiple of the block size: {}", ciphertext->size());
  }
  Result<std::string> plaintext = Crypt(*cipher, key, *ciphertext, false);
  if (!plaintext) return plaintext;

  const size_t length = plaintext->size();
  if (length == 0) return Failf("invalid plaintext length: {}", length);
  const size_t pad = static_cast<unsigned char>(plaintext->back());
  if (pad > length) return Failf("plaintext length {} is less than padding size {}", length, pad);
  if (pad < 1 || pad > kBlockSize) return Failf("invalid padding size: {}", pad);
  plaintext->resize(length - pad);
  return plaintext;
}

}  // namespace corvida::aes
