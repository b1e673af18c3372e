// The archive writer and reader: exact bytes, the state machines' transitions,
// round trips at every level and under custom models, post-processing, and the
// one-call helpers.
#include <algorithm>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "libvesk/libvesk.h"
#include "support/archive_builder.h"
#include "support/testutil.h"

namespace {

using libvesk::Compressor;
using libvesk::Decompressor;
using libvesk::SHA1;
using vesktest::ArchiveBuilder;
using vesktest::builtinDescription;
using vesktest::Bytes;
using vesktest::Description;
using vesktest::errorOf;
using vesktest::orderHashProgram;
using vesktest::toBytes;
using vesktest::toString;
using vesktest::VectorReader;
using vesktest::VectorWriter;

Bytes sha1Of(const Bytes& data) {
  SHA1 h;
  for (unsigned char c : data) h.put(c);
  const char* d = h.digest();
  return Bytes(d, d + 20);
}

const char* chars(const Bytes& b) { return reinterpret_cast<const char*>(b.data()); }

// --- Test data ---

Bytes englishText(size_t size, unsigned seed) {
  static const char* words[] = {"the",    "of",    "and",     "to",     "in",   "a",     "is",
                                "that",   "for",   "it",      "as",     "was",  "with",  "be",
                                "by",     "on",    "not",     "he",     "this", "are",   "or",
                                "his",    "from",  "at",      "which",  "but",  "Model", "context",
                                "mixing", "block", "archive", "segment"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) {
    s += words[rng() % (sizeof words / sizeof words[0])];
    s += rng() % 9 == 0 ? ".\n" : " ";
  }
  s.resize(size);
  return toBytes(s);
}

// Records of little-endian numbers and zero-padded names: typical binary data.
Bytes binaryRecords(int count) {
  Bytes b;
  for (int i = 0; i < count; ++i) {
    unsigned v = unsigned(i) * 2654435761u;
    for (int k = 0; k < 4; ++k) b.push_back((unsigned char)(i >> (8 * k)));
    for (int k = 0; k < 4; ++k) b.push_back((unsigned char)(v >> (8 * k)));
    std::string name = "rec" + std::to_string(i * 7);
    name.resize(8);
    b.insert(b.end(), name.begin(), name.end());
  }
  return b;
}

Bytes randomBytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(size);
  for (unsigned char& c : b) c = (unsigned char)rng();
  return b;
}

Bytes repetitive() {
  std::string s;
  for (int i = 0; i < 120; ++i) s += "the same phrase, over and over. ";
  s += std::string(1000, 'z');
  return toBytes(s);
}

unsigned testSeed() { return unsigned(::testing::UnitTest::GetInstance()->random_seed()); }

// --- Models ---

struct Model {
  std::string label;
  int level;  // a built-in level, or 0 for the description below
  Bytes description;
  int builtin;  // what the reader recognises the description as

  void begin(Compressor& c) const {
    if (level)
      c.beginBlock(level);
    else
      c.beginBlock(chars(description));
  }
};

Model builtinLevel(int level) {
  return {"level " + std::to_string(level), level, builtinDescription(level), level};
}

Model custom(const std::string& label, const Description& d) { return {label, 0, d.bytes(), 0}; }

std::vector<Model> customModels() {
  // Component records: type byte, then parameters.
  const unsigned char CONST = 1, CM = 2, ICM = 3, MATCH = 4, AVG = 5, MIX2 = 6, MIX = 7, ISSE = 8,
                      SSE = 9;
  std::vector<Model> models;
  Description d;
  d = Description();
  d.hh = 0;
  models.push_back(custom("CM limit 0", d.comp({CM, 12, 0}).program(orderHashProgram(0, 1))));
  d = Description();
  models.push_back(custom("CM limits 1 and 255, AVG", d.comp({CM, 12, 1})
                                                          .comp({CM, 16, 255})
                                                          .comp({AVG, 0, 1, 100})
                                                          .program(orderHashProgram(0, 2))));
  d = Description();
  models.push_back(custom("ICM, ISSE, CM, MIX2, SSE", d.comp({ICM, 10})
                                                          .comp({ISSE, 12, 0})
                                                          .comp({CM, 12, 30})
                                                          .comp({MIX2, 8, 1, 2, 20, 255})
                                                          .comp({SSE, 10, 3, 20, 30})
                                                          .program(orderHashProgram(0, 3))));
  d = Description();
  models.push_back(custom("CONST, CM, MATCH, MIX, SSE", d.comp({CONST, 200})
                                                            .comp({CM, 14, 60})
                                                            .comp({MATCH, 12, 16})
                                                            .comp({MIX, 6, 0, 3, 16, 255})
                                                            .comp({SSE, 8, 3, 32, 255})
                                                            .program(orderHashProgram(1, 4))));
  d = Description();
  models.push_back(
      custom("ICMs and ISSE, MIX then MIX2 with mask 0", d.comp({ICM, 8})
                                                             .comp({ICM, 12})
                                                             .comp({ISSE, 14, 1})
                                                             .comp({MIX, 0, 0, 3, 8, 0})
                                                             .comp({MIX2, 0, 3, 2, 30, 0})
                                                             .program(orderHashProgram(0, 3))));
  // MATCH alone predicts the block: h[0] = hash of the last 6 bytes.
  d = Description();
  d.hh = 0;
  models.push_back(custom("MATCH alone", d.comp({MATCH, 16, 18})
                                             .program({17, 104, 74, 4, 28, 59, 10, 59, 10, 59, 10,
                                                       59, 10, 59, 10, 59, 112, 56})));
  d = Description();
  models.push_back(custom("SSE over CONST, AVG with CM", d.comp({CONST, 60})
                                                             .comp({SSE, 4, 0, 1, 1})
                                                             .comp({CM, 10, 2})
                                                             .comp({AVG, 1, 2, 200})
                                                             .program(orderHashProgram(1, 2))));
  // The level-2 model with a larger byte memory is still recognised as level 2.
  Bytes level2 = builtinDescription(2);
  level2[3] = 4;
  models.push_back({"level 2 with hm 4", 0, level2, 2});
  return models;
}

