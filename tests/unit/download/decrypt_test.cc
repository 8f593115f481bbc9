// AES-128 segment decoding: IV rules, padding checks, key fetching.
#include <gtest/gtest.h>

#include "core/contextx.h"
#include "download/manifest/decrypt.h"
#include "support/origin_server.h"
#include "support/temp_dir.h"
#include "test_util.h"

namespace corvida::download::manifest {
namespace {

// Sixteen bytes, the key size of AES-128.
const std::string kKey = "0123456789abcdef";
// The same bytes as the hex IV text passed to the decoder in the key-fetching test; change both
// together.
const std::string kIV(16, '\x07');

// Gathers decoded output in memory so that it can be compared with the plaintext. Writes append,
// so a decoder may deliver its output in several pieces.
class StringWriter : public io::Writer {
 public:
  Status Write(std::string_view d) override {
    s.append(d);
    return {};
  }
  std::string s;
};

TEST(ParseIV, Table) {
  struct Case {
    const char* iv;
    const char* err;  // null: parses to 16 bytes
  } cases[] = {
      {"", nullptr},
      {"0X000102030405060708090A0B0C0D0E0F", nullptr},
      {"0x000102030405060708090a0b0c0d0e0f", nullptr},
      {"000102030405060708090a0b0c0d0e0f", nullptr},
      {"0X0001020304050607080910111213141", "hex decode error: encoding/hex: odd length hex string"},
      {"0X000102030405060708091011121314", "invalid iv length: 15, expected 16"},
      {"0xzz0102030405060708090a0b0c0d0e0f", "hex decode error: encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const Case& c : cases) {
    auto iv = ParseIV(c.iv);
    if (!c.err) {
      ASSERT_TRUE(iv) << c.iv << ": " << iv.error().Text();
      EXPECT_EQ(iv->size(), 16u);
    } else {
      ASSERT_FALSE(iv) << c.iv;
      EXPECT_EQ(iv.error().Text(), c.err);
    }
  }
  EXPECT_EQ(*ParseIV(""), std::string(16, '\0'));
  EXPECT_EQ((*ParseIV("0X000102030405060708090A0B0C0D0E0F"))[15], '\x0f');
}

TEST(DecryptAES128CBC, RoundTripAndErrorTexts) {
  // The lengths surround the 16-byte block edge. Padding is added even to whole blocks, so an
  // empty plaintext still encrypts to something, while an empty ciphertext is an error in the
  // cases below.
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 100000u}) {
    std::string plain(len, 'p');
    for (size_t i = 0; i < len; ++i) plain[i] = static_cast<char>(i * 31);
    auto got = DecryptAES128CBC(testutil::EncryptAES128(plain, kKey, kIV), kKey, kIV);
    ASSERT_TRUE(got) << len << ": " << got.error().Text();
    EXPECT_EQ(*got, plain) << len;
  }
  struct Case {
    std::string cipher;
    std::string err;
  } cases[] = {
      {"", "ciphertext is empty"},
      {std::string(20, 'x'), "ciphertext length 20 is not a multiple of block size 16"},
      {testutil::EncryptRaw(std::string(15, 'a') + '\0', kKey, kIV), "invalid padding size: 0"},
      {testutil::EncryptRaw(std::string(15, 'a') + '\x11', kKey, kIV), "invalid padding size: 17"},
      {testutil::EncryptRaw(std::string(13, 'a') + "\x02\x03\x03", kKey, kIV),
       "invalid padding byte at 13: expected 3, got 2"},
  };
  for (const Case& c : cases) {
    auto got = DecryptAES128CBC(c.cipher, kKey, kIV);
    ASSERT_FALSE(got) << c.err;
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

TEST(Decryptor, FetchesKeyOnceAndDecodesStreams) {
  testing::OriginServer origin;
  origin.SetFile("/keys/k.bin", kKey);
  auto d = std::make_shared<Decryptor>(origin.URL("/v/list.m3u8?tok=1"));
  // The key URI is relative to the manifest at /v/list.m3u8, so it resolves to /keys/k.bin. The
  // manifest's query is carried over to the key request, which is why tok=1 is expected there.
  DecodeFunc decode = NewAES128Decoder(d, "../keys/k.bin", "0x07070707070707070707070707070707");
  Header h;
  h.Set("X-Test", "yes");
  // Headers travel in the context, and the key request has to pick them up.
  Context ctx = contextx::WithHeaderContext(Context::Background(), h);
  for (int i = 0; i < 3; ++i) {
    // 300000 is a multiple of 16, so the three sizes cover a whole number of blocks and remainders
    // of one and two bytes.
    const std::string plain = testing::PatternBytes(300000 + static_cast<size_t>(i));
    const std::string cipher = testutil::EncryptAES128(plain, kKey, kIV);
    io::StringReader in(cipher);
    StringWriter out;
    auto st = decode(ctx, in, out);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(out.s, plain);
  }
  // Three segments were decoded with one request, so the key is kept between calls. The header and
  // query checks below rely on that request being the sole entry.
  EXPECT_EQ(origin.RequestCount("/keys/k.bin"), 1);
  auto reqs = origin.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/keys/k.bin?tok=1");
  EXPECT_EQ(reqs[0].Header("X-Test"), "yes");
}

TEST(Decryptor, KeyErrors) {
  testing::OriginServer origin;
  origin.SetFile("/long.key", std::string(32, 'k'));
  struct Case {
    std::string uri;
    std::string err;
  } cases[] = {
      {"/long.key", "get key error: invalid key length: 32, expected 16"},
      {"/missing.key", "get key error: http status error: 404"},
  };
  for (const Case& c : cases) {
    Decryptor d(origin.URL("/list.m3u8"));
    io::StringReader in("x");
    StringWriter out;
    auto st = d.Decode(Context::Background(), c.uri, "", in, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.err);
  }
  Decryptor d(origin.URL("/list.m3u8"));
  origin.SetFile("/k", kKey);
  // These 17 bytes would fail decryption as well, but the IV error comes first. The order of
  // checks is therefore key, IV, ciphertext.
  io::StringReader in("0123456789abcdef0");
  StringWriter out;
  auto st = d.Decode(Context::Background(), "/k", "0x01", in, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "parse iv error: invalid iv length: 1, expected 16");
  // A fresh reader is used so the second attempt sees all 17 bytes, whatever the first one
  // consumed.
  io::StringReader in2("0123456789abcdef0");
  st = d.Decode(Context::Background(), "/k", "", in2, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "decrypt error: ciphertext length 17 is not a multiple of block size 16");
}

TEST(DecryptConfig, CreateDecoder) {
  // An empty config is a success that holds an empty function, meaning there is nothing to
  // decrypt. Callers have to test the function as well as the result before calling it.
  EXPECT_FALSE(*DecryptConfig{}.CreateDecoder());
  DecryptConfig bad;
  bad.Method = "SAMPLE-AES";
  auto r = bad.CreateDecoder();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unsupported decrypt method: SAMPLE-AES");

  testing::OriginServer origin;
  origin.SetFile("/k", kKey);
  DecryptConfig c;
  c.Method = "AES-128-CBC";
  c.KeyURI = "k";
  c.BaseURL = origin.URL("/list.m3u8");
  auto dec = c.CreateDecoder();
  // Checks both layers: the result is not an error, and the function inside it is set.
  ASSERT_TRUE(dec && *dec);
  const std::string plain = "segment bytes";
  // No IV was configured, so the data is encrypted with the sixteen zero bytes that ParseIV
  // returns for an empty text.
  const std::string cipher = testutil::EncryptAES128(plain, kKey, std::string(16, '\0'));
  io::StringReader in(cipher);
  StringWriter out;
  ASSERT_TRUE((*dec)(Context::Background(), in, out));
  EXPECT_EQ(out.s, plain);
}

}  // namespace
}  // namespace corvida::download::manifest
