// StreamCompressor and StreamDecompressor: fed in chunks of any size, they give
// exactly what the one-call functions give, deliver data before the end of the
// input where the input allows, and fail where the one-call functions fail.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libvesk/format.h"
#include "libvesk/libvesk.h"
#include "support/testutil.h"

namespace {

using libvesk::Compressor;
using libvesk::StreamCompressor;
using libvesk::StreamDecompressor;
using vesktest::errorOf;

std::string sample(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  const char* words[] = {"stream ", "block ", "segment ", "model ", "the ", "of ", "\n"};
  while (s.size() < size) {
    if (rng() % 5 == 0) {
      for (int i = 0; i < 20; ++i) s.push_back(char(rng()));
    } else {
      s += words[rng() % 7];
    }
  }
  s.resize(size);
  return s;
}

// The chunk sizes of one run: a fixed size, or (size 0) random sizes 1..100.
struct Chunks {
  size_t size;
  std::mt19937 rng{7};
  size_t next() { return size ? size : 1 + rng() % 100; }
};

// Compresses data through the buffer form, in chunks, with output room of
// the same kind of sizes.
std::string streamCompress(const std::string& data, int level, uint64_t blockSize, size_t chunk) {
  StreamCompressor c(level, blockSize);
  Chunks in{chunk}, room{chunk};
  std::string result;
  const char* p = data.data();
  size_t left = data.size();
  std::vector<char> buf;
  for (;;) {
    size_t n = std::min(left, in.next());
    const size_t given = n;
    buf.resize(room.next());
    char* out = buf.data();
    size_t outLeft = buf.size();
    const bool finish = n == left;
    const bool done = c.compress(p, n, out, outLeft, finish);
    left -= given - n;
    result.append(buf.data(), buf.size() - outLeft);
    if (done) return result;
  }
}

// Decompresses through the buffer form, with output room of the chunks' sizes
// (or roomSize); the data made before the first finishing call go to
// *beforeFinish when it is given.
std::string streamDecompress(const std::string& archive, size_t chunk, double limit = -1,
                             std::string* beforeFinish = nullptr, size_t roomSize = 0) {
  StreamDecompressor d;
  d.setMemoryLimit(limit);
  Chunks in{chunk}, room{roomSize ? roomSize : chunk};
  std::string result;
  const char* p = archive.data();
  size_t left = archive.size();
  std::vector<char> buf;
  for (;;) {
    size_t n = std::min(left, in.next());
    const bool finish = n == left;
    if (finish && beforeFinish) {
      *beforeFinish = result;
      beforeFinish = nullptr;
    }
    buf.resize(room.next());
    char* out = buf.data();
    size_t outLeft = buf.size();
    left -= n;
    const bool done = d.decompress(p, n, out, outLeft, finish);
    EXPECT_EQ(n, 0u) << "all input is taken";
    result.append(buf.data(), buf.size() - outLeft);
    if (done) return result;
  }
}

// What StreamCompressor writes for data: compressBuffer's block for each
// slice, the later ones with a comment that gives their offset.
std::string oneCall(const std::string& data, int level, uint64_t blockSize) {
  std::string archive;
  size_t at = 0;
  do {
    const size_t n = blockSize ? std::min<size_t>(blockSize, data.size() - at) : data.size() - at;
    if (at == 0) {
      archive += libvesk::compressBuffer(data.data(), n, level);
    } else {
      // compressBuffer's block, with the comment that places it.
      libvesk::StringWriter out;
      Compressor c;
      c.setOutput(&out);
      libvesk::MemoryReader in(data.data() + at, n);
      c.setInput(&in);
      c.beginBlock(level);
      c.beginSegment(nullptr, ("-1+" + std::to_string(at)).c_str());
      c.writePostProcessing();
      c.compress(-1);
      libvesk::SHA1 sha1;
      for (size_t i = 0; i < n; ++i) sha1.put(data[at + i] & 255);
      c.finishSegment(sha1.digest());
      c.finishBlock();
      archive += out.s;
    }
    at += n;
  } while (at < data.size());
  return archive;
}

// An archive with what the program writes and more: locator tags, named
// segments with comments and checksums, two segments in one block, a segment
// without a checksum, an empty segment, a block with a long post-processing
// program, and other bytes before the first block and after the last.
std::string richArchive(std::string* data) {
  libvesk::StringWriter out;
  out.s = "some bytes before the archive";
  data->clear();
  Compressor c;
  c.setOutput(&out);
  auto segment = [&](const char* name, const std::string& text, bool sum, const char* program,
                     bool first, const std::string& fed) {
    libvesk::MemoryReader in(fed.data(), fed.size());
    c.setInput(&in);
    c.beginSegment(name, "comment");
    if (first) c.writePostProcessing(program);
    c.compress(-1);
    libvesk::SHA1 sha1;
    for (char ch : text) sha1.put(ch);
    c.finishSegment(sum ? sha1.digest() : nullptr);
    *data += text;
  };
  const std::string a = sample(3000, 1), b = sample(500, 2), e = sample(2000, 3);
  c.writeLocatorTag();
  c.beginBlock(1);
  segment("a", a, true, nullptr, true, a);
  segment("b", b, false, nullptr, false, b);
  segment("", "", true, nullptr, false, "");
  c.finishBlock();
  c.beginBlock(2);  // no tag: found right after the block before
  segment("c", b, true, nullptr, true, b);
  c.finishBlock();
  // Delta decoding (register c holds the byte before): 0: gt 255; 2: jif +3;
  // 4: add c; 5: out; 6: mov c,a; 7: halt; in front of it 2000 moves of a
  // register to itself, so that the program takes many coded bytes.
  const char delta[] = {char(239), char(255), 39, 3, char(130), 57, 80, 56};
  std::string program(2, 0);
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) program.push_back(char(64 + 9 * (rng() % 4)));
  program.append(delta, sizeof delta);
  program[0] = char((program.size() - 2) & 255);
  program[1] = char((program.size() - 2) >> 8);
  std::string differences;
  unsigned char prev = 0;
  for (char ch : e) {
    differences.push_back(char((unsigned char)ch - prev));
    prev = (unsigned char)ch;
  }
  c.writeLocatorTag();
  c.beginBlock(1);
  segment("e", e, true, program.c_str(), true, differences);
  c.finishBlock();
  out.s += "and some after it";
  return out.s;
}

