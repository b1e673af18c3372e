// SHA-1: published vectors, the padding boundaries, and the object's lifecycle.
#include <gtest/gtest.h>

#include <string>

#include "libvesk/libvesk.h"
#include "support/testutil.h"

namespace {

using libvesk::SHA1;

std::string digestOf(SHA1& sha, const std::string& s) {
  for (char ch : s) sha.put(ch);
  return vesktest::hex(sha.digest(), 20);
}

std::string digestOf(const std::string& s) {
  SHA1 sha;
  return digestOf(sha, s);
}

// "abcdefghijklmnopqrstuvwxyzabc..." cut to n bytes.
std::string alphabet(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += char('a' + i % 26);
  return s;
}

TEST(SHA1Test, PublishedVectors) {
  EXPECT_EQ(digestOf(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(digestOf("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(digestOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(digestOf(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// 55 bytes leave just room for the 0x80 byte and the length in one block; 56
// to 63 push the length into a second block; 64 and 65 start one.
TEST(SHA1Test, PaddingBoundaries) {
  // Expected digests computed with the sha1sum tool of GNU coreutils over the
  // same bytes.
  const struct {
    int n;
    const char* digest;
  } cases[] = {
      {55, "a617d006d1ca12671785098a19a87fe58443bde9"},
      {56, "4ad5bb7ae3c4024768d364b77c52128ea3cffebe"},
      {63, "fc8a5ab77259625085ead3ec96515b3b8d933fad"},
      {64, "93249d4c2f8903ebf41ac358473148ae6ddd7042"},
      {65, "cf2a63cc308225cf07b498d2309a01dd0df52f67"},
  };
  for (const auto& c : cases) EXPECT_EQ(digestOf(alphabet(c.n)), c.digest) << c.n << " bytes";
}

TEST(SHA1Test, ByteCountFollowsPutsAndResets) {
  SHA1 sha;
  EXPECT_EQ(sha.byteCount(), 0);
  for (int i = 0; i < 3; ++i) sha.put(i);
  EXPECT_EQ(sha.byteCount(), 3);
  sha.reset();
  EXPECT_EQ(sha.byteCount(), 0);
  for (int i = 0; i < 200; ++i) sha.put(i);
  EXPECT_EQ(sha.byteCount(), 200);
  sha.digest();
  EXPECT_EQ(sha.byteCount(), 0);
}

TEST(SHA1Test, DigestStartsANewMessage) {
  SHA1 sha;
  EXPECT_EQ(digestOf(sha, "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(vesktest::hex(sha.digest(), 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // Old block words left behind do not leak into the next message.
  EXPECT_EQ(digestOf(sha, alphabet(65)), "cf2a63cc308225cf07b498d2309a01dd0df52f67");
  EXPECT_EQ(digestOf(sha, "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(SHA1Test, ResetAbandonsAPartialMessage) {
  SHA1 sha;
  for (char ch : alphabet(70)) sha.put(ch);
  sha.reset();
  EXPECT_EQ(digestOf(sha, "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(SHA1Test, NegativeByteHashesAsItsLowEightBits) {
  SHA1 x, y;
  x.put(-1);
  y.put(255);
  const std::string dx = vesktest::hex(x.digest(), 20);
  EXPECT_EQ(dx, vesktest::hex(y.digest(), 20));
  EXPECT_EQ(dx, "85e53271e14006f0265921d02d4d736cdc580b0b");  // sha1sum of the byte 0xff
}

}  // namespace
