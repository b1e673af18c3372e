// Malformed archives: one row per message that reading an archive can give,
// each archive built field by field. Every failure must come out through
// error() with exactly that message.
#include <gtest/gtest.h>

#include "libvesk/libvesk.h"
#include "support/archive_builder.h"
#include "support/testutil.h"

namespace {

using vesktest::ArchiveBuilder;
using vesktest::builtinDescription;
using vesktest::Bytes;
using vesktest::CodedRun;
using vesktest::Description;
using vesktest::errorOf;
using vesktest::orderHashProgram;
using vesktest::toBytes;
using vesktest::VectorReader;
using vesktest::VectorWriter;

// Type codes that open a COMP record; the bytes after the code are that component's arguments, and
// their number depends on the type. A CONST record takes 2 bytes in all and a MIX2 record 6, so a
// row that uses the wrong length shifts the COMP END byte and gets a different message.
const unsigned char CONST = 1, CM = 2, MIX2 = 6, MIX = 7, ISSE = 8, SSE = 9;

// The rows patch this description at fixed offsets: 0 is the low byte of hsize, 2 the exponent of
// the word memory, 7 the first component type, 12 the COMP END byte and 27 the HCOMP END byte, its
// last. If the level 1 model changes, these offsets and the prefix lengths in the rows must be
// worked out again.
const Bytes& level1() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid;
  // rows that need a variant patch a copy.
  static const Bytes d = builtinDescription(1);
  return d;
}

// A level-1 block whose first segment decodes to the given bytes (selection
// included), with a correct marker and trailer unless the row replaces them.
ArchiveBuilder blockWithCoded(const Bytes& decoded) {
  // The first decoded byte selects the post-processing: 0 passes the rest through, 1 announces a
  // program with a two-byte length, low byte first. So {1, 4, 0, 57} promises 4 program bytes and
  // delivers one, and {1, 0xFA, 0xFF} asks for 250 + 255 * 256 = 65530 bytes, one more than the
  // longest program accepted. The coder runs under the same description as the block header, as
  // the reader must predict with the same model to get these bytes back.
  CodedRun run(level1());
  // Returns the builder rather than its bytes, with nothing after the coded data, so that each row
  // can append an intact marker and trailer, a wrong one, or none.
  return ArchiveBuilder().blockHeader(level1()).segmentHeader().coded(run.segment(decoded));
}

// A block header with the description, then one segment whose coded data is
// arbitrary (the description fails before any of it is decoded).
Bytes blockWithDescription(const Bytes& description) {
  // Everything around the description is well formed, so the message can come from the description
  // alone, also in the pass that skips the coded data. The filler has no zero byte and so cannot
  // be mistaken for part of the zero marker that ends a segment.
  return ArchiveBuilder()
      .blockHeader(description)
      .segmentHeader()
      .coded(Bytes(16, 0x55))
      .endOfSegment()
      .noChecksum()
      .endOfBlock()
      .bytes;
}

// A block coded under the description, holding "ok".
Bytes validBlock(const Bytes& description) {
  // Unlike the filler in blockWithDescription, the data here really decodes, which a row needs
  // when it expects success. It serves the accepted side of a limit: an SSE with start 8 and limit
  // 2 passes because 8 equals 2 * 4, while the row with start 9 is refused.
  CodedRun run(description);
  return ArchiveBuilder()
      .blockHeader(description)
      .segmentHeader()
      .coded(run.segment({0, 'o', 'k'}))
      .endOfSegment()
      .noChecksum()
      .endOfBlock()
      .bytes;
}

// A description of the given components, with a trivial context program.
Bytes componentsOf(const std::vector<Bytes>& records) {
  // The records go in unchecked and in order, and a component's index is its place in the list.
  // With {CONST, 1} first, a MIX2 has index 1, so j = 1 is refused while k = 0 is fine. As the
  // first component it has index 0, where j = 0 and k = 0 are both too large and the expected
  // message is the one for k. A MIX at index 2 with j = 0 may take at most 2 inputs, so m = 3
  // fails.
  Description d;
  for (const Bytes& r : records) d.comp(r);
  return d.program(orderHashProgram(0, 1)).bytes();
}

