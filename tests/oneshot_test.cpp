// The one-call buffer functions: what compressBuffer writes, what
// decompressBuffer accepts, and each of its documented failures.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "libvesk/libvesk.h"
#include "support/testutil.h"

namespace {

using libvesk::compressBuffer;
using libvesk::decompressBuffer;
using vesktest::errorOf;

std::string sha1Of(const std::string& data) {
  libvesk::SHA1 h;
  for (char c : data) h.put(c);
  return std::string(h.digest(), 20);
}

std::string compressedStream(const std::string& data, int level) {
  vesktest::VectorReader in(vesktest::toBytes(data));
  vesktest::VectorWriter out;
  libvesk::compressStream(&in, &out, level);
  return vesktest::toString(out.bytes);
}

std::string allByteValues() {
  std::string s;
  for (int round = 0; round < 3; ++round)
    for (int c = 0; c < 256; ++c) s += char(c);
  return s;
}

std::string text(size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += "line " + std::to_string(i * 37 % 101) + " of text\n";
  s.resize(size);
  return s;
}

std::string decompress(const std::string& archive, double limit = -1) {
  return decompressBuffer(archive.data(), archive.size(), limit);
}

// The block is the one compressStream writes, except that its trailer holds
// the data's SHA-1 (0xFD and 20 bytes in place of 0xFE); it decodes back.
TEST(CompressBuffer, WritesTheStreamBlockWithTheDataSHA1AndRoundTrips) {
  const std::string inputs[] = {"", "x", text(3000), allByteValues()};
  for (int level = 1; level <= libvesk::builtinLevels(); ++level) {
    for (const std::string& data : inputs) {
      std::string archive = compressBuffer(data.data(), data.size(), level);
      std::string expected = compressedStream(data, level);
      ASSERT_EQ(expected.substr(expected.size() - 2), "\xFE\xFF");
      expected.replace(expected.size() - 2, 1, "\xFD" + sha1Of(data));
      EXPECT_EQ(archive, expected) << "level " << level << ", " << data.size() << " bytes";
      EXPECT_EQ(decompress(archive), data) << "level " << level << ", " << data.size() << " bytes";
    }
  }
}

TEST(CompressBuffer, RefusesLevelsOutsideTheRegistry) {
  EXPECT_EQ(errorOf([] { compressBuffer("a", 1, 0); }), "compression level must be at least 1");
  EXPECT_EQ(errorOf([] { compressBuffer("a", 1, libvesk::builtinLevels() + 1); }),
            "compression level too high");
}

// Any archive: a block found by its locator tag after junk, with named
// segments, comments and checksums, then a block without a tag directly after
// it (where a reader's search starts), then trailing junk.
TEST(DecompressBuffer, ReturnsEverySegmentOfEveryBlockInOrder) {
  std::string first = "first segment", second = text(700), third = "third";
  std::string archive = "junk before";
  {
    vesktest::VectorWriter out;
    libvesk::Compressor c;
    c.setOutput(&out);
    c.writeLocatorTag();
    c.beginBlock(1);
    vesktest::VectorReader in1(vesktest::toBytes(first));
    c.setInput(&in1);
    c.beginSegment("a.txt", "13");
    c.writePostProcessing();
    c.compress();
    c.finishSegment(sha1Of(first).data());
    vesktest::VectorReader in2(vesktest::toBytes(second));
    c.setInput(&in2);
    c.beginSegment(nullptr, "700+13");
    c.compress();
    c.finishSegment();  // no checksum stored: nothing to check
    c.finishBlock();
    archive += vesktest::toString(out.bytes);
  }
  archive += compressBuffer(third.data(), third.size(), 2);
  archive += "junk after";
  EXPECT_EQ(decompress(archive), first + second + third);
}

TEST(DecompressBuffer, ChecksEveryStoredSHA1) {
  std::string a = text(400), b = "the second block";
  std::string archive =
      compressBuffer(a.data(), a.size(), 1) + compressBuffer(b.data(), b.size(), 1);
  // Flip one bit of the second block's stored digest (its last byte precedes
  // the end-of-block marker): the data still decodes, the check must fail.
  std::string damaged = archive;
  damaged[damaged.size() - 2] ^= 1;
  EXPECT_EQ(errorOf([&] { decompress(damaged); }), "checksum mismatch");
  EXPECT_EQ(decompress(archive), a + b);
}

TEST(DecompressBuffer, InputWithoutABlockIsNoArchive) {
  EXPECT_EQ(errorOf([] { decompressBuffer(nullptr, 0); }), "no archive found");
  EXPECT_EQ(errorOf([] { decompress("plain text, no block in it"); }), "no archive found");
}

// Level 1 needs about 38 MB: refused under a 1 MB limit, accepted under 100 MB.
TEST(DecompressBuffer, RefusesABlockOverTheMemoryLimit) {
  std::string data = text(100);
  std::string archive = compressBuffer(data.data(), data.size(), 1);
  EXPECT_EQ(errorOf([&] { decompress(archive, 1e6); }), "block needs too much memory");
  EXPECT_EQ(decompress(archive, 1e8), data);
}

// Cut anywhere inside the block, an archive fails with a message, never
// returning short data as if it were whole.
TEST(DecompressBuffer, TruncatedArchiveFails) {
  std::string data = text(2000);
  std::string archive = compressBuffer(data.data(), data.size(), 1);
  for (size_t keep :
       {size_t(3), size_t(40), archive.size() / 2, archive.size() - 22, archive.size() - 1}) {
    std::string msg = errorOf([&] { decompress(archive.substr(0, keep)); });
    EXPECT_NE(msg, "") << "kept " << keep << " of " << archive.size() << " bytes";
  }
}

}  // namespace
