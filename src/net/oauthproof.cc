#include "net/oauthproof.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/base64.h"

namespace corvida::net::oauthproof {
namespace {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Failf("random source: {}", buf);
  }
  return out;
}

}  // namespace

std::string Sha256(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

Result<std::map<std::string, std::string>> Generate() {
  auto request_id = RandomBytes(32);
  if (!request_id) return Fail(request_id.error());
  auto verifier_bytes = RandomBytes(32);
  if (!verifier_bytes) return Fail(verifier_bytes.error());
  std::string verifier = base64::EncodeRawURL(*verifier_bytes);
  std::string challenge = base64::EncodeRawURL(Sha256(verifier));
  return std::map<std::string, std::string>{
      {"requestId", base64::EncodeRawURL(*request_id)},
      {"codeVerifier", std::move(verifier)},
      {"codeChallenge", std::move(challenge)},
  };
}

std::string HashNonce(std::string_view nonce) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : Sha256(nonce)) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace corvida::net::oauthproof