// --- The round-trip helper ---

// Compresses data as one named, checksummed segment under the model, then reads
// it back whole, in pieces, and (for built-in levels) through the one-call
// helpers, which must produce the same coded data.
void verifyRoundTrip(const Model& m, const Bytes& data) {
  SCOPED_TRACE(m.label + ", " + std::to_string(data.size()) + " bytes");
  const Bytes digest = sha1Of(data);
  Bytes archive;
  {
    VectorReader in(data);
    VectorWriter out;
    Compressor c;
    c.setInput(&in);
    c.setOutput(&out);
    m.begin(c);
    c.beginSegment("item", "a comment");
    c.writePostProcessing();
    EXPECT_FALSE(c.compress(-1));
    c.finishSegment(chars(digest));
    c.finishBlock();
    archive = out.bytes;
  }
  {
    VectorReader in(archive);
    VectorWriter out, name, comment;
    SHA1 hasher;
    Decompressor d;
    d.setInput(&in);
    d.setOutput(&out);
    d.setHasher(&hasher);
    ASSERT_TRUE(d.seekBlock());
    EXPECT_EQ(d.builtinModel(), m.builtin);
    ASSERT_TRUE(d.nextSegment(&name));
    d.readSegmentComment(&comment);
    EXPECT_FALSE(d.decompress(-1));
    char trailer[21];
    d.readSegmentTrailer(trailer);
    EXPECT_EQ(out.bytes, data);
    EXPECT_EQ(toString(name.bytes), "item");
    EXPECT_EQ(toString(comment.bytes), "a comment");
    EXPECT_EQ(trailer[0], 1);
    EXPECT_EQ(Bytes(trailer + 1, trailer + 21), digest);
    const char* got = hasher.digest();
    EXPECT_EQ(Bytes(got, got + 20), digest);
    EXPECT_FALSE(d.nextSegment());
    EXPECT_FALSE(d.seekBlock());
    EXPECT_EQ(in.pos, archive.size());
  }
  {
    VectorReader in(archive);
    VectorWriter out;
    Decompressor d;
    d.setInput(&in);
    d.setOutput(&out);
    ASSERT_TRUE(d.seekBlock());
    ASSERT_TRUE(d.nextSegment());
    d.readSegmentComment();
    EXPECT_TRUE(d.decompress(0));  // takes in the selection byte only
    EXPECT_TRUE(out.bytes.empty());
    int calls = 0;
    while (d.decompress(7)) ++calls;
    EXPECT_EQ(calls, int(data.size() / 7));
    EXPECT_EQ(out.bytes, data);
    d.readSegmentTrailer();
    EXPECT_FALSE(d.nextSegment());
  }
  if (m.level) {
    VectorReader in(data);
    VectorWriter plain;
    libvesk::compressStream(&in, &plain, m.level);
    // Same header and coded data; no name, comment or checksum.
    const size_t header = 5 + m.description.size();
    const size_t segmentHeader = 1 + 5 + 10 + 1;
    Bytes expected(archive.begin(), archive.begin() + long(header));
    expected.insert(expected.end(), {1, 0, 0, 0});
    expected.insert(expected.end(), archive.begin() + long(header + segmentHeader),
                    archive.end() - 22);
    expected.insert(expected.end(), {0xFE, 0xFF});
    EXPECT_EQ(plain.bytes, expected);
    VectorReader in2(plain.bytes);
    VectorWriter out;
    libvesk::decompressStream(&in2, &out);
    EXPECT_EQ(out.bytes, data);
  }
}

TEST(RoundTrip, BuiltinLevels) {
  const unsigned seed = testSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  const std::vector<Bytes> inputs = {
      {},          {'a'}, {0}, englishText(3000, 1), binaryRecords(100), randomBytes(2000, seed),
      repetitive()};
  for (int level = 1; level <= libvesk::builtinLevels(); ++level)
    for (const Bytes& data : inputs) verifyRoundTrip(builtinLevel(level), data);
}

