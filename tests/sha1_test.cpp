// SHA-1: published vectors, the padding boundaries, and the object's
// lifecycle; spans against single bytes; the block function's two builds
// against the vectors and each other.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libvesk/libvesk.h"
#include "libvesk/sha1.h"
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

// The digest of s through the block function f alone, padded here as the
// standard pads it: 0x80, zeros to 56 bytes past a block, the length in bits.
std::string digestThrough(libvesk::SHA1Blocks f, const std::string& s) {
  std::string m = s + char(0x80);
  while (m.size() % 64 != 56) m += char(0);
  for (int k = 56; k >= 0; k -= 8) m += char((uint64_t(s.size()) * 8) >> k);
  libvesk::U32 state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  f(state, reinterpret_cast<const libvesk::U8*>(m.data()), m.size() / 64);
  char out[20];
  for (int i = 0; i < 20; ++i) out[i] = char(state[i / 4] >> (24 - 8 * (i % 4)));
  return vesktest::hex(out, 20);
}

// The builds this processor can run, named.
std::vector<std::pair<const char*, libvesk::SHA1Blocks>> builds() {
  std::vector<std::pair<const char*, libvesk::SHA1Blocks>> b = {
      {"portable", libvesk::sha1BlocksPortable}};
  if (libvesk::sha1BlocksExtensions()) b.push_back({"extensions", libvesk::sha1BlocksExtensions()});
  return b;
}

TEST(SHA1Test, EachBuildGivesThePublishedDigests) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {alphabet(65), "cf2a63cc308225cf07b498d2309a01dd0df52f67"},
  };
  for (const auto& b : builds())
    for (const auto& c : cases)
      EXPECT_EQ(digestThrough(b.second, c.message), c.digest)
          << b.first << ", " << c.message.size() << " bytes";
}

TEST(SHA1Test, TheBuildsAgreeOnRandomBlocks) {
  if (!libvesk::sha1BlocksExtensions()) GTEST_SKIP() << "no SHA extensions on this processor";
  const unsigned seed = unsigned(::testing::UnitTest::GetInstance()->random_seed());
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  std::vector<libvesk::U8> data(64 * 64);
  for (auto& byte : data) byte = libvesk::U8(rng());
  libvesk::U32 a[5] = {1, 2, 3, 4, 5}, b[5] = {1, 2, 3, 4, 5};
  // Runs of 1 to 7 blocks, so that the state also carries between calls.
  for (size_t at = 0, run = 1; at < 64; at += run, run = run % 7 + 1) {
    const size_t blocks = std::min(run, 64 - at);
    libvesk::sha1BlocksPortable(a, data.data() + 64 * at, blocks);
    libvesk::sha1BlocksExtensions()(b, data.data() + 64 * at, blocks);
    ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "after block " << at + blocks;
  }
}

// Spans cut anywhere, around and across block edges, after bytes put one at
// a time, hash as the same bytes put one at a time.
TEST(SHA1Test, SpansHashAsSingleBytes) {
  const unsigned seed = unsigned(::testing::UnitTest::GetInstance()->random_seed());
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  std::string data(5000, 0);
  for (char& ch : data) ch = char(rng());
  const size_t cuts[] = {1, 3, 63, 64, 65, 200, 4096};
  for (size_t lead : {0, 1, 37, 64}) {
    for (size_t cut : cuts) {
      SHA1 spans;
      for (size_t i = 0; i < lead; ++i) spans.put(data[i]);
      for (size_t at = lead; at < data.size(); at += cut)
        spans.write(data.data() + at, std::min(cut, data.size() - at));
      EXPECT_EQ(spans.byteCount(), double(data.size()));
      EXPECT_EQ(vesktest::hex(spans.digest(), 20), digestOf(data))
          << lead << " single bytes, then spans of " << cut;
    }
  }
  SHA1 empty;
  empty.write(nullptr, 0);
  EXPECT_EQ(vesktest::hex(empty.digest(), 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// Past 512 MiB the length in bits passes 2^32: whole blocks of spans carry
// it into the high word.
TEST(SHA1Test, SpansCountPastFourGigabits) {
  const std::vector<char> mebibyte(size_t(1) << 20, 0);
  SHA1 sha;
  for (int i = 0; i < 513; ++i) sha.write(mebibyte.data(), mebibyte.size());
  EXPECT_EQ(sha.byteCount(), 513.0 * 1048576);
  // sha1sum of 513 MiB of zero bytes.
  EXPECT_EQ(vesktest::hex(sha.digest(), 20), "56b0894b2b968f40e7a5e9240d242c19f7c56b70");
}

}  // namespace
