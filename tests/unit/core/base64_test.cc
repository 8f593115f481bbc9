#include "core/base64.h"

#include <gtest/gtest.h>

// Suite names start with "Aes": these encodings exist for the encrypted
// records and run with them.
namespace corvida::base64 {
namespace {

TEST(AesBase64Test, KnownEncodings) {
  struct Case {
    std::string bytes;
    const char* std_form;
    const char* raw_url_form;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\0\0\0", 3), "AAAA", "AAAA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeStd(c.bytes), c.std_form);
    EXPECT_EQ(EncodeRawURL(c.bytes), c.raw_url_form);
    Result<std::string> std_back = DecodeStd(c.std_form);
    ASSERT_TRUE(std_back) << c.std_form << ": " << std_back.error().Text();
    EXPECT_EQ(*std_back, c.bytes);
    Result<std::string> url_back = DecodeRawURL(c.raw_url_form);
    ASSERT_TRUE(url_back) << c.raw_url_form << ": " << url_back.error().Text();
    EXPECT_EQ(*url_back, c.bytes);
  }
}

TEST(AesBase64Test, RoundTripsEveryByteAndLargeInputs) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Larger than one internal slice, and not a multiple of 3.
  std::string large(5 * 1024 * 1024 + 1, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 251);
  for (const std::string& bytes : {all, large}) {
    EXPECT_EQ(DecodeStd(EncodeStd(bytes)).value(), bytes);
    EXPECT_EQ(DecodeRawURL(EncodeRawURL(bytes)).value(), bytes);
  }
}

TEST(AesBase64Test, DecodeRejects) {
  struct Case {
    const char* text;
    bool raw_url;
    const char* want;
  };
  const Case cases[] = {
      {"Zg=", false, "illegal base64 data at input byte 0"},        // unpadded
      {"Zm9vZg", false, "illegal base64 data at input byte 4"},     // unpadded
      {"Z=g=", false, "illegal base64 data at input byte 1"},       // "=" inside
      {"Zm9v\nYg=", false, "illegal base64 data at input byte 4"},   // line break
      {"-_8=", false, "illegal base64 data at input byte 0"},       // URL alphabet
      {"Zg==", true, "illegal base64 data at input byte 2"},        // padding
      {"+/8", true, "illegal base64 data at input byte 0"},         // standard alphabet
      {"Z", true, "illegal base64 data at input byte 0"},           // impossible length
      {"Zm9vZ", true, "illegal base64 data at input byte 4"},
      {"Zm 9v", true, "illegal base64 data at input byte 2"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = c.raw_url ? DecodeRawURL(c.text) : DecodeStd(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace corvida::base64