TEST(StreamCompressor, GivesTheOneCallArchiveInAnyChunks) {
  const std::string data = sample(9000, 5);
  struct Case {
    size_t size;
    int level;
    uint64_t blockSize;
  } cases[] = {{0, 1, 0}, {1, 2, 0}, {9000, 1, 0}, {9000, 2, 3000}, {9000, 1, 4000}, {5000, 3, 0}};
  for (const Case& k : cases) {
    const std::string in = data.substr(0, k.size);
    const std::string expected = oneCall(in, k.level, k.blockSize);
    for (size_t chunk : {size_t(1), size_t(7), size_t(65536), size_t(0)}) {
      SCOPED_TRACE("size " + std::to_string(k.size) + " level " + std::to_string(k.level) +
                   " block " + std::to_string(k.blockSize) + " chunk " + std::to_string(chunk));
      EXPECT_EQ(streamCompress(in, k.level, k.blockSize, chunk), expected);
    }
    StreamCompressor c(k.level, k.blockSize);
    std::string strings = c.compress(in.data(), in.size() / 2);
    strings += c.compress(in.data() + in.size() / 2, in.size() - in.size() / 2);
    strings += c.finish();
    EXPECT_EQ(strings, expected);
  }
}

TEST(StreamDecompressor, GivesTheOneCallDataInAnyChunks) {
  std::string data;
  const std::string archive = richArchive(&data);
  ASSERT_EQ(libvesk::decompressBuffer(archive.data(), archive.size()), data);
  for (size_t chunk : {size_t(1), size_t(7), size_t(65536), size_t(0)}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    EXPECT_EQ(streamDecompress(archive, chunk), data);
  }
  for (size_t chunk : {size_t(1), size_t(7)}) {
    // Every segment's end arrived before the finishing call, so all the data
    // had been handed out by then, given the room.
    std::string before;
    EXPECT_EQ(streamDecompress(archive, chunk, -1, &before, 1 << 16), data);
    EXPECT_EQ(before, data) << "chunk " << chunk;
  }
  StreamDecompressor d;
  std::string strings = d.decompress(archive.data(), 100);
  strings += d.decompress(archive.data() + 100, archive.size() - 100);
  strings += d.finish();
  EXPECT_EQ(strings, data);
}

