#include "core/hash.h"

#include <gtest/gtest.h>

namespace corvida::hash {
namespace {

struct Vector {
  std::string input;
  const char* md5;
};

// RFC 1321 test suite plus a long input.
const Vector kVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
};

TEST(HashTest, MD5Hex) {
  for (const Vector& v : kVectors) EXPECT_EQ(MD5Hex(v.input), v.md5) << v.input;
}

TEST(HashTest, HasherMatchesOneShotWhateverTheSplit) {
  for (const Vector& v : kVectors) {
    for (size_t piece : {1u, 3u, 64u}) {
      MD5Hasher hasher;
      for (size_t pos = 0; pos < v.input.size(); pos += piece) {
        hasher.Update(std::string_view(v.input).substr(pos, piece));
      }
      EXPECT_EQ(hasher.HexDigest(), v.md5) << v.input << " in pieces of " << piece;
    }
  }
}

TEST(HashTest, HexDigestDoesNotEndTheStream) {
  MD5Hasher hasher;
  hasher.Update("ab");
  EXPECT_EQ(hasher.HexDigest(), MD5Hex("ab"));
  const std::byte c[] = {std::byte{'c'}};
  hasher.Update(std::span<const std::byte>(c));
  EXPECT_EQ(hasher.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace corvida::hash
