// Compresses its data into a small archive laid out as the program writes
// one (a locator tag before every block; each block at level 1 holding the
// next blocksize bytes of one file, or under -c of several files in a row; a
// slice that starts a file is named and commented with its length, one that
// continues it is unnamed and commented "LENGTH+OFFSET"; every segment stores
// its SHA-1), damages the archive once as the input directs, and reads it
// back with decompressBuffer and decompressStream. Each must return exactly
// the files' bytes, in order, or fail with an error. The one other success
// allowed is that of a copy made of whole blocks (a cut at a block boundary,
// blocks removed or swapped) in which every continuation segment starts where
// its file has got to: that is a sound archive of what those blocks hold, and
// returning that is right. Anything else returned with success is a damaged
// archive taken for a whole one, and aborts.
//
// Only one damage is done per input: a few changed bytes in the comments can
// make a hole look like no hole (remove a block, then rewrite the next offset),
// which no reader can see.
//
// Input layout:
//   byte 0     the damage (byte % 5: flip a bit anywhere; flip a bit near a
//              block's start; cut; remove a block; swap two adjacent blocks)
//              and the number of files, 1 + byte / 5 % 3
//   byte 1     blocksize 16 * (1 + byte % 32), raised so that there are at
//              most MAX_BLOCKS blocks
//   bytes 2-3  where (little-endian): the offset of the flip or the cut, the
//              block removed or the first of the two swapped
//   byte 4     the bit flipped (byte % 8); for a flip near a block's start,
//              the block (byte / 8), and the offset counts from its tag
//   the rest   the data (at most MAX_DATA bytes), cut into the files in
//              equal parts, named "f0", "f1", "f2"
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "libvesk/libvesk.h"
#include "support/damage.h"

namespace {

constexpr size_t MAX_DATA = 2048;
constexpr size_t MAX_BLOCKS = 6;
constexpr double MEMORY_CAP = 64e6;  // a flipped description may claim more

[[noreturn]] void wrong(const char* reader, const std::string& what, const std::string& got,
                        const std::string& expected) {
  size_t same = 0;
  while (same < got.size() && same < expected.size() && got[same] == expected[same]) ++same;
  std::fprintf(stderr,
               "damage_fuzz: %s, %s: returned %zu bytes with success, of which %zu are the "
               "start of the %zu stored\n",
               reader, what.c_str(), got.size(), same, expected.size());
  std::abort();
}

// Whether decompressStream, which has no memory limit, may be run: no block
// found in the copy claims more than the cap.
bool withinCap(const std::string& bytes) {
  libvesk::MemoryReader in(bytes.data(), bytes.size());
  libvesk::Decompressor d;
  d.setInput(&in);
  try {
    double memory = 0;
    while (d.scanBlock(&memory)) {
      if (memory > MEMORY_CAP) return false;
      while (d.nextSegment()) {
        d.readSegmentComment();
        d.readSegmentTrailer();
      }
    }
  } catch (const char*) {
    // Reading stops at the damage; what was scanned is within the cap, and a
    // reader stops there too.
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t size) {
  if (size < 6) return 0;
  const int kind = p[0] % 5;
  const size_t count = 1 + p[0] / 5 % 3;
  const std::string data(reinterpret_cast<const char*>(p + 5), std::min(size - 5, MAX_DATA));
  size_t blocksize = 16 * (1 + size_t(p[1] % 32));
  blocksize = std::max(blocksize, (data.size() + MAX_BLOCKS - 1) / MAX_BLOCKS);
  const size_t where = p[2] + 256u * p[3];
  const int bit = p[4] % 8;

  std::vector<damage::Input> files;
  for (size_t i = 0, part = data.size() / count; i < count; ++i)
    files.push_back(
        {"f" + std::to_string(i), data.substr(i * part, i + 1 < count ? part : std::string::npos)});
  const damage::Archive a = damage::programArchive(files, blocksize);
  const std::string all = a.all();
  const size_t n = a.count();
  if (n == 0) return 0;

  // The damaged copy, what it is called, and the blocks it consists of when
  // it is whole blocks.
  std::string copy = a.bytes, what;
  bool whole = false;
  std::vector<size_t> kept;
  if (kind == 0 || kind == 1) {
    size_t at = where % a.bytes.size();
    if (kind == 1) {
      const size_t b = size_t(p[4] / 8) % n;
      at = std::min(a.starts[b] + where % 64, a.bytes.size() - 1);
    }
    copy[at] = char(copy[at] ^ (1 << bit));
    what = "bit " + std::to_string(bit) + " of byte " + std::to_string(at) + " flipped";
  } else if (kind == 2) {
    const size_t at = where % a.bytes.size();
    copy.resize(at);
    what = "cut at " + std::to_string(at);
    for (size_t b = 0; b < n; ++b) {
      if (a.starts[b] == at) whole = true;
      if (a.starts[b] < at) kept.push_back(b);
    }
  } else if (kind == 3) {
    const size_t r = where % n;
    whole = true;
    copy.clear();
    for (size_t b = 0; b < n; ++b)
      if (b != r) kept.push_back(b), copy += a.block(b);
    what = "block " + std::to_string(r + 1) + " removed";
  } else {
    if (n < 2) return 0;
    const size_t s = where % (n - 1);
    whole = true;
    for (size_t b = 0; b < n; ++b) kept.push_back(b);
    std::swap(kept[s], kept[s + 1]);
    copy.clear();
    for (size_t b : kept) copy += a.block(b);
    what = "blocks " + std::to_string(s + 1) + " and " + std::to_string(s + 2) + " swapped";
  }
  // A copy of whole blocks that is itself a sound archive may restore what
  // those blocks hold.
  std::vector<std::pair<std::string, std::string>> items;
  const bool other = whole && damage::holds(a, kept, &items);
  std::string sound;
  for (const auto& item : items) sound += item.second;

  try {
    const std::string got = libvesk::decompressBuffer(copy.data(), copy.size(), MEMORY_CAP);
    if (got != all && !(other && got == sound)) wrong("decompressBuffer", what, got, all);
  } catch (const char*) {
  }
  if (!withinCap(copy)) return 0;
  libvesk::MemoryReader in(copy.data(), copy.size());
  libvesk::StringWriter out;
  try {
    libvesk::decompressStream(&in, &out);
    if (out.s != all && !(other && out.s == sound)) wrong("decompressStream", what, out.s, all);
  } catch (const char*) {
  }
  return 0;
}