// Takes its own copy, so shared archives such as valid stay intact and calls can be nested to
// change two bytes. The index is not checked and must lie inside the array.
Bytes replaced(Bytes b, size_t at, unsigned char value) {
  b[at] = value;
  return b;
}

// b with a byte inserted before b[at], or with b[at] deleted.
Bytes inserted(Bytes b, size_t at) {
  b.insert(b.begin() + long(at), 0x55);
  return b;
}
Bytes deleted(Bytes b, size_t at) {
  b.erase(b.begin() + long(at));
  return b;
}

// Cuts an archive or description short. n must not exceed the size of b, since the iterators are
// not checked.
Bytes prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }

// The locator tag with its first byte moved by delta: by 4 it still is one
// of the tags the search recognises, by 1 to 3 it is not.
Bytes tagOff(int delta) {
  // The rows use 4 for a tag that is still found and 5 for 13 bytes that are no tag, so that the
  // block behind them counts as damaged.
  Bytes t = ArchiveBuilder().tag().bytes;
  t[0] = (unsigned char)(t[0] + delta);
  return t;
}

// An empty message means that the archive must be read without an error; such rows mark where
// damage ends and harmless junk begins.
struct Row {
  const char* what;
  Bytes archive;
  const char* message;
  // Set on rows whose fault a pass that skips the coded data cannot be held to report. Rows that
  // leave it out get false.
  bool inCodedData = false;  // found only by decoding
};