TEST(RoundTrip, CustomModels) {
  const unsigned seed = testSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  const std::vector<Bytes> inputs = {
      {}, {'q'}, englishText(1500, 2), binaryRecords(40), randomBytes(500, seed), repetitive()};
  for (const Model& m : customModels())
    for (const Bytes& data : inputs) verifyRoundTrip(m, data);
}

// Bytes of coded data (the archive less its header, segment framing and
// trailer) for data as one segment.
size_t codedSize(const Model& m, const Bytes& data) {
  VectorReader in(data);
  VectorWriter out;
  Compressor c;
  c.setInput(&in);
  c.setOutput(&out);
  m.begin(c);
  c.beginSegment();
  c.writePostProcessing();
  c.compress();
  c.finishSegment();
  c.finishBlock();
  return out.bytes.size() - (5 + m.description.size() + 4 + 4 + 2);
}

TEST(Compression, ModelsLearnTheData) {
  // Every model must actually predict: repetitive data shrinks to a fraction.
  // The built-in models shrink it far more and add under 1% to random data.
  const Bytes rep = repetitive(), noise = randomBytes(4000, 7);
  for (const Model& m : customModels()) EXPECT_LT(codedSize(m, rep), rep.size() / 3) << m.label;
  for (int level = 1; level <= libvesk::builtinLevels(); ++level) {
    EXPECT_LT(codedSize(builtinLevel(level), rep), rep.size() / 20) << level;
    EXPECT_LT(codedSize(builtinLevel(level), noise), noise.size() + noise.size() / 100) << level;
  }
}

TEST(Compression, HigherLevelsCompressTextBetter) {
  const Bytes text = englishText(6000, 3);
  size_t s1 = codedSize(builtinLevel(1), text);
  size_t s2 = codedSize(builtinLevel(2), text);
  size_t s3 = codedSize(builtinLevel(3), text);
  EXPECT_LT(s1, text.size() / 3);
  EXPECT_LT(s2, s1);
  EXPECT_LT(s3, s2);
}

// --- Exact bytes written ---

// A level-1 block holding one empty segment, no name, comment or checksum.
//
// The coded data is the selection byte 0 followed by the end code. From fresh
// registers (low 1, high 0xFFFFFFFF) the not-end flag (a 0 under p = 0) moves
// low to 2. Every bit of the byte 0 then finds both components in state 0 of a
// fresh bucket (the contexts are 0 before the first byte; each bit uses another
// node of the nibble's bucket, the second nibble another bucket), so only two
// things change from bit to bit: the ICM's probability for state 0,
// cm += (0 - (cm >> 8)) >> 2, starting at 2^22, and the ISSE's weights for
// state 0, w0 += (p0 * err + 4096) >> 13 and w1 += (err + 16) >> 5 with
// err = -squash(p1), starting at 32768 and 0. With p0 = stretch(cm >> 8),
// p1 = (w0 * p0 + 64 * w1) >> 16 and p = 2 * squash(p1) + 1:
//
//   bit  cm       p0  w0     w1     p1  p      low after coding the 0
//   7    4194304   0  32768      0   0  32769  0x80010001
//   6    4190208   0  32768   -512  -1  32513  0xBF810100
//   5    4186116   0  32768  -1020  -1  32513  0xDF804200
//   4    4182028   0  32768  -1528  -2  32257  0xEF7F4204
//   3    4177944   0  32768  -2032  -2  32257  0xF79EB007
//   2    4173864  -1  32768  -2536  -3  32001  0xFBB63C75
//   1    4169788  -1  32770  -3036  -4  31745  0xFDC9FB76
//   0    4165716  -1  32772  -3532  -4  31745  0xFEDC27DF
//
// high stays 0xFFFFFFFF throughout (a 0 takes the upper part), so nothing is
// written until the end code narrows the range to low and flushes its four
// bytes: FE DC 27 DF.
TEST(Compressor, EmptySegmentBlockAtLevel1HasExactBytes) {
  VectorWriter out;
  VectorReader in(Bytes{});
  Compressor c;
  c.setOutput(&out);
  c.setInput(&in);
  c.beginBlock(1);
  c.beginSegment();
  c.writePostProcessing();
  EXPECT_FALSE(c.compress());
  c.finishSegment();
  c.finishBlock();
  Bytes expected = ArchiveBuilder()
                       .blockHeader(builtinDescription(1))
                       .segmentHeader()
                       .coded({0xFE, 0xDC, 0x27, 0xDF})
                       .endOfSegment()
                       .noChecksum()
                       .endOfBlock()
                       .bytes;
  EXPECT_EQ(expected.size(), 47u);
  EXPECT_EQ(out.bytes, expected);
}