TEST(StreamDecompressor, DeliversASegmentBeforeItsEndArrives) {
  const std::string data = sample(20000, 9);
  const std::string archive = libvesk::compressBuffer(data.data(), data.size(), 1);
  StreamDecompressor d;
  // Up to the end marker's first byte: the end is not in sight yet.
  const size_t marker = archive.size() - 1 - 20 - 1 - 4;
  std::string out;
  for (size_t at = 0; at < marker; at += 7)
    out += d.decompress(archive.data() + at, std::min<size_t>(7, marker - at));
  EXPECT_GT(out.size(), data.size() * 9 / 10);
  EXPECT_EQ(out, data.substr(0, out.size()));
  out += d.decompress(archive.data() + marker, archive.size() - marker);
  EXPECT_EQ(out, data);
  EXPECT_EQ(d.finish(), "");
}

// Whatever the damage, the stream fails exactly when decompressBuffer fails,
// and otherwise gives the same data.
TEST(StreamDecompressor, FailsWhereTheOneCallFunctionFails) {
  std::string data;
  std::string archive = libvesk::compressBuffer("first block", 11, 1);
  archive += libvesk::compressBuffer("second", 6, 1);
  std::vector<std::string> damaged;
  for (size_t cut = 0; cut < archive.size(); ++cut) damaged.push_back(archive.substr(0, cut));
  for (size_t i = 0; i < archive.size(); ++i) {
    damaged.push_back(archive);
    damaged.back()[i] = char(damaged.back()[i] ^ (1 << (i % 8)));
  }
  for (const std::string& a : damaged) {
    std::string expected, got;
    const std::string expectedError =
        errorOf([&] { expected = libvesk::decompressBuffer(a.data(), a.size()); });
    for (size_t chunk : {size_t(1), size_t(7)}) {
      const std::string error = errorOf([&] { got = streamDecompress(a, chunk); });
      SCOPED_TRACE("archive of " + std::to_string(a.size()) + " bytes, chunk " +
                   std::to_string(chunk) + ": " + expectedError + " / " + error);
      EXPECT_EQ(error.empty(), expectedError.empty());
      if (error.empty() && expectedError.empty()) {
        EXPECT_EQ(got, expected);
      }
    }
  }
}

TEST(StreamDecompressor, KeepsFailingAndHonoursItsSettings) {
  std::string archive = libvesk::compressBuffer("abcdef", 6, 1);
  EXPECT_EQ(errorOf([&] { streamDecompress(archive, 7, 1000); }), "block needs too much memory");
  archive[archive.size() - 2] ^= 1;  // in the stored SHA-1
  StreamDecompressor d;
  EXPECT_EQ(errorOf([&] { d.decompress(archive.data(), archive.size()); }), "checksum mismatch");
  EXPECT_EQ(errorOf([&] { d.finish(); }), "checksum mismatch");
  {
    // The buffer form tells what reached the buffer before the failure.
    StreamDecompressor e;
    const char* in = archive.data();
    size_t n = archive.size();
    char buf[64];
    char* out = buf;
    size_t room = sizeof buf;
    EXPECT_EQ(errorOf([&] { e.decompress(in, n, out, room, true); }), "checksum mismatch");
    EXPECT_EQ(std::string(buf, out), "abcdef");
    EXPECT_EQ(room, sizeof buf - 6);
  }
  StreamDecompressor unchecked;
  unchecked.setVerify(false);
  std::string data = unchecked.decompress(archive.data(), archive.size());
  data += unchecked.finish();
  EXPECT_EQ(data, "abcdef");
  EXPECT_EQ(errorOf([&] { unchecked.decompress("x", 1); }),
            "StreamDecompressor: input after the end");
  EXPECT_EQ(errorOf([] { StreamDecompressor().finish(); }), "no archive found");
}