std::vector<Row> rows() {
  const Bytes valid =
      blockWithCoded({0, 'a', 'b', 'c'}).endOfSegment().noChecksum().endOfBlock().bytes;
  const Bytes codedAbc = CodedRun(level1()).segment({0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
  // "COMP list too big": hsize 0, then 255 CONST records of 2 bytes, which
  // reach the end of the 300-byte header.
  Bytes longComp = {0, 0, 1, 1, 0, 0, 255};
  for (int i = 0; i < 255; ++i) longComp.insert(longComp.end(), {CONST, 128});

  return {
      // The archive reader.
      {"valid archive", valid, ""},
      {"format level 2", ArchiveBuilder().magic().formatLevel(2).bytes, "unsupported VESK level"},
      {"input ends after the magic", ArchiveBuilder().magic().bytes, "unsupported VESK level"},
      {"machine type 0", ArchiveBuilder().magic().formatLevel().machineType(0).bytes,
       "unsupported VESKL type"},
      {"neither segment nor end", ArchiveBuilder().blockHeader(level1()).byte(2).bytes,
       "missing segment or end of block"},
      {"input ends before the first segment", ArchiveBuilder().blockHeader(level1()).bytes,
       "missing segment or end of block"},
      {"junk after a segment", replaced(valid, valid.size() - 1, 0),
       "missing segment or end of block"},
      {"input ends in the name",
       ArchiveBuilder().blockHeader(level1()).segmentStart().raw({'n', 'a'}).bytes,
       "unexpected EOF"},
      {"input ends in the comment",
       ArchiveBuilder().blockHeader(level1()).segmentStart().name("n").raw({'c'}).bytes,
       "unexpected EOF"},
      {"reserved byte 7",
       ArchiveBuilder().blockHeader(level1()).segmentStart().name("").comment("").reserved(7).bytes,
       "missing reserved byte"},
      {"input ends at the reserved byte",
       ArchiveBuilder().blockHeader(level1()).segmentStart().name("").comment("").bytes,
       "missing reserved byte"},
      {"trailer byte 0xFC", blockWithCoded({0, 'x'}).endOfSegment().byte(0xFC).bytes,
       "missing end of segment marker"},
      {"input ends at the trailer", blockWithCoded({0, 'x'}).endOfSegment().bytes,
       "missing end of segment marker"},

      // The block search: damage is told from junk.
      {"the tag before a damaged magic", ArchiveBuilder().tag().raw(replaced(valid, 1, 'R')).bytes,
       "locator tag not followed by a block header"},
      {"the tag amid junk, then junk",
       ArchiveBuilder().raw(toBytes("junk")).tag().raw(toBytes("jun")).bytes,
       "locator tag not followed by a block header"},
      {"a block, then the tag before a damaged magic",
       ArchiveBuilder().raw(valid).tag().raw(replaced(valid, 0, 'w')).bytes,
       "locator tag not followed by a block header"},
      {"13 bytes other than the tag at the start, then a header",
       ArchiveBuilder().raw(tagOff(5)).raw(valid).bytes, "block behind a damaged locator tag"},
      {"13 bytes other than the tag after a block, then a header",
       ArchiveBuilder().raw(valid).raw(Bytes(13, 'j')).raw(valid).bytes,
       "block behind a damaged locator tag"},
      {"a magic one bit off at the start", replaced(valid, 2, 'K' ^ 8), "damaged block magic"},
      {"a magic two bits off right after a block",
       ArchiveBuilder().raw(valid).raw(replaced(replaced(valid, 0, 'v' ^ 1), 1, 'S' ^ 64)).bytes,
       "damaged block magic"},
      {"input ends in the tag", prefix(ArchiveBuilder().tag().bytes, 5),
       "archive cut at the start of a block"},
      {"input ends in the tag after a block",
       ArchiveBuilder().raw(valid).raw(prefix(ArchiveBuilder().tag().bytes, 1)).bytes,
       "archive cut at the start of a block"},
      {"input ends after the tag and two bytes of the magic",
       ArchiveBuilder().raw(valid).tag().raw(toBytes("vS")).bytes,
       "archive cut at the start of a block"},
      {"input ends after the tag amid junk", ArchiveBuilder().raw(toBytes("junk")).tag().bytes,
       "archive cut at the start of a block"},
      {"input ends in an untagged magic after a block",
       ArchiveBuilder().raw(valid).raw(toBytes("v")).bytes, "archive cut at the start of a block"},
      {"a block without segments, then junk",
       ArchiveBuilder().blockHeader(level1()).endOfBlock().raw(toBytes("rest")).bytes,
       "block without segments followed by other bytes"},
      {"a block without segments, then junk and a block",
       ArchiveBuilder().blockHeader(level1()).endOfBlock().byte(1).tag().raw(valid).bytes,
       "block without segments followed by other bytes"},
      {"a block without segments, then a tagged block",
       ArchiveBuilder().blockHeader(level1()).endOfBlock().tag().raw(valid).bytes, ""},
      {"a block without segments, then an untagged one",
       ArchiveBuilder().blockHeader(level1()).endOfBlock().raw(valid).bytes, ""},
      // Junk that shows no damage is still skipped.
      {"junk after the last block", ArchiveBuilder().raw(valid).raw(toBytes("tail: vSK\1")).bytes,
       ""},
      {"13 junk bytes before a tagged block",
       ArchiveBuilder().raw(Bytes(13, 'j')).tag().raw(valid).bytes, ""},
      {"a tag prefix amid junk at the end",
       ArchiveBuilder()
           .raw(valid)
           .raw(toBytes("x"))
           .raw(prefix(ArchiveBuilder().tag().bytes, 6))
           .bytes,
       ""},
      {"a tag in the searched family",
       ArchiveBuilder().raw(toBytes("junk")).raw(tagOff(4)).raw(valid).bytes, ""},
      {"a header start in junk, no description after it",
       ArchiveBuilder().raw(valid).raw(toBytes("tail: vSK\1\1\5\0 and more")).bytes, ""},
      // A header behind a damaged tag or magic is a block that the search
      // failed to find, whatever stands before it.
      {"a block behind a tag with a byte inserted",
       ArchiveBuilder().raw(valid).raw(inserted(ArchiveBuilder().tag().bytes, 6)).raw(valid).bytes,
       "block behind a damaged locator tag or magic"},
      {"a block behind a tag with a byte deleted",
       ArchiveBuilder().raw(valid).raw(deleted(ArchiveBuilder().tag().bytes, 9)).raw(valid).bytes,
       "block behind a damaged locator tag or magic"},
      {"a block behind 12 other bytes after junk",
       ArchiveBuilder().raw(valid).raw(toBytes("junk")).raw(Bytes(12, 'j')).raw(valid).bytes,
       "block behind a damaged locator tag or magic"},
      {"a block with a byte inserted into its magic",
       ArchiveBuilder().raw(valid).raw(inserted(valid, 2)).bytes,
       "block behind a damaged locator tag or magic"},
      {"a block with a byte of its magic deleted",
       ArchiveBuilder().raw(valid).raw(deleted(valid, 0)).bytes,
       "block behind a damaged locator tag or magic"},
      {"a block cut inside its description behind a damaged tag",
       ArchiveBuilder()
           .raw(valid)
           .raw(Bytes(14, 'j'))
           .raw(prefix(valid, 6 + valid[5] + 256 * size_t(valid[6])))
           .bytes,
       "archive cut at the start of a block"},
      {"a magic three bits off after a block",
       ArchiveBuilder().raw(valid).raw(replaced(valid, 0, 'v' ^ 7)).bytes,
       "block behind a damaged locator tag or magic"},

      // The coder.
      {"no coded data, only the marker",
       ArchiveBuilder().blockHeader(level1()).segmentHeader().endOfSegment().noChecksum().bytes,
       "archive corrupted", true},
      {"coded data cut short",
       ArchiveBuilder().blockHeader(level1()).segmentHeader().coded(prefix(codedAbc, 3)).bytes,
       "unexpected end of file", true},
      {"input ends in the marker", blockWithCoded({0, 'x'}).raw({0, 0}).bytes,
       "unexpected end of file", true},
      {"marker not zero", blockWithCoded({0, 'x'}).raw({0, 0, 0, 5}).noChecksum().bytes,
       "decoding end of stream", true},

      // The post-processor.
      {"selection 2", blockWithCoded({2}).endOfSegment().noChecksum().bytes,
       "unknown post processing type", true},
      {"selection 255", blockWithCoded({255, 'a'}).endOfSegment().noChecksum().bytes,
       "unknown post processing type", true},
      {"segment ends before the selection", blockWithCoded({}).endOfSegment().noChecksum().bytes,
       "Unexpected EOS", true},
      {"segment ends in the program length", blockWithCoded({1, 4}).endOfSegment().bytes,
       "Unexpected EOS", true},
      {"segment ends in the program", blockWithCoded({1, 4, 0, 57}).endOfSegment().bytes,
       "Unexpected EOS", true},
      {"program length 0", blockWithCoded({1, 0, 0}).endOfSegment().bytes,
       "post processing program is empty", true},
      {"program length 65530", blockWithCoded({1, 0xFA, 0xFF}).endOfSegment().bytes,
       "post processing program too big", true},
      {"program with an invalid opcode", blockWithCoded({1, 1, 0, 5, 'a'}).endOfSegment().bytes,
       "VESKL execution error", true},

      // The model description.
      {"input ends on a type byte", ArchiveBuilder().blockHeader(prefix(level1(), 7)).bytes,
       "unexpected end of file"},
      {"input ends in the context program",
       ArchiveBuilder().blockHeader(prefix(level1(), 20)).bytes, "unexpected end of file"},
      {"input ends within the first seven bytes",
       ArchiveBuilder().blockHeader(prefix(level1(), 4)).bytes, "unexpected end of file"},
      {"component type 10", blockWithDescription(replaced(level1(), 7, 10)),
       "Invalid component type"},
      {"component type 0", blockWithDescription(componentsOf({{0, 1}})), "Invalid component type"},
      {"COMP section beyond the header", blockWithDescription(longComp), "COMP list too big"},
      {"COMP END not 0", blockWithDescription(replaced(level1(), 12, 1)), "missing COMP END"},
      {"HCOMP END not 0", blockWithDescription(replaced(level1(), 27, 56)), "missing HCOMP END"},
      {"hsize too small for the COMP section", blockWithDescription(replaced(level1(), 0, 7)),
       "COMP list longer than hsize"},
      {"context program with an invalid opcode",
       blockWithDescription(Description().comp({CM, 8, 4}).program({5}).bytes()),
       "VESKL execution error", true},
      {"word memory of 2^40", blockWithDescription(replaced(level1(), 2, 40)), "Array too big"},

      // The components.
      {"no components", blockWithDescription(componentsOf({})), "n must be 1..255 components"},
      {"MIX2 first", blockWithDescription(componentsOf({{MIX2, 0, 0, 0, 8, 0}})), "MIX2 k >= i"},
      {"MIX2 j not before it",
       blockWithDescription(componentsOf({{CONST, 1}, {MIX2, 0, 1, 0, 8, 0}})), "MIX2 j >= i"},
      {"MIX first", blockWithDescription(componentsOf({{MIX, 0, 0, 1, 8, 0}})), "MIX j >= i"},
      {"MIX with m 0", blockWithDescription(componentsOf({{CONST, 1}, {MIX, 0, 0, 0, 8, 0}})),
       "MIX m not in 1..i-j"},
      {"MIX with too many inputs",
       blockWithDescription(componentsOf({{CONST, 1}, {CONST, 2}, {MIX, 0, 0, 3, 8, 0}})),
       "MIX m not in 1..i-j"},
      {"ISSE first", blockWithDescription(componentsOf({{ISSE, 8, 0}})), "ISSE j >= i"},
      {"SSE first", blockWithDescription(componentsOf({{SSE, 8, 0, 0, 0}})), "SSE j >= i"},
      {"SSE start above limit*4",
       blockWithDescription(componentsOf({{CONST, 1}, {SSE, 8, 0, 9, 2}})), "SSE start > limit*4"},
      {"SSE start at limit*4", validBlock(componentsOf({{CONST, 1}, {SSE, 8, 0, 8, 2}})), ""},
  };
}

TEST(MalformedArchive, EachFaultGivesItsMessage) {
  // The reader's own messages, decoding every segment as decompressStream
  // does (which reports the rows that end inside a block as a cut archive).
  for (const Row& row : rows()) {
    VectorReader in(row.archive);
    VectorWriter out;
    libvesk::Decompressor d;
    d.setInput(&in);
    d.setOutput(&out);
    EXPECT_EQ(errorOf([&] {
                while (d.seekBlock())
                  while (d.nextSegment()) {
                    d.readSegmentComment();
                    d.decompress(-1);
                    d.readSegmentTrailer();
                  }
              }),
              row.message)
        << row.what;
  }
}

TEST(MalformedArchive, SkippingReaderReportsStructureFaultsToo) {
  // A listing pass skips the coded data, so it cannot see faults inside it;
  // faults of the structure around it surface with the same messages, whether
  // the pass builds each block's model (seekBlock) or not (scanBlock). Without
  // a model nothing is allocated, so a table too big to allocate is no fault.
  for (bool scan : {false, true}) {
    for (const Row& row : rows()) {
      VectorReader in(row.archive);
      // A new object for each row, so that a block left half read by an error does not affect the
      // next archive.
      libvesk::Decompressor d;
      d.setInput(&in);
      std::string message = errorOf([&] {
        // Walks the structure in the order it is stored: block, segment, comment, trailer. Nothing
        // is decompressed between comment and trailer, so the trailer call has to get past the
        // coded data itself.
        while (scan ? d.scanBlock() : d.seekBlock())
          while (d.nextSegment()) {
            d.readSegmentComment();
            d.readSegmentTrailer();
          }
      });
      // Placed after the walk, so these archives still go through the skipping reader, though its
      // message is not compared.
      if (row.inCodedData) continue;
      // The single message that depends on allocation. The block with that fault is otherwise
      // complete, so scanBlock must read it to the end; the other component faults, such as "MIX2
      // k >= i", are expected from both passes. The std::string makes this a comparison of text,
      // not of pointers.
      const std::string expected =
          scan && std::string(row.message) == "Array too big" ? "" : row.message;
      EXPECT_EQ(message, expected) << row.what << (scan ? " (scan)" : " (seek)");
    }
  }
}

}  // namespace