TEST(Compressor, WritesTagNameCommentAndChecksumAsGiven) {
  VectorWriter out;
  VectorReader in(Bytes{});
  Compressor c;
  c.setOutput(&out);
  c.setInput(&in);
  c.writeLocatorTag();
  c.beginBlock(2);
  c.beginSegment("n\xE9", "c");
  c.writePostProcessing();
  c.compress();
  Bytes sum(20);
  for (int i = 0; i < 20; ++i) sum[size_t(i)] = (unsigned char)(i * 13);
  c.finishSegment(chars(sum));
  c.finishBlock();
  Bytes head = ArchiveBuilder()
                   .tag()
                   .blockHeader(builtinDescription(2))
                   .segmentStart()
                   .name("n\xE9")
                   .comment("c")
                   .reserved()
                   .bytes;
  ASSERT_GE(out.bytes.size(), head.size() + 4 + 4 + 21 + 1);
  EXPECT_EQ(Bytes(out.bytes.begin(), out.bytes.begin() + long(head.size())), head);
  Bytes tail = ArchiveBuilder().endOfSegment().checksum(sum).endOfBlock().bytes;
  EXPECT_EQ(Bytes(out.bytes.end() - long(tail.size()), out.bytes.end()), tail);

  VectorReader r(out.bytes);
  VectorWriter name;
  Decompressor d;
  d.setInput(&r);
  ASSERT_TRUE(d.seekBlock());
  ASSERT_TRUE(d.nextSegment(&name));
  EXPECT_EQ(toString(name.bytes), "n\xE9");
}

TEST(Compressor, CompressCountsAndEndOfInput) {
  VectorWriter out;
  VectorReader in(toBytes("four"));
  Compressor c;
  c.setOutput(&out);
  c.setInput(&in);
  c.beginBlock(1);
  c.beginSegment();
  c.writePostProcessing();
  size_t before = out.bytes.size();
  EXPECT_TRUE(c.compress(0));
  EXPECT_EQ(out.bytes.size(), before);
  EXPECT_EQ(in.pos, 0u);
  EXPECT_TRUE(c.compress(1));
  EXPECT_EQ(in.pos, 1u);
  EXPECT_FALSE(c.compress(10));  // 3 bytes left
  EXPECT_FALSE(c.compress(-1));
  c.finishSegment();
  c.finishBlock();
  VectorReader r(out.bytes);
  VectorWriter data;
  libvesk::decompressStream(&r, &data);
  EXPECT_EQ(toString(data.bytes), "four");
}

TEST(Compressor, LevelsOutsideTheTableAreReported) {
  struct Row {
    int level;
    const char* message;
  } rows[] = {{0, "compression level must be at least 1"},
              {-3, "compression level must be at least 1"},
              {libvesk::builtinLevels() + 1, "compression level too high"},
              {100, "compression level too high"}};
  for (const Row& row : rows) {
    VectorWriter out;
    Compressor c;
    c.setOutput(&out);
    EXPECT_EQ(errorOf([&] { c.beginBlock(row.level); }), row.message) << row.level;
  }
}

// --- Several segments and blocks ---

struct Item {
  std::string name, comment;
  Bytes data;
  bool checksum;
};

// Writes one block holding the items; program is the post-processing program
// and transform what compress is fed for each item's data.
void writeBlock(Compressor& c, VectorWriter& out, const Model& m, const std::vector<Item>& items,
                bool tag, const char* program = nullptr,
                const std::function<Bytes(const Bytes&)>& transform = nullptr) {
  c.setOutput(&out);
  if (tag) c.writeLocatorTag();
  m.begin(c);
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    Bytes fed = transform ? transform(it.data) : it.data;
    VectorReader in(fed);
    c.setInput(&in);
    c.beginSegment(it.name.c_str(), it.comment.c_str());
    if (i == 0) c.writePostProcessing(program);
    c.compress(-1);
    Bytes sum = sha1Of(it.data);
    c.finishSegment(it.checksum ? chars(sum) : nullptr);
  }
  c.finishBlock();
}

// Reads every block and segment, decoding all, and checks them against blocks.
void readAll(const Bytes& archive, const std::vector<std::vector<Item>>& blocks,
             const std::vector<int>& builtin) {
  VectorReader in(archive);
  Decompressor d;
  d.setInput(&in);
  for (size_t b = 0; b < blocks.size(); ++b) {
    SCOPED_TRACE("block " + std::to_string(b));
    ASSERT_TRUE(d.seekBlock());
    EXPECT_EQ(d.builtinModel(), builtin[b]);
    for (const Item& it : blocks[b]) {
      VectorWriter name, comment, out;
      SHA1 hasher;
      d.setOutput(&out);
      d.setHasher(&hasher);
      ASSERT_TRUE(d.nextSegment(&name));
      d.readSegmentComment(&comment);
      EXPECT_FALSE(d.decompress());
      char trailer[21];
      d.readSegmentTrailer(trailer);
      EXPECT_EQ(toString(name.bytes), it.name);
      EXPECT_EQ(toString(comment.bytes), it.comment);
      EXPECT_EQ(out.bytes, it.data) << it.name;
      EXPECT_EQ(trailer[0], it.checksum ? 1 : 0);
      const char* got = hasher.digest();
      if (it.checksum) {
        EXPECT_EQ(Bytes(trailer + 1, trailer + 21), Bytes(got, got + 20));
      }
    }
    EXPECT_FALSE(d.nextSegment());
  }
  EXPECT_FALSE(d.seekBlock());
  EXPECT_EQ(in.pos, archive.size());
}

std::vector<Item> threeItems(unsigned seed) {
  return {{"first", "1", englishText(700, seed), true},
          {"", "", {}, false},
          {"third", "", binaryRecords(20), true}};
}

