// The places of stored pieces: SegmentContinuity's judgement of mvesk's
// comments, and the one-call readers, which must fail rather than return an
// item with a piece lost, out of order or of another length than stated.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libvesk/libvesk.h"
#include "support/testutil.h"

namespace {

using libvesk::SegmentContinuity;
using vesktest::Bytes;
using vesktest::errorOf;
using vesktest::toBytes;
using vesktest::toString;
using vesktest::VectorReader;
using vesktest::VectorWriter;

struct Segment {
  const char* name;
  const char* comment;
  int64_t decoded = -1;  // bytes a decoding reader reports, -1: a reader that only walks
};

// The index of the first segment that place() refuses, -1 for none; the
// refused positions go to *expected and *offset.
int firstRefused(const std::vector<Segment>& segments, bool resume, int64_t* expected = nullptr,
                 int64_t* offset = nullptr) {
  SegmentContinuity order;
  if (resume) order.resume();
  for (size_t i = 0; i < segments.size(); ++i) {
    if (order.place(segments[i].name, segments[i].comment)) {
      if (segments[i].decoded >= 0) order.lengthAgrees(double(segments[i].decoded), false);
      continue;
    }
    if (expected) *expected = order.expected();
    if (offset) *offset = order.offset();
    return int(i);
  }
  return -1;
}

TEST(SegmentContinuity, JudgesThePiecesOfMveskComments) {
  struct Row {
    const char* what;
    std::vector<Segment> segments;
    int refused;  // from the archive's start
    int refusedResumed;
  } rows[] = {
      {"a file in three blocks", {{"f", "1000"}, {"", "1000+1000"}, {"", "500+2000"}}, -1, -1},
      {"files joined by -c", {{"a", "600"}, {"b", "400"}, {"", "500+400"}, {"c", "7"}}, -1, -1},
      {"the same file twice under -c",
       {{"f", "1000"}, {"", "5+1000"}, {"f", "1000"}, {"", "5+1000"}},
       -1,
       -1},
      {"a middle block lost", {{"f", "1000"}, {"", "500+2000"}}, 1, 1},
      {"two blocks swapped", {{"f", "1000"}, {"", "1000+2000"}, {"", "1000+1000"}}, 1, 1},
      {"the first block lost", {{"", "1000+1000"}, {"", "500+2000"}}, 0, -1},
      {"the first two blocks swapped", {{"", "1000+1000"}, {"f", "1000"}}, 0, -1},
      {"a piece after the start of another file", {{"a", "10"}, {"b", "4"}, {"", "5+10"}}, 2, 2},
      // Comments in any other form are not judged; the next one in mvesk's
      // form is taken where it says it stands.
      // Standard input and the stream writers: pieces of unknown length,
      // placed by the counts a decoding reader reports.
      {"a pipe in three blocks",
       {{"", "-1", 1000}, {"", "-1+1000", 1000}, {"", "-1+2000", 5}},
       -1,
       -1},
      {"a pipe's middle block lost", {{"", "-1", 1000}, {"", "-1+2000", 5}}, 1, 1},
      {"a pipe's first block lost", {{"", "-1+1000", 1000}, {"", "-1+2000", 5}}, 0, -1},
      {"a pipe's blocks swapped",
       {{"", "-1", 1000}, {"", "-1+2000", 1000}, {"", "-1+1000", 5}},
       1,
       1},
      {"a pipe's block twice", {{"", "-1", 1000}, {"", "-1+1000", 1000}, {"", "-1+1000", 5}}, 2, 2},
      {"a pipe's piece shorter than the next says", {{"", "-1", 999}, {"", "-1+1000", 5}}, 1, 1},
      {"a full block, then an empty one", {{"", "-1", 1000}, {"", "-1+1000", 0}}, -1, -1},
      {"known lengths after an unknown one",
       {{"", "-1", 10}, {"", "5+10", 5}, {"", "-1+16", 1}},
       2,
       2},
      {"the stream compressor's first block has no comment",
       {{"", "", 1000}, {"", "-1+1000", 1000}, {"", "-1+3000", 1}},
       2,
       2},
      // Walked without decoding, a piece of unknown length is known only to
      // hold bytes: the next must start beyond where it began.
      {"a pipe walked without decoding", {{"", "-1"}, {"", "-1+1000"}, {"", "-1+2000"}}, -1, -1},
      {"a pipe's block lost, walked", {{"", "-1"}, {"", "-1+2000"}}, -1, -1},
      {"a pipe's block twice, walked",
       {{"", "-1"}, {"", "-1+1000"}, {"", "-1+1000"}, {"", "-1+2000"}},
       2,
       2},
      {"a pipe's blocks swapped, walked", {{"", "-1"}, {"", "-1+2000"}, {"", "-1+1000"}}, 2, 2},
      {"a known length after a walked one", {{"", "-1"}, {"", "5+1000"}, {"", "5+1005"}}, -1, -1},
      {"a known length behind a walked one", {{"", "-1"}, {"", "-1+900"}, {"", "5+900"}}, 2, 2},
      {"earlier versions' pipe archives: not judged",
       {{"", "-1", 10}, {"", "-1", 10}, {"", "-1", 10}},
       -1,
       -1},
      {"a named input of unknown size", {{"f", "-1"}, {"", "-1+1000"}, {"", "-1+2000"}}, -1, -1},
      {"another writer's comments", {{"f", "hello"}, {"", "5+77"}, {"", "1+82"}}, -1, -1},
      {"known again after an unknown one", {{"f", "x"}, {"", "5+77"}, {"", "1+83"}}, 2, 2},
      {"leading zeros", {{"f", "10"}, {"", "05+10"}, {"", "5+010"}, {"", "5+99"}}, -1, -1},
      {"a named piece", {{"f", "10"}, {"g", "5+10"}, {"", "5+99"}}, -1, -1},
      {"offset 0, which mvesk never writes", {{"f", "10"}, {"", "5+0"}, {"", "5+99"}}, -1, -1},
      {"an empty comment", {{"f", ""}, {"", "5+99"}}, -1, -1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(firstRefused(row.segments, false), row.refused) << row.what;
    EXPECT_EQ(firstRefused(row.segments, true), row.refusedResumed) << row.what << " (resumed)";
  }
  int64_t expected = -1, offset = -1;
  EXPECT_EQ(
      firstRefused({{"f", "1000"}, {"", "1000+1000"}, {"", "500+3000"}}, false, &expected, &offset),
      2);
  EXPECT_EQ(expected, 2000);
  EXPECT_EQ(offset, 3000);
  // Where only a bound is known, the refusal says so.
  SegmentContinuity order;
  order.place("", "-1");
  order.place("", "-1+1000");
  EXPECT_FALSE(order.place("", "-1+1000"));
  EXPECT_TRUE(order.endsBeyond());
  EXPECT_EQ(order.expected(), 1000);
  order.place("f", "10");
  EXPECT_FALSE(order.place("", "10+20"));
  EXPECT_FALSE(order.endsBeyond());
}

TEST(SegmentContinuity, HoldsUncheckedSegmentsToTheirStatedLength) {
  SegmentContinuity order;
  order.place("f", "3");
  EXPECT_EQ(order.statedLength(), 3);
  EXPECT_TRUE(order.lengthAgrees(3, false));
  EXPECT_FALSE(order.lengthAgrees(2, false));
  EXPECT_FALSE(order.lengthAgrees(4, false));
  // A matching checksum shows the bytes are what was stored, as for an input
  // that changed size while it was compressed.
  EXPECT_TRUE(order.lengthAgrees(2, true));
  order.place("", "5+3");
  EXPECT_EQ(order.statedLength(), 5);
  EXPECT_FALSE(order.lengthAgrees(3, false));
  order.place("", "-1");
  EXPECT_EQ(order.statedLength(), -1);
  EXPECT_TRUE(order.lengthAgrees(12345, false));
  order.place("", "-1+12345");
  EXPECT_EQ(order.statedLength(), -1);
  EXPECT_TRUE(order.lengthAgrees(7, false));
}

// An archive as mvesk writes one: each piece in its own block after a tag.
struct Piece {
  std::string name, comment, data;
  bool checksum = true;
};

Bytes archiveOf(const std::vector<Piece>& pieces) {
  VectorWriter out;
  for (const Piece& p : pieces) {
    libvesk::Compressor c;
    c.setOutput(&out);
    c.writeLocatorTag();
    c.beginBlock(1);
    c.beginSegment(p.name.c_str(), p.comment.c_str());
    c.writePostProcessing();
    VectorReader in(toBytes(p.data));
    c.setInput(&in);
    c.compress(-1);
    libvesk::SHA1 sha1;
    for (char ch : p.data) sha1.put(ch);
    c.finishSegment(p.checksum ? sha1.digest() : nullptr);
    c.finishBlock();
  }
  return out.bytes;
}

// Runs both one-call readers on the archive; both must agree. Returns the
// message, and the data in *data when there is none.
std::string readBoth(const Bytes& archive, std::string* data) {
  VectorReader in(archive);
  VectorWriter out;
  const std::string streamed = errorOf([&] { libvesk::decompressStream(&in, &out); });
  std::string buffered;
  const std::string message =
      errorOf([&] { buffered = libvesk::decompressBuffer(archive.data(), archive.size()); });
  EXPECT_EQ(streamed, message);
  if (message.empty()) {
    EXPECT_EQ(toString(out.bytes), buffered);
  }
  *data = buffered;
  return message;
}

TEST(OneCallReaders, FailOnAPieceLostOrOutOfPlace) {
  const Piece a{"f", "4", "abcd"}, b{"", "4+4", "efgh"}, c{"", "2+8", "ij"};
  const std::string hole = "a piece of a stored item is missing or out of order";
  struct Row {
    const char* what;
    std::vector<Piece> pieces;
    const char* message;
    const char* data;
  } rows[] = {
      {"whole", {a, b, c}, "", "abcdefghij"},
      {"the middle block lost", {a, c}, hole.c_str(), nullptr},
      {"the first block lost", {b, c}, hole.c_str(), nullptr},
      {"two blocks swapped", {a, c, b}, hole.c_str(), nullptr},
      {"the first two swapped", {b, a, c}, hole.c_str(), nullptr},
      {"two files joined", {a, b, Piece{"g", "1", "z"}}, "", "abcdefghz"},
      {"a shorter piece without checksum",
       {a, Piece{"", "4+4", "efg", false}},
       "segment length differs from its comment",
       nullptr},
      {"a longer piece without checksum",
       {Piece{"f", "4", "abcde", false}},
       "segment length differs from its comment",
       nullptr},
      // What mvesk writes for an input that grew while it was read.
      {"a longer piece with its checksum", {Piece{"f", "4", "abcde"}}, "", "abcde"},
  };
  for (const Row& row : rows) {
    std::string data;
    EXPECT_EQ(readBoth(archiveOf(row.pieces), &data), row.message) << row.what;
    if (row.data) {
      EXPECT_EQ(data, row.data) << row.what;
    }
  }
}

TEST(OneCallReaders, DecompressStreamChecksTheStoredChecksums) {
  Bytes archive = archiveOf({Piece{"f", "4", "abcd"}});
  // The last 21 bytes before the end-of-block byte are the trailer.
  archive[archive.size() - 5] ^= 1;
  std::string data;
  EXPECT_EQ(readBoth(archive, &data), "checksum mismatch");
}

TEST(OneCallReaders, AChangedHeaderByteNeverGivesWrongData) {
  // Every value of every byte of a one-block buffer's header (magic, level,
  // machine, the description's length and its first bytes): the result is
  // the data exactly, or a failure.
  const std::string text = "The header of a block says how to read all the rest.";
  const std::string archive = libvesk::compressBuffer(text.data(), text.size(), 1);
  for (size_t at = 0; at < 12; ++at) {
    for (int v = 0; v < 256; ++v) {
      if (v == (archive[at] & 255)) continue;
      std::string changed = archive;
      changed[at] = char(v);
      std::string out;
      const std::string message =
          errorOf([&] { out = libvesk::decompressBuffer(changed.data(), changed.size(), 1e9); });
      if (message.empty()) {
        EXPECT_EQ(out, text) << "byte " << at << " set to " << v;
      }
    }
  }
}

}  // namespace
