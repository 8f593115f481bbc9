#include "core/aes.h"

#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/base64.h"

namespace corvida::aes {
namespace {

constexpr std::string_view kKey = "0123456789abcdef";

// Encrypts whole blocks without padding, so tests can choose what the
// decrypted padding byte will be.
std::string EncryptUnpadded(std::string_view blocks) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  const unsigned char iv[16] = {};
  std::string out(blocks.size(), '\0');
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                               reinterpret_cast<const unsigned char*>(kKey.data()), iv),
            1);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                              reinterpret_cast<const unsigned char*>(blocks.data()),
                              static_cast<int>(blocks.size())),
            1);
  return base64::EncodeRawURL(out);
}

TEST(AesTest, KnownVectors) {
  // From `openssl enc -aes-128-cbc -K 30313233343536373839616263646566
  // -iv 00000000000000000000000000000000 | basenc --base64url | tr -d '=\n'`.
  struct Case {
    std::string plaintext;
    const char* ciphertext;
  };
  const Case cases[] = {
      {R"({"id":"42","username":"wren","email":"w@example.com"})",
       "l42df8VyVhiuy_P7ZFAjIh1nKRlHj8r6pDcMtmhxgnjjC9Jne-WhSaQh_kx7wA6MtwgYQC3XY5qhf7jOYk2Zfg"},
      {"", "N3Ii4GGpJMWRzZwn6hY-1A"},
  };
  for (const Case& c : cases) {
    Result<std::string> encrypted = EncryptCBCBase64(kKey, c.plaintext);
    ASSERT_TRUE(encrypted);
    EXPECT_EQ(*encrypted, c.ciphertext);
    Result<std::string> decrypted = DecryptCBCBase64(kKey, c.ciphertext);
    ASSERT_TRUE(decrypted) << decrypted.error().Text();
    EXPECT_EQ(*decrypted, c.plaintext);
  }
}

TEST(AesTest, RoundTrip) {
  const std::string key_sizes[] = {std::string(16, 'k'), std::string(24, 'k'), std::string(32, 'k')};
  const std::string plaintexts[] = {"x", std::string(15, 'a'), std::string(16, 'b'),
                                    std::string(17, 'c'), "{\"username\":\"渡り鳥\"}",
                                    std::string("\0\x10\xff", 3)};
  for (const std::string& key : key_sizes) {
    for (const std::string& p : plaintexts) {
      Result<std::string> encrypted = EncryptCBCBase64(key, p);
      ASSERT_TRUE(encrypted);
      EXPECT_EQ(encrypted->find_first_of("+/="), std::string::npos) << *encrypted;
      Result<std::string> decrypted = DecryptCBCBase64(key, *encrypted);
      ASSERT_TRUE(decrypted) << decrypted.error().Text();
      EXPECT_EQ(*decrypted, p);
    }
  }
}

TEST(AesTest, DecryptErrors) {
  struct Case {
    std::string key;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"short", "N3Ii4GGpJMWRzZwn6hY-1A", "new aes error: crypto/aes: invalid key size 5"},
      {std::string(kKey), "N3Ii4GGpJMWRzZwn6hY+1A",
       "decode base64RawURL error: illegal base64 data at input byte 19"},
      {std::string(kKey), "N3Ii4GGpJMWRzZwn6hY-1A==",
       "decode base64RawURL error: illegal base64 data at input byte 22"},
      {std::string(kKey), "AAAAAAAA", "ciphertext is not a multiple of the block size: 6"},
      {std::string(kKey), "", "invalid plaintext length: 0"},
      {std::string(kKey), EncryptUnpadded(std::string(15, 'x') + '\xc8'),
       "plaintext length 16 is less than padding size 200"},
      {std::string(kKey), EncryptUnpadded(std::string(15, 'x') + '\0'), "invalid padding size: 0"},
      {std::string(kKey), EncryptUnpadded(std::string(31, 'x') + '\x11'), "invalid padding size: 17"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = DecryptCBCBase64(c.key, c.text);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(AesTest, PaddingBytesAreNotCompared) {
  Result<std::string> got = DecryptCBCBase64(kKey, EncryptUnpadded("hello, world!\x07\x09\x03"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "hello, world!");
}

TEST(AesTest, EncryptRejectsBadKey) {
  Result<std::string> got = EncryptCBCBase64("0123456789abcde", "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "new aes error: crypto/aes: invalid key size 15");
}

}  // namespace
}  // namespace corvida::aes
