/*
 * Checks the values generated for an OAuth proof key exchange and the hash applied to nonces.
 * Generate returns a map of three entries, where codeChallenge is derived from codeVerifier and
 * requestId is independent of it. Published test vectors pin the hashing.
 */
#include "net/oauthproof.h"

#include <set>

#include <gtest/gtest.h>

#include "core/base64.h"

namespace corvida::net::oauthproof {
namespace {

TEST(OAuthProofTest, GenerateMakesAnS256Pair) {
  auto proof = Generate();
  ASSERT_TRUE(proof) << proof.error().Text();
  ASSERT_EQ(proof->size(), 3u);
  const std::string& verifier = proof->at("codeVerifier");
  // 32 bytes are 256 bits; at 6 bits per character that takes 43 characters without padding.
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(proof->at("requestId").size(), 43u);
  for (const auto& [key, value] : *proof) {
    EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << key;
    EXPECT_EQ(base64::DecodeRawURL(value)->size(), 32u) << key;
  }
  // RFC 7636: code_challenge = BASE64URL(SHA256(ASCII(code_verifier))).
  EXPECT_EQ(proof->at("codeChallenge"), base64::EncodeRawURL(Sha256(verifier)));
  EXPECT_NE(proof->at("requestId"), verifier);
}

// Both values go into one set, so 20 rounds must give 40 different strings.
TEST(OAuthProofTest, ValuesDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto proof = Generate();
    ASSERT_TRUE(proof);
    EXPECT_TRUE(seen.insert(proof->at("codeVerifier")).second);
    EXPECT_TRUE(seen.insert(proof->at("requestId")).second);
  }
}

TEST(OAuthProofTest, ChallengeOfTheRfcExample) {
  // Appendix B of RFC 7636.
  EXPECT_EQ(base64::EncodeRawURL(Sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(OAuthProofTest, HashNonce) {
  struct Case {
    const char* nonce;
    const char* want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  // The result is lowercase hex of the SHA-256 digest, unlike the base64url form of codeChallenge.
  for (const Case& c : cases) EXPECT_EQ(HashNonce(c.nonce), c.want) << c.nonce;
}

}  // namespace
}  // namespace corvida::net::oauthproof