TEST(Archive, SeveralSegmentsAndBlocksInOneStream) {
  const std::vector<std::vector<Item>> blocks = {
      threeItems(4),
      {{"only", "x", repetitive(), true}},
      {{"a", "", toBytes("short"), false}, {"b", "", englishText(300, 5), true}},
      threeItems(6)};
  const std::vector<Model> models = {builtinLevel(1), builtinLevel(2), customModels()[2],
                                     builtinLevel(3)};
  VectorWriter out;
  Compressor c;  // one Compressor writes all blocks in turn
  for (size_t b = 0; b < blocks.size(); ++b) writeBlock(c, out, models[b], blocks[b], b == 2);
  readAll(out.bytes, blocks, {1, 2, 0, 3});
}

// Everything a structure-only pass sees, block by block: the estimate, the
// built-in model, names, comments, trailers and where the reader stood.
std::string structureOf(const Bytes& archive, bool scan) {
  VectorReader in(archive);
  Decompressor d;
  d.setInput(&in);
  std::string seen;
  double memory = -1;
  while (scan ? d.scanBlock(&memory) : d.seekBlock(&memory)) {
    seen += "block " + std::to_string(memory) + " " + std::to_string(d.builtinModel()) + "\n";
    VectorWriter name, comment;
    while (d.nextSegment(&name)) {
      d.readSegmentComment(&comment);
      char trailer[21] = {};
      d.readSegmentTrailer(trailer);
      seen += toString(name.bytes) + "|" + toString(comment.bytes) + "|" +
              vesktest::hex(trailer, trailer[0] ? 21 : 1) + "|" + std::to_string(in.pos) + "\n";
      name.bytes.clear();
      comment.bytes.clear();
    }
    seen += "end " + std::to_string(in.pos) + "\n";
  }
  return seen;
}

TEST(Archive, ScanningFindsWhatSeekingFindsWithoutAModel) {
  const std::vector<std::vector<Item>> blocks = {
      threeItems(11), {{"only", "x", repetitive(), true}}, threeItems(12)};
  const std::vector<Model> models = {builtinLevel(3), customModels()[1], builtinLevel(1)};
  VectorWriter out;
  Compressor c;
  // Junk before the first block: only tagged blocks are found after it.
  out.bytes = toBytes("junk");
  for (size_t b = 0; b < blocks.size(); ++b) writeBlock(c, out, models[b], blocks[b], true);
  const std::string seeking = structureOf(out.bytes, false);
  EXPECT_EQ(std::count(seeking.begin(), seeking.end(), '\n'), 5 + 3 + 5) << seeking;
  EXPECT_EQ(structureOf(out.bytes, true), seeking);
}

TEST(Decompressor, ScanningNeitherBuildsNorRefusesAModel) {
  // One ICM of 2^30 buckets: 2^36 bytes of tables, more than an Array can
  // hold, so building it fails and a memory limit refuses it. The estimate
  // adds the machine's memories (h 2^3 words, m 2^3 bytes, post-processing 1
  // word and 1 byte) and the description (hsize 10, plus 300).
  const double need = 64 * 1073741824.0 + 1024 + (32 + 8 + 4 + 1) + (10 + 300);
  const Bytes archive =
      ArchiveBuilder()
          .blockHeader(Description().comp({libvesk::ICM, 30}).program({56}).bytes())
          .segmentHeader("n", "c")
          .coded({1, 2, 3, 4})
          .endOfSegment()
          .noChecksum()
          .endOfBlock()
          .bytes;
  {
    VectorReader in(archive);
    Decompressor d;
    d.setInput(&in);
    d.setMemoryLimit(1e6);
    double memory = 0;
    EXPECT_EQ(errorOf([&] { d.seekBlock(&memory); }), "block needs too much memory");
    EXPECT_EQ(memory, need);
  }
  EXPECT_EQ(errorOf([&] {
              VectorReader in(archive);
              Decompressor d;
              d.setInput(&in);
              d.seekBlock();
            }),
            "Array too big");
  EXPECT_EQ(structureOf(archive, true), "block " + std::to_string(need) + " 0\nn|c|00|" +
                                            std::to_string(archive.size() - 1) + "\nend " +
                                            std::to_string(archive.size()) + "\n");
}