TEST(StreamCompressor, RefusesWhatItCannotDo) {
  EXPECT_EQ(errorOf([] { StreamCompressor(0); }), "compression level must be at least 1");
  EXPECT_EQ(errorOf([] { StreamCompressor(libvesk::builtinLevels() + 1); }),
            "compression level too high");
  StreamCompressor c(1);
  c.finish();
  EXPECT_EQ(errorOf([&] { c.compress("x", 1); }), "StreamCompressor: input after the end");
  EXPECT_EQ(errorOf([&] { c.finish(); }), "StreamCompressor: input after the end");
  const char* in = nullptr;
  size_t n = 3;
  char* out = nullptr;
  size_t room = 0;
  EXPECT_EQ(errorOf([&] { StreamCompressor(1).compress(in, n, out, room, false); }),
            "StreamCompressor: null buffer");
}

}  // namespace

namespace {

// The pieces of an item as the program stores them: the first named, with its
// length as comment; later ones unnamed, with "LEN+OFFSET". A lost or moved
// block fails the stream as it fails decompressBuffer.
TEST(StreamDecompressor, FailsOnPiecesOutOfPlace) {
  const std::string data = sample(3000, 4);
  std::vector<std::string> blocks;
  for (int i = 0; i < 3; ++i) {
    libvesk::StringWriter out;
    Compressor c;
    c.setOutput(&out);
    const std::string piece = data.substr(size_t(i) * 1000, 1000);
    libvesk::MemoryReader in(piece.data(), piece.size());
    c.setInput(&in);
    c.writeLocatorTag();
    c.beginBlock(1);
    const std::string comment = i == 0 ? "1000" : "1000+" + std::to_string(i * 1000);
    c.beginSegment(i == 0 ? "a" : "", comment.c_str());
    c.writePostProcessing();
    c.compress(-1);
    libvesk::SHA1 sha1;
    for (char ch : piece) sha1.put(ch);
    c.finishSegment(sha1.digest());
    c.finishBlock();
    blocks.push_back(out.s);
  }
  const std::string whole = blocks[0] + blocks[1] + blocks[2];
  EXPECT_EQ(streamDecompress(whole, 7), data);
  for (const std::string& a :
       {blocks[0] + blocks[2], blocks[0] + blocks[2] + blocks[1], blocks[1] + blocks[2]}) {
    const std::string expected = errorOf([&] { libvesk::decompressBuffer(a.data(), a.size()); });
    ASSERT_EQ(expected, "a piece of a stored item is missing or out of order");
    for (size_t chunk : {size_t(1), size_t(7), size_t(65536)})
      EXPECT_EQ(errorOf([&] { streamDecompress(a, chunk); }), expected) << chunk;
  }
}

}  // namespace

namespace {

// Bytes without a tag or magic in them: junk for a search to pass over.
std::string junk(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, 0);
  for (char& c : s) c = char('a' + rng() % 26);
  return s;
}

std::string tag() {
  return std::string(reinterpret_cast<const char*>(libvesk::LOCATOR_TAG),
                     libvesk::LOCATOR_TAG_SIZE);
}

