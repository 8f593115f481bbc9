#pragma once
// Helpers shared by the download tests.

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace corvida::download::testutil {

/// AES-128-CBC with PKCS#7 padding, as an HLS packager writes it; without
/// padding when `pad` is false (the input must then be a multiple of 16 bytes).
inline std::string EncryptAES128(std::string_view plain, std::string_view key, std::string_view iv, bool pad = true) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  if (!pad) EVP_CIPHER_CTX_set_padding(c, 0);
  std::string out(plain.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

/// AES-128-CBC decryption with PKCS#7 padding, straight through OpenSSL
/// (independent of the product's decoder); "" when the padding is wrong.
inline std::string DecryptAES128(std::string_view cipher, std::string_view key, std::string_view iv) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  std::string out(cipher.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size()));
  const bool ok = EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &m) == 1;
  EVP_CIPHER_CTX_free(c);
  out.resize(ok ? static_cast<size_t>(n + m) : 0);
  return out;
}

/// The same without padding.
inline std::string EncryptRaw(std::string_view plain, std::string_view key, std::string_view iv) {
  return EncryptAES128(plain, key, iv, false);
}

}  // namespace corvida::download::testutil