TEST(Archive, SkippingASegmentSkipsTheRestOfItsBlockOnly) {
  const std::vector<Item> first = threeItems(8);
  const std::vector<Item> second = {{"next", "", englishText(400, 9), true},
                                    {"more", "", englishText(50, 10), true}};
  // How the first segment of the first block is left: not decoded at all, or
  // partly decoded.
  for (int decodedFirst : {-1, 0, 3, 699}) {
    SCOPED_TRACE("decoded " + std::to_string(decodedFirst));
    VectorWriter out;
    Compressor c;
    writeBlock(c, out, builtinLevel(1), first, false);
    writeBlock(c, out, builtinLevel(1), second, false);

    VectorReader in(out.bytes);
    VectorWriter data;
    Decompressor d;
    d.setInput(&in);
    d.setOutput(&data);
    ASSERT_TRUE(d.seekBlock());
    ASSERT_TRUE(d.nextSegment());
    d.readSegmentComment();
    if (decodedFirst >= 0) {
      EXPECT_TRUE(d.decompress(decodedFirst));
    }
    const long decoded = std::max(decodedFirst, 0);
    EXPECT_EQ(data.bytes, Bytes(first[0].data.begin(), first[0].data.begin() + decoded));
    // The remaining segments of the block are passed over: their names,
    // comments and trailers are still read.
    for (const Item& it : first) {
      if (&it != &first[0]) {
        VectorWriter name;
        ASSERT_TRUE(d.nextSegment(&name));
        EXPECT_EQ(toString(name.bytes), it.name);
        d.readSegmentComment();
      }
      char trailer[21];
      d.readSegmentTrailer(trailer);
      EXPECT_EQ(trailer[0], it.checksum ? 1 : 0);
      if (it.checksum) {
        EXPECT_EQ(Bytes(trailer + 1, trailer + 21), sha1Of(it.data));
      }
    }
    EXPECT_FALSE(d.nextSegment());
    // The next block starts clean and decodes.
    for (const Item& it : second) {
      data.bytes.clear();
      if (&it == &second[0]) {
        ASSERT_TRUE(d.seekBlock());
      }
      ASSERT_TRUE(d.nextSegment());
      d.readSegmentComment();
      EXPECT_FALSE(d.decompress());
      d.readSegmentTrailer();
      EXPECT_EQ(data.bytes, it.data);
    }
    EXPECT_FALSE(d.nextSegment());
    EXPECT_FALSE(d.seekBlock());
  }
}

TEST(Archive, DecodingExactlyASegmentLeavesTheEndCodeForLater) {
  const std::vector<Item> items = {{"five", "", toBytes("12345"), true},
                                   {"empty", "", {}, true},
                                   {"last", "", toBytes("xyz"), true}};
  VectorWriter out;
  Compressor c;
  writeBlock(c, out, builtinLevel(2), items, false);
  VectorReader in(out.bytes);
  VectorWriter data;
  Decompressor d;
  d.setInput(&in);
  d.setOutput(&data);
  ASSERT_TRUE(d.seekBlock());
  ASSERT_TRUE(d.nextSegment());
  d.readSegmentComment();
  EXPECT_TRUE(d.decompress(5));  // the end code is not decoded yet
  EXPECT_EQ(toString(data.bytes), "12345");
  EXPECT_FALSE(d.decompress(1));  // decodes the end code only
  EXPECT_EQ(toString(data.bytes), "12345");
  d.readSegmentTrailer();
  // The block is still being decoded, so the later segments decode too.
  ASSERT_TRUE(d.nextSegment());
  d.readSegmentComment();
  EXPECT_FALSE(d.decompress(-1));  // an empty later segment
  d.readSegmentTrailer();
  ASSERT_TRUE(d.nextSegment());
  d.readSegmentComment();
  EXPECT_FALSE(d.decompress(100));
  EXPECT_EQ(toString(data.bytes), "12345xyz");
  d.readSegmentTrailer();
  EXPECT_FALSE(d.nextSegment());
}

// Decoding hands the data on in spans. Up to a failure in the middle of
// one, every byte decoded before it has gone out, exactly as when each
// call decodes a single byte; the hasher gets the same bytes.
TEST(Decompressor, SpansDeliverWhatSingleBytesDeliverUpToAFailure) {
  const Bytes text = englishText(20000, 5);
  const std::string archive = libvesk::compressBuffer(text.data(), text.size(), 1);
  struct Run {
    Bytes out;
    double hashed = 0;
    std::string error;
  };
  auto decode = [&archive](size_t keep, int step) {
    libvesk::MemoryReader in(archive.data(), keep);
    VectorWriter out;
    SHA1 sha;
    Decompressor d;
    d.setInput(&in);
    d.setOutput(&out);
    d.setHasher(&sha);
    Run r;
    r.error = errorOf([&] {
      if (!d.seekBlock() || !d.nextSegment()) return;
      d.readSegmentComment();
      while (d.decompress(step)) {
      }
    });
    r.out = out.bytes;
    r.hashed = sha.byteCount();
    return r;
  };
  for (size_t keep : {archive.size() / 2, archive.size() - 30}) {
    const Run spans = decode(keep, -1), single = decode(keep, 1);
    EXPECT_EQ(spans.error, "unexpected end of file") << keep;
    EXPECT_EQ(spans.error, single.error) << keep;
    EXPECT_GT(spans.out.size(), 1000u) << keep;
    EXPECT_TRUE(spans.out == single.out)
        << keep << ": " << spans.out.size() << " bytes against " << single.out.size();
    EXPECT_TRUE(std::equal(spans.out.begin(), spans.out.end(), text.begin())) << keep;
    EXPECT_EQ(spans.hashed, double(spans.out.size())) << keep;
  }
  const Run whole = decode(archive.size(), 4096);
  EXPECT_EQ(whole.error, "");
  EXPECT_TRUE(whole.out == text);
}