// A search over long junk keeps only a window of it, yet judges the bytes as
// a search over all of them does: a block behind a tag is found wherever the
// chunks cut the tag, a magic without a tag inside the junk is not a block.
TEST(StreamDecompressor, SearchesLongJunkAsTheOneCallFunctionDoes) {
  const std::string a = sample(3000, 1), b = sample(2000, 2);
  const std::string blockA = libvesk::compressBuffer(a.data(), a.size(), 1);
  const std::string blockB = libvesk::compressBuffer(b.data(), b.size(), 1);
  const std::string longJunk = junk(300000, 3);
  // A level 3 block whose magic is one bit off, after junk that ends a
  // 4093-byte chunk 150 bytes into its description: the search follows
  // such a start through its description, across the chunk's end.
  const std::string third = sample(1000, 4);
  std::string damagedMagic = libvesk::compressBuffer(third.data(), third.size(), 3);
  damagedMagic[0] = char(damagedMagic[0] ^ 4);
  const std::string junkToSplit = junk(4093 * 80 - 150, 5);
  const std::string junkToSplitAfterA = junk(4093 * 80 - 150 - blockA.size(), 6);
  struct Case {
    const char* what;
    std::string archive;
  } cases[] = {
      {"junk, tag, block", longJunk + tag() + blockA},
      {"block, junk, tag, block", blockA + longJunk + tag() + blockB},
      {"junk, block without a tag", longJunk + blockA},
      {"block, junk, block without a tag", blockA + longJunk + blockB},
      {"block, junk ending in a tag's beginning", blockA + longJunk + tag().substr(0, 6)},
      {"block, junk", blockA + longJunk},
      {"block, junk, a magic one bit off", blockA + junkToSplitAfterA + damagedMagic},
      {"junk, a magic one bit off", junkToSplit + damagedMagic},
  };
  for (const Case& c : cases) {
    std::string expected;
    const std::string expectedError =
        errorOf([&] { expected = libvesk::decompressBuffer(c.archive.data(), c.archive.size()); });
    for (size_t chunk : {size_t(4093), size_t(65536), size_t(1) << 20}) {
      std::string got;
      const std::string error = errorOf([&] { got = streamDecompress(c.archive, chunk); });
      if (std::string(c.what).find("one bit off") != std::string::npos) {
        EXPECT_NE(expectedError, "") << c.what;  // damage, not junk
      }
      EXPECT_EQ(error, expectedError) << c.what << ", chunk " << chunk;
      EXPECT_EQ(got, expected) << c.what << ", chunk " << chunk;
    }
  }
}

