// What a careless caller of the library meets: every misuse of a public call
// (a null stream or description, a call out of order, a length prefix beyond
// its buffer, reading past the end of memory) fails through error() with a
// message that names it, instead of crashing. Buffers here are heap vectors of
// exactly the size handed over, so a read past them is caught by the address
// sanitizer in the sanitizer builds.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libvesk/libvesk.h"
#include "support/archive_builder.h"
#include "support/testutil.h"

namespace {

using libvesk::Compressor;
using libvesk::Decompressor;
using vesktest::ArchiveBuilder;
using vesktest::builtinDescription;
using vesktest::Bytes;
using vesktest::errorOf;
using vesktest::VectorReader;
using vesktest::VectorWriter;

// A Compressor with an output and an input, moved to its first segment's data.
struct Writing {
  Writing() {
    c.setOutput(&out);
    c.setInput(&in);
  }
  void toData() {
    c.beginBlock(1);
    c.beginSegment();
    c.writePostProcessing();
  }
  VectorWriter out;
  VectorReader in{Bytes{'a', 'b'}};
  Compressor c;
};

// One small archive of two segments, and a Decompressor reading it.
struct Reading {
  Reading() : in(archive()) { d.setInput(&in); }
  static Bytes archive() {
    VectorWriter out;
    VectorReader data(Bytes{'x', 'y'});
    Compressor c;
    c.setOutput(&out);
    c.setInput(&data);
    c.beginBlock(1);
    c.beginSegment("one");
    c.writePostProcessing();
    c.compress();
    c.finishSegment();
    c.beginSegment("two");
    c.finishSegment();
    c.finishBlock();
    return out.bytes;
  }
  VectorReader in;
  Decompressor d;
};

// A description whose 2-byte length says 200 bytes follow, in a buffer of 20.
std::vector<char> overlongPrefix() {
  std::vector<char> b(20, 0);
  b[0] = char(200);
  return b;
}

struct Row {
  const char* what;
  std::function<void()> misuse;
  const char* message;
};

TEST(Preconditions, EachMisuseFailsWithItsMessage) {
  const Row rows[] = {
      // Null streams and descriptions.
      {"compress with no input",
       [] {
         Writing w;
         w.c.setInput(nullptr);
         w.toData();
         w.c.compress();
       },
       "Compressor: no input set"},
      {"writing with no output",
       [] {
         Compressor c;
         c.beginBlock(1);
       },
       "Compressor: no output set"},
      {"a null description",
       [] {
         Writing w;
         w.c.beginBlock(static_cast<const char*>(nullptr));
       },
       "Compressor: no model description"},
      {"reading with no input",
       [] {
         Decompressor d;
         d.seekBlock();
       },
       "Decompressor: no input set"},
      {"compressStream with a null output",
       [] {
         VectorReader in(Bytes{1, 2, 3});
         libvesk::compressStream(&in, nullptr, 1);
       },
       "compressStream: null stream"},
      {"decompressStream with a null input",
       [] {
         VectorWriter out;
         libvesk::decompressStream(nullptr, &out);
       },
       "decompressStream: null input"},
      {"compressBuffer of null data", [] { libvesk::compressBuffer(nullptr, 5, 1); },
       "compressBuffer: null data"},
      {"a MemoryReader over null", [] { libvesk::MemoryReader r(nullptr, 3); },
       "MemoryReader over a null pointer"},

      // Calls out of order.
      {"compress before beginBlock",
       [] {
         Writing w;
         w.c.compress();
       },
       "Compressor: compress called out of order"},
      {"compress before writePostProcessing",
       [] {
         Writing w;
         w.c.beginBlock(1);
         w.c.beginSegment();
         w.c.compress();
       },
       "Compressor: compress called out of order"},
      {"writePostProcessing in a later segment",
       [] {
         Writing w;
         w.toData();
         w.c.finishSegment();
         w.c.beginSegment();
         w.c.writePostProcessing();
       },
       "Compressor: writePostProcessing called out of order"},
      {"finishBlock of a block without segments",
       [] {
         Writing w;
         w.c.beginBlock(1);
         w.c.finishBlock();
       },
       "Compressor: finishBlock called out of order"},
      {"a tag inside a block",
       [] {
         Writing w;
         w.toData();
         w.c.writeLocatorTag();
       },
       "Compressor: writeLocatorTag called out of order"},
      {"nextSegment before seekBlock",
       [] {
         Reading r;
         r.d.nextSegment();
       },
       "Decompressor: nextSegment called out of order"},
      {"decompress before the comment",
       [] {
         Reading r;
         r.d.seekBlock();
         r.d.nextSegment();
         r.d.decompress();
       },
       "Decompressor: decompress called out of order"},
      {"decompress after the segment ended",
       [] {
         Reading r;
         r.d.seekBlock();
         r.d.nextSegment();
         r.d.readSegmentComment();
         r.d.decompress();
         r.d.decompress();
       },
       "Decompressor: decompress called out of order"},
      {"decompress after scanBlock",
       [] {
         Reading r;
         r.d.scanBlock();
         r.d.nextSegment();
         r.d.readSegmentComment();
         r.d.decompress();
       },
       "Decompressor: decompress called on skipped data"},
      {"decompress after a segment was skipped",
       [] {
         Reading r;
         r.d.seekBlock();
         r.d.nextSegment();
         r.d.readSegmentComment();
         r.d.readSegmentTrailer();
         r.d.nextSegment();
         r.d.readSegmentComment();
         r.d.decompress();
       },
       "Decompressor: decompress called on skipped data"},
      {"seekBlock inside a block",
       [] {
         Reading r;
         r.d.seekBlock();
         r.d.seekBlock();
       },
       "Decompressor: seekBlock called out of order"},
      {"readSegmentTrailer between segments",
       [] {
         Reading r;
         r.d.scanBlock();
         r.d.readSegmentTrailer();
       },
       "Decompressor: readSegmentTrailer called out of order"},

      // Length prefixes beyond their buffers.
      {"a description longer than its buffer",
       [] {
         Writing w;
         const std::vector<char> b = overlongPrefix();
         w.c.beginBlock(b.data(), b.size());
       },
       "Compressor: model description longer than its buffer"},
      {"a buffer too short for a length",
       [] {
         Writing w;
         const std::vector<char> b(1, 0);
         w.c.beginBlock(b.data(), b.size());
       },
       "Compressor: model description longer than its buffer"},
      {"a program longer than its buffer",
       [] {
         Writing w;
         w.c.beginBlock(1);
         w.c.beginSegment();
         const std::vector<char> b = overlongPrefix();
         w.c.writePostProcessing(b.data(), b.size());
       },
       "Compressor: post-processing program longer than its buffer"},
      // hsize 8 and n = 200 CONST records: reading them would run past the
      // 10 bytes given; the reader ends with the description instead.
      {"a description whose records run past its length",
       [] {
         Writing w;
         const std::vector<char> b = {8, 0, 0, 0, 0, 0, char(200), 1, 5, 1};
         w.c.beginBlock(b.data());
       },
       "unexpected end of file"},
  };
  for (const Row& row : rows) EXPECT_EQ(errorOf(row.misuse), row.message) << row.what;
}

TEST(Preconditions, CorrectUseOfTheCheckedCallsStillWorks) {
  // The sized forms accept a buffer longer than its prefix and write the same
  // archive as the unsized ones.
  const Bytes level1 = builtinDescription(1);
  std::vector<char> roomy(level1.begin(), level1.end());
  roomy.resize(roomy.size() + 7, 'z');
  const std::vector<char> program = {2, 0, 57, 56};  // out; halt
  std::string written[2];
  for (int sized = 0; sized < 2; ++sized) {
    VectorWriter out;
    VectorReader in(Bytes{'h', 'i'});
    Compressor c;
    c.setOutput(&out);
    c.setInput(&in);
    if (sized)
      c.beginBlock(roomy.data(), roomy.size());
    else
      c.beginBlock(roomy.data());
    c.beginSegment();
    if (sized)
      c.writePostProcessing(program.data(), program.size());
    else
      c.writePostProcessing(program.data());
    c.compress();
    c.finishSegment();
    c.finishBlock();
    written[sized] = vesktest::toString(out.bytes);
  }
  EXPECT_EQ(written[0], written[1]);
  VectorReader archive(vesktest::toBytes(written[1]));
  VectorWriter restored;
  libvesk::decompressStream(&archive, &restored);
  // The program also runs at the end of the segment, with a = 0xFFFFFFFF.
  EXPECT_EQ(vesktest::toString(restored.bytes), "hi\xff");

  // A bounded MemoryReader ends where its bytes do.
  const char bytes[] = {'\xff', 0};
  libvesk::MemoryReader r(bytes, 2);
  EXPECT_EQ(r.get(), 255);
  EXPECT_EQ(r.get(), 0);
  EXPECT_EQ(r.get(), -1);
  EXPECT_EQ(r.get(), -1);
  libvesk::MemoryReader empty(nullptr, 0);
  EXPECT_EQ(empty.get(), -1);
}

}  // namespace