// A MemoryReader hands over spans up to its end, and a Reader or Writer
// that has only the single-byte forms serves the span forms through them.
TEST(Streams, SpanFormsMatchSingleBytes) {
  const std::string bytes = "0123456789";
  libvesk::MemoryReader bounded(bytes.data(), bytes.size());
  char buf[16] = {};
  EXPECT_EQ(bounded.read(buf, 4), 4u);
  EXPECT_EQ(bounded.get(), '4');
  EXPECT_EQ(bounded.read(buf + 4, 16), 5u);
  EXPECT_EQ(std::string(buf, 9), "012356789");
  EXPECT_EQ(bounded.read(buf, 3), 0u);
  EXPECT_EQ(bounded.get(), -1);
  libvesk::MemoryReader endless(bytes.data());
  EXPECT_EQ(endless.read(buf, 10), 10u);
  EXPECT_EQ(std::string(buf, 10), bytes);

  VectorReader single(toBytes(bytes));
  EXPECT_EQ(single.libvesk::Reader::read(buf, 6), 6u);
  EXPECT_EQ(single.libvesk::Reader::read(buf + 6, 16), 4u);
  EXPECT_EQ(std::string(buf, 10), bytes);
  VectorWriter out;
  out.libvesk::Writer::write(
      "\xFF"
      "ab",
      3);
  EXPECT_TRUE(out.bytes == (Bytes{0xFF, 'a', 'b'}));
  libvesk::StringWriter text;
  text.put('x');
  text.write(bytes.data(), 3);
  EXPECT_EQ(text.s, "x012");
}

// --- Post-processing ---

TEST(Archive, PostProcessingProgramRestoresTheData) {
  // Delta decoding, with its running sum in register c carried from byte to
  // byte and from segment to segment:
  //   0: gt 255; 2: jif +3 (to halt at the end of a segment); 4: add c;
  //   5: out; 6: mov c,a; 7: halt
  const Bytes program = {8, 0, 239, 255, 39, 3, 130, 57, 80, 56};
  const std::vector<Item> items = {{"one", "", englishText(900, 11), true},
                                   {"two", "", binaryRecords(30), true},
                                   {"three", "", {}, true}};
  unsigned char prev = 0;
  auto delta = [&prev](const Bytes& data) {
    Bytes d;
    for (unsigned char c : data) {
      d.push_back((unsigned char)(c - prev));
      prev = c;
    }
    return d;
  };
  for (int level = 1; level <= libvesk::builtinLevels(); ++level) {
    prev = 0;
    VectorWriter out;
    Compressor c;
    writeBlock(c, out, builtinLevel(level), items, false, chars(program), delta);
    // The trailers hold the digests of the restored data, which readAll
    // compares with what the reader's hasher saw.
    readAll(out.bytes, {items}, {level});
  }
}

// --- Finding blocks ---

TEST(Decompressor, FindsBlocksWhereASearchBegins) {
  Bytes block;
  {
    VectorWriter out;
    Compressor c;
    writeBlock(c, out, builtinLevel(1), {{"b", "", toBytes("data"), false}}, false);
    block = out.bytes;
  }
  Bytes tagged = ArchiveBuilder().tag().raw(block).bytes;
  // The search compares hashes in which the oldest bytes weigh only in part:
  // the first tag byte counts modulo 4 only, so a tag whose first byte is off
  // by 4 is still recognised, and one off by 1 is not.
  Bytes offBy4 = tagged, offBy1 = tagged;
  offBy4[0] = (unsigned char)(offBy4[0] + 4);
  offBy1[0] = (unsigned char)(offBy1[0] + 1);
  // A block header that no search can reach (no tag before it, other bytes
  // in between) is a block the reader failed to find: damage, not junk.
  const std::string hidden = "block behind a damaged locator tag or magic";
  struct Row {
    const char* what;
    Bytes archive;
    int blocks;
    std::string message;  // "" for none
  } rows[] = {
      {"nothing", {}, 0, ""},
      {"garbage only", toBytes("no block in here, vSK"), 0, ""},
      {"block at the start, no tag", block, 1, ""},
      {"one extra byte before an untagged block", ArchiveBuilder().byte('x').raw(block).bytes, 0,
       hidden},
      {"garbage before an untagged block", ArchiveBuilder().raw(toBytes("junk")).raw(block).bytes,
       0, hidden},
      {"garbage before a tagged block", ArchiveBuilder().raw(toBytes("junk")).raw(tagged).bytes, 1,
       ""},
      {"two blocks back to back", ArchiveBuilder().raw(block).raw(block).bytes, 2, ""},
      {"garbage between, second untagged", ArchiveBuilder().raw(block).byte(0).raw(block).bytes, 1,
       hidden},
      {"tag with its first byte off by 4", ArchiveBuilder().raw(toBytes("junk")).raw(offBy4).bytes,
       1, ""},
      {"tag with its first byte off by 1", ArchiveBuilder().raw(toBytes("junk")).raw(offBy1).bytes,
       0, hidden},
      {"garbage around tagged blocks",
       ArchiveBuilder()
           .raw(toBytes("head"))
           .raw(tagged)
           .raw(toBytes("mid"))
           .raw(tagged)
           .raw(toBytes("tail"))
           .bytes,
       2, ""},
  };
  for (const Row& row : rows) {
    VectorReader in(row.archive);
    VectorWriter out;
    EXPECT_EQ(errorOf([&] { libvesk::decompressStream(&in, &out); }), row.message) << row.what;
    std::string expected;
    for (int i = 0; i < row.blocks; ++i) expected += "data";
    EXPECT_EQ(toString(out.bytes), expected) << row.what;
    if (row.message.empty()) {
      EXPECT_EQ(in.pos, row.archive.size()) << row.what;
    }
  }
}