// Peak resident memory of a child process that feeds a StreamDecompressor
// `total` bytes of junk in 1 MiB chunks, above what it had before, in KiB.
long junkGrowthKiB(size_t total) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    const std::string chunk = junk(size_t(1) << 20, 9);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    long growth = -1;
    try {
      StreamDecompressor d;
      char out[256];
      for (size_t fed = 0; fed < total; fed += chunk.size()) {
        const char* in = chunk.data();
        size_t inSize = chunk.size(), outSize = sizeof out;
        char* o = out;
        d.decompress(in, inSize, o, outSize, false);
      }
      getrusage(RUSAGE_SELF, &after);
      growth = after.ru_maxrss - before.ru_maxrss;
    } catch (...) {
    }
    const ssize_t w = write(pipefd[1], &growth, sizeof growth);
    _exit(w == sizeof growth ? 0 : 1);
  }
  close(pipefd[1]);
  long growth = -1;
  if (read(pipefd[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(pipefd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return growth;
}

TEST(StreamDecompressor, KeepsAWindowNotTheJunk) {
#if defined(__SANITIZE_ADDRESS__)
  // Its allocator keeps freed memory in quarantine, which the resident size
  // then shows: the measurement says nothing of what the object keeps.
  GTEST_SKIP() << "resident memory is not measurable under AddressSanitizer";
#endif
  // 256 MiB of junk: kept whole, it would show as that much resident memory.
  const long growth = junkGrowthKiB(size_t(256) << 20);
  ASSERT_GE(growth, 0);
  EXPECT_LT(growth, 16 * 1024) << "KiB resident after 256 MiB of junk";
}

// After each block the object tells that it ended and where; bytes after the
// last block are counted (and kept when asked), never taken for data.
TEST(StreamDecompressor, ReportsBlockEndsAndTrailingBytes) {
  const std::string a = sample(3000, 5), b = sample(1000, 6);
  const std::string blockA = libvesk::compressBuffer(a.data(), a.size(), 1);
  const std::string blockB = libvesk::compressBuffer(b.data(), b.size(), 1);
  const std::string tail = "not a block, and no tag in it";
  for (bool keep : {false, true}) {
    StreamDecompressor d;
    d.setKeepTrailing(keep);
    EXPECT_EQ(d.decompress(blockA.data(), blockA.size()), a);
    EXPECT_EQ(d.blocksRead(), 1u);
    EXPECT_EQ(d.blockEnd(), blockA.size());
    EXPECT_FALSE(d.inBlock());
    const std::string rest = blockB + tail;
    EXPECT_EQ(d.decompress(rest.data(), 40), "");
    EXPECT_TRUE(d.inBlock());
    std::string got = d.decompress(rest.data() + 40, rest.size() - 40);
    EXPECT_EQ(d.inputTaken() - d.blockEnd(), tail.size()) << "the block ended";
    got += d.finish();
    EXPECT_EQ(got, b);
    EXPECT_EQ(d.blocksRead(), 2u);
    EXPECT_EQ(d.blockEnd(), blockA.size() + blockB.size());
    EXPECT_EQ(d.inputTaken() - d.blockEnd(), tail.size());
    EXPECT_EQ(d.trailing(), keep ? tail : "");
  }
}

// Cut anywhere inside a block, the archive says it is cut, in a kind of its
// own, and what came out before is a correct beginning; cut between blocks
// it cannot tell (another block might always have followed).
TEST(StreamDecompressor, TellsACutArchiveFromAWholeOne) {
  const std::string a = sample(3000, 7), b = sample(2000, 8);
  const std::string archive = libvesk::compressBuffer(a.data(), a.size(), 1) + tag() +
                              libvesk::compressBuffer(b.data(), b.size(), 1);
  const size_t first = archive.size() - libvesk::compressBuffer(b.data(), b.size(), 1).size() -
                       size_t(libvesk::LOCATOR_TAG_SIZE);
  // Every cut near a block's start or end (tags, headers, descriptions,
  // trailers), and some in the coded data.
  std::vector<size_t> cuts;
  for (size_t cut = 1; cut < archive.size(); ++cut) {
    const bool nearEdge = cut < 60 || (cut + 60 > first && cut < first + 80) ||
                          cut + 30 > archive.size() || cut % 397 == 0;
    if (nearEdge) cuts.push_back(cut);
  }
  for (size_t cut : cuts) {
    std::string got;
    libvesk::ErrorKind kind = libvesk::ErrorKind::USAGE;
    bool failed = false;
    try {
      StreamDecompressor d;
      got = d.decompress(archive.data(), cut);
      got += d.finish();
    } catch (const char* msg) {  // the tests' error() throws the message
      failed = true;
      kind = libvesk::errorKind(msg);
    }
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(archive.size()));
    EXPECT_EQ(failed, cut != first);
    if (failed) {
      EXPECT_EQ(int(kind), int(libvesk::ErrorKind::CUT));
    }
    EXPECT_EQ((a + b).compare(0, got.size(), got), 0) << "not a correct beginning";
    if (!failed) {
      EXPECT_EQ(got, a);
    }
    // The one-call function says the same.
    const std::string error = errorOf([&] { libvesk::decompressBuffer(archive.data(), cut); });
    EXPECT_EQ(error.empty(), !failed) << error;
    if (failed) {
      EXPECT_EQ(int(libvesk::errorKind(error.c_str())), int(libvesk::ErrorKind::CUT)) << error;
    }
  }
}

}  // namespace