TEST(Decompressor, BlockWithoutSegmentsIsAccepted) {
  Bytes archive = ArchiveBuilder().blockHeader(builtinDescription(1)).endOfBlock().bytes;
  VectorReader in(archive);
  Decompressor d;
  d.setInput(&in);
  ASSERT_TRUE(d.seekBlock());
  EXPECT_FALSE(d.nextSegment());
  EXPECT_FALSE(d.seekBlock());
}

TEST(Decompressor, ReportsTheMemoryEstimateAndEnforcesALimit) {
  const double need[] = {37752151, 111424926, 246226553};  // levels 1, 2, 3
  for (int level = 1; level <= int(std::size(need)); ++level) {
    Bytes archive = ArchiveBuilder().blockHeader(builtinDescription(level)).endOfBlock().bytes;
    for (double limit : {-1.0, need[level - 1], need[level - 1] - 1}) {
      VectorReader in(archive);
      Decompressor d;
      d.setInput(&in);
      d.setMemoryLimit(limit);
      double memory = 0;
      std::string message = errorOf([&] { d.seekBlock(&memory); });
      if (limit >= 0 && limit < need[level - 1]) {
        EXPECT_EQ(message, "block needs too much memory") << level;
      } else {
        EXPECT_EQ(message, "") << level;
        EXPECT_EQ(memory, need[level - 1]);
      }
    }
  }
}

TEST(Decompressor, TrailerForms) {
  vesktest::CodedRun run(builtinDescription(1));
  Bytes sum(20);
  for (int i = 0; i < 20; ++i) sum[size_t(i)] = (unsigned char)(200 + i);
  Bytes head = ArchiveBuilder().blockHeader(builtinDescription(1)).segmentHeader().bytes;
  Bytes coded = run.segment({0});
  struct Row {
    const char* what;
    Bytes trailer;
    char expected[21];
  } rows[] = {
      {"no checksum", {0xFE}, {0}},
      {"checksum", ArchiveBuilder().checksum(sum).bytes, {1}},
      {"input ends inside the checksum", {0xFD, 1, 2}, {1, 1, 2}},
  };
  rows[1].expected[0] = 1;
  for (int i = 0; i < 20; ++i) rows[1].expected[i + 1] = char(sum[size_t(i)]);
  for (int i = 3; i < 21; ++i) rows[2].expected[i] = char(0xFF);
  for (const Row& row : rows) {
    Bytes archive = ArchiveBuilder().raw(head).coded(coded).endOfSegment().raw(row.trailer).bytes;
    for (bool decode : {true, false}) {
      VectorReader in(archive);
      Decompressor d;
      d.setInput(&in);
      ASSERT_TRUE(d.seekBlock());
      ASSERT_TRUE(d.nextSegment());
      d.readSegmentComment();
      if (decode) {
        EXPECT_FALSE(d.decompress());
      }
      char trailer[21];
      std::fill(trailer, trailer + 21, 'u');
      d.readSegmentTrailer(trailer);
      size_t n = row.trailer[0] == 0xFE ? 1 : 21;
      EXPECT_EQ(Bytes(trailer, trailer + n), Bytes(row.expected, row.expected + n)) << row.what;
      EXPECT_EQ(in.pos, archive.size()) << row.what;
    }
  }
}

// --- One-call helpers ---

TEST(OneCall, EmptyInputMakesOneBlockThatDecodesToNothing) {
  VectorReader in(Bytes{});
  VectorWriter archive;
  libvesk::compressStream(&in, &archive, 1);
  Bytes expected = ArchiveBuilder()
                       .blockHeader(builtinDescription(1))
                       .segmentHeader()
                       .coded({0xFE, 0xDC, 0x27, 0xDF})
                       .endOfSegment()
                       .noChecksum()
                       .endOfBlock()
                       .bytes;
  EXPECT_EQ(archive.bytes, expected);
  VectorReader r(archive.bytes);
  VectorWriter out;
  libvesk::decompressStream(&r, &out);
  EXPECT_TRUE(out.bytes.empty());
}

TEST(OneCall, StreamsWrittenBackToBackFormOneArchive) {
  const Bytes a = englishText(500, 12), b = toBytes("second"), e;
  VectorWriter archive;
  for (const Bytes* data : {&a, &e, &b}) {
    VectorReader in(*data);
    libvesk::compressStream(&in, &archive, data == &b ? 3 : 2);
  }
  VectorReader r(archive.bytes);
  VectorWriter out;
  libvesk::decompressStream(&r, &out);
  Bytes expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(out.bytes, expected);
}

}  // namespace
