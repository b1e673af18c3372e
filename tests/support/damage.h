// The damage campaign shared by the tests of the library's readers and of the
// program: archives laid out exactly as the program writes them, tables of
// damaged copies (each named after what was done to it), and the rule every
// reader must keep: a damaged archive is restored exactly, or reading it fails;
// it is never restored as something else.
//
// What no reader can see: an archive made of whole blocks of the original in
// which every continuation segment starts where its item has got to (a cut at
// a block boundary, the last block removed, blocks that hold only whole items
// removed or swapped) is a sound archive of other contents. A case records the
// blocks such an archive is made of, and restoring what they hold is then
// allowed as well.
//
// Header only; nothing here is shared between threads.
#ifndef VESK_TESTS_DAMAGE_H
#define VESK_TESTS_DAMAGE_H

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "libvesk/format.h"
#include "libvesk/libvesk.h"

namespace damage {

// One input file.
struct Input {
  std::string name, data;
};

// One segment as the program writes it: size bytes of input number input,
// starting at offset. A slice at offset 0 carries the input's name and the
// comment "SIZE"; any other has no name and the comment "SIZE+OFFSET".
struct Slice {
  size_t input, offset, size;
};

// An archive and where its parts stand.
struct Archive {
  std::vector<Input> inputs;
  std::string bytes;
  std::vector<size_t> starts;              // where each block's locator tag begins
  std::vector<std::vector<Slice>> blocks;  // the segments of each block

  size_t count() const { return starts.size(); }
  size_t end(size_t b) const { return b + 1 < starts.size() ? starts[b + 1] : bytes.size(); }
  std::string block(size_t b) const { return bytes.substr(starts[b], end(b) - starts[b]); }
  // Every input, concatenated: what -d and -c restore.
  std::string all() const {
    std::string s;
    for (const Input& in : inputs) s += in.data;
    return s;
  }
};

// n bytes of words and numbers, compressible but not trivially, the same for
// the same n and seed.
inline std::string text(size_t n, unsigned seed = 1) {
  static const char* const words[] = {"the",     "of",      "and",    "block", "model",  "context",
                                      "mixing",  "archive", "stream", "coder", "weight", "byte",
                                      "segment", "hash",    "table",  "order", "match",  "state"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    if (!s.empty()) s += ' ';
    if (rng() % 10 == 0)
      s += std::to_string(rng() % 100000);
    else
      s += words[rng() % (sizeof words / sizeof *words)];
  }
  s.resize(n);
  return s;
}

// Codes one segment of a block being written by c: its header, the
// post-processing selection when it is the block's first, the data and a
// trailer with its SHA-1. name null: none.
inline void codeSegment(libvesk::Compressor& c, const char* name, const std::string& comment,
                        const std::string& data, bool firstOfBlock) {
  c.beginSegment(name, comment.c_str());
  if (firstOfBlock) c.writePostProcessing();
  libvesk::MemoryReader in(data.data(), data.size());
  c.setInput(&in);
  c.compress();
  libvesk::SHA1 sha;
  for (char ch : data) sha.put(ch & 255);
  c.finishSegment(sha.digest());
}

// What the program writes for the inputs at level 1 in blocks of blocksize
// bytes: a single input as `mvesk -1 -bBLOCKSIZE`, several as `mvesk -1
// -bBLOCKSIZE -c`, which cuts their concatenation into blocks. Every block
// has its locator tag; every segment stores its SHA-1. (An empty input, for
// which the program writes an empty segment, is left out.)
inline Archive programArchive(const std::vector<Input>& inputs, size_t blocksize) {
  Archive a;
  a.inputs = inputs;
  size_t input = 0, offset = 0;
  while (input < inputs.size() && offset == inputs[input].data.size()) ++input;
  while (input < inputs.size()) {
    std::vector<Slice> block;
    for (size_t room = blocksize; room > 0 && input < inputs.size();) {
      const size_t n = std::min(room, inputs[input].data.size() - offset);
      block.push_back({input, offset, n});
      room -= n;
      offset += n;
      while (input < inputs.size() && offset == inputs[input].data.size()) ++input, offset = 0;
    }
    a.blocks.push_back(block);
  }

  libvesk::StringWriter out;
  libvesk::Compressor c;
  c.setOutput(&out);
  for (const std::vector<Slice>& block : a.blocks) {
    a.starts.push_back(out.s.size());
    c.writeLocatorTag();
    c.beginBlock(1);
    for (size_t k = 0; k < block.size(); ++k) {
      const Slice& s = block[k];
      const std::string comment =
          std::to_string(s.size) + (s.offset ? "+" + std::to_string(s.offset) : "");
      codeSegment(c, s.offset ? nullptr : inputs[s.input].name.c_str(), comment,
                  inputs[s.input].data.substr(s.offset, s.size), k == 0);
    }
    c.finishBlock();
  }
  a.bytes = out.s;
  return a;
}

// What a writer of a stream of unknown length writes for one input in blocks
// of blocksize bytes, one segment each, with no name and with the SHA-1: the
// program for standard input and the Python writer (tagged: a locator tag
// before the first block, comments "-1" and "-1+OFFSET"), or the library's
// StreamCompressor (no tag, no comment on the first block, "-1+OFFSET" on
// the others). A last block that came out full is followed by an empty one
// where the tagged writers write one; the fixture leaves that out.
inline Archive streamArchive(const std::string& data, size_t blocksize, bool tagged) {
  Archive a;
  a.inputs = {{"", data}};
  for (size_t at = 0; at < data.size(); at += blocksize)
    a.blocks.push_back({{0, at, std::min(blocksize, data.size() - at)}});
  libvesk::StringWriter out;
  libvesk::Compressor c;
  c.setOutput(&out);
  if (tagged) c.writeLocatorTag();
  for (const std::vector<Slice>& block : a.blocks) {
    const Slice& s = block[0];
    a.starts.push_back(a.starts.empty() ? 0 : out.s.size());
    c.beginBlock(1);
    std::string comment = s.offset ? "-1+" + std::to_string(s.offset) : tagged ? "-1" : "";
    codeSegment(c, nullptr, comment, data.substr(s.offset, s.size), true);
    c.finishBlock();
  }
  a.bytes = out.s;
  return a;
}

// Where block b's magic stands: after its tag, or at its start for a block
// written without one.
inline size_t magicAt(const Archive& a, size_t b) {
  const std::string tag(reinterpret_cast<const char*>(libvesk::LOCATOR_TAG),
                        libvesk::LOCATOR_TAG_SIZE);
  return a.starts[b] + (a.bytes.compare(a.starts[b], tag.size(), tag) == 0 ? tag.size() : 0);
}

// One damaged copy of an archive.
struct Case {
  std::string name;
  std::string bytes;
  // When the copy consists of whole blocks of the original: which, in the
  // copy's order.
  bool whole = false;
  std::vector<size_t> kept;
};

// The items a sound archive of the given blocks holds, in order, as (name,
// data); false when a continuation segment does not start where its item has
// got to, or the first segment is one, so that a reader can tell the archive
// is damaged.
inline bool holds(const Archive& a, const std::vector<size_t>& order,
                  std::vector<std::pair<std::string, std::string>>* items) {
  items->clear();
  for (size_t b : order) {
    for (const Slice& s : a.blocks[b]) {
      const Input& in = a.inputs[s.input];
      if (s.offset == 0) {
        items->push_back({in.name, ""});
      } else if (items->empty() || items->back().second.size() != s.offset) {
        return false;
      }
      items->back().second += in.data.substr(s.offset, s.size);
    }
  }
  return true;
}

// What a reader may restore from a case with success: the inputs themselves,
// and, for a copy that is a sound archive of whole blocks, what those hold.
// Each entry lists the items as (name, data).
inline std::vector<std::vector<std::pair<std::string, std::string>>> allowed(const Archive& a,
                                                                             const Case& c) {
  std::vector<std::vector<std::pair<std::string, std::string>>> v(1);
  for (const Input& in : a.inputs) v[0].push_back({in.name, in.data});
  std::vector<std::pair<std::string, std::string>> items;
  if (c.whole && holds(a, c.kept, &items) && items != v[0]) v.push_back(items);
  return v;
}

inline std::string joined(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string s;
  for (const auto& item : items) s += item.second;
  return s;
}

inline Case flipped(const Archive& a, size_t at, int bit, const std::string& name) {
  Case c;
  c.name = name;
  c.bytes = a.bytes;
  c.bytes[at] = char(c.bytes[at] ^ (1 << bit));
  return c;
}

// The bytes after each locator tag that the flips below touch: the magic, the
// format level, the machine type, hsize and the first five bytes of the model
// description.
constexpr int HEADER_BYTES = 12;
inline const char* headerByteName(int k) {
  static const char* const names[HEADER_BYTES] = {
      "magic 0",    "magic 1", "magic 2", "format level", "machine type", "hsize low",
      "hsize high", "hh",      "hm",      "ph",           "pm",           "component count"};
  return names[k];
}

// Which bits of a block's locator tag and header the flips below touch.
enum Bits {
  EVERY_BIT,        // every bit of all 25 bytes
  EVERY_TAG_BIT,    // every bit of the tag and of hsize; the lowest and highest
                    // bit of the other header bytes
  LOW_AND_HIGH_BIT  // the lowest and highest bit of every byte
};

// Single-bit flips in block b's locator tag and header. (The search sees only
// the low bits of the tag's first three bytes, so some of these flips change
// nothing that a reader looks at.)
inline std::vector<Case> tagAndHeaderFlips(const Archive& a, size_t b, Bits bits) {
  std::vector<Case> v;
  const std::string block = "block " + std::to_string(b + 1) + " ";
  for (int k = 0; k < libvesk::LOCATOR_TAG_SIZE + HEADER_BYTES; ++k) {
    const bool tag = k < libvesk::LOCATOR_TAG_SIZE;
    const int h = k - libvesk::LOCATOR_TAG_SIZE;
    const bool hsize = h == 5 || h == 6;
    const int mask = bits == EVERY_BIT || (bits == EVERY_TAG_BIT && (tag || hsize)) ? 0xFF : 0x81;
    for (int bit = 0; bit < 8; ++bit) {
      if (!(mask >> bit & 1)) continue;
      const std::string what = tag ? "tag byte " + std::to_string(k) : headerByteName(h);
      v.push_back(
          flipped(a, a.starts[b] + size_t(k), bit, block + what + " bit " + std::to_string(bit)));
    }
  }
  return v;
}

// Bytes inserted into and deleted from block b's start: a byte inserted
// before, and each byte deleted from, every position from the last two bytes
// of the block before to the end of the header start (magic, level,
// machine); each magic byte set to 0x00 and to 0x20; and, for a block with a
// tag, the tag overwritten by 12 and by 14 other bytes. None of these copies
// is a sound archive, so a reader must restore them exactly or fail.
inline std::vector<Case> shifts(const Archive& a, size_t b) {
  std::vector<Case> v;
  const std::string block = "block " + std::to_string(b + 1) + " ";
  const size_t magic = magicAt(a, b);
  const size_t from = a.starts[b] >= 2 ? a.starts[b] - 2 : 0;
  auto name = [&](size_t at) {
    return at < magic ? "byte " + std::to_string(int(at) - int(magic)) + " before the magic"
                      : "magic byte " + std::to_string(at - magic);
  };
  for (size_t at = from; at < magic + 5 && at < a.bytes.size(); ++at) {
    Case ins;
    ins.name = block + "byte inserted before " + name(at);
    ins.bytes = a.bytes.substr(0, at) + char(0x55) + a.bytes.substr(at);
    v.push_back(ins);
    Case del;
    del.name = block + name(at) + " deleted";
    del.bytes = a.bytes.substr(0, at) + a.bytes.substr(at + 1);
    v.push_back(del);
  }
  for (size_t k = 0; k < 3; ++k)
    for (char value : {char(0x00), char(0x20)}) {
      Case c;
      c.name = block + "magic byte " + std::to_string(k) + " set to " + std::to_string(int(value));
      c.bytes = a.bytes;
      c.bytes[magic + k] = value;
      v.push_back(c);
    }
  if (magic > a.starts[b])
    for (size_t n : {size_t(12), size_t(14)}) {
      Case c;
      c.name = block + "tag overwritten by " + std::to_string(n) + " bytes";
      c.bytes = a.bytes.substr(0, a.starts[b]) + std::string(n, 'j') + a.bytes.substr(magic);
      v.push_back(c);
    }
  return v;
}

// count single-bit flips anywhere, chosen by seed.
inline std::vector<Case> randomFlips(const Archive& a, int count, unsigned seed) {
  std::vector<Case> v;
  std::mt19937 rng(seed);
  for (int i = 0; i < count; ++i) {
    const size_t at = rng() % a.bytes.size();
    const int bit = int(rng() % 8);
    v.push_back(flipped(a, at, bit,
                        "byte " + std::to_string(at) + " bit " + std::to_string(bit) +
                            " (random, seed " + std::to_string(seed) + ")"));
  }
  return v;
}

inline Case ofBlocks(const Archive& a, const std::vector<size_t>& order, const std::string& name) {
  Case c;
  c.name = name;
  c.whole = true;
  c.kept = order;
  for (size_t b : order) c.bytes += a.block(b);
  return c;
}

// Each block removed.
inline std::vector<Case> removals(const Archive& a) {
  std::vector<Case> v;
  for (size_t r = 0; r < a.count(); ++r) {
    std::vector<size_t> order;
    for (size_t b = 0; b < a.count(); ++b)
      if (b != r) order.push_back(b);
    v.push_back(ofBlocks(a, order, "block " + std::to_string(r + 1) + " removed"));
  }
  return v;
}

// Each pair of adjacent blocks swapped.
inline std::vector<Case> swaps(const Archive& a) {
  std::vector<Case> v;
  for (size_t s = 0; s + 1 < a.count(); ++s) {
    std::vector<size_t> order;
    for (size_t b = 0; b < a.count(); ++b) order.push_back(b);
    std::swap(order[s], order[s + 1]);
    v.push_back(
        ofBlocks(a, order,
                 "blocks " + std::to_string(s + 1) + " and " + std::to_string(s + 2) + " swapped"));
  }
  return v;
}

// Each block twice in a row.
inline std::vector<Case> duplicates(const Archive& a) {
  std::vector<Case> v;
  for (size_t d = 0; d < a.count(); ++d) {
    std::vector<size_t> order;
    for (size_t b = 0; b < a.count(); ++b) {
      order.push_back(b);
      if (b == d) order.push_back(b);
    }
    v.push_back(ofBlocks(a, order, "block " + std::to_string(d + 1) + " twice"));
  }
  return v;
}

// The archive cut at each offset (an offset of its size is no cut).
inline std::vector<Case> cuts(const Archive& a, const std::vector<size_t>& offsets) {
  std::vector<Case> v;
  for (size_t at : offsets) {
    if (at >= a.bytes.size()) continue;
    Case c;
    c.name = "cut at " + std::to_string(at);
    c.bytes = a.bytes.substr(0, at);
    for (size_t b = 0; b < a.count(); ++b) {
      if (a.starts[b] == at) c.whole = true;
      if (a.starts[b] < at) c.kept.push_back(b);
    }
    if (!c.whole) c.kept.clear();
    v.push_back(c);
  }
  return v;
}

inline std::vector<size_t> everyOffset(const Archive& a) {
  std::vector<size_t> v;
  for (size_t at = 0; at < a.bytes.size(); ++at) v.push_back(at);
  return v;
}

// Offsets where a cut is most likely to go unseen: around each block's start
// (the end of the block before: its SHA-1 and end marker; the locator tag; the
// header), and one inside each block's coded data.
inline std::vector<size_t> offsetsAroundBoundaries(const Archive& a) {
  std::vector<size_t> v;
  for (size_t b = 0; b < a.count(); ++b) {
    const size_t s = a.starts[b];
    for (size_t d = 1; d <= 3; ++d)
      if (s >= d) v.push_back(s - d);
    if (s >= 21) v.push_back(s - 21);  // right after 0xFD
    const int inside = libvesk::LOCATOR_TAG_SIZE + HEADER_BYTES;
    for (int d = 0; d <= inside; d += d < libvesk::LOCATOR_TAG_SIZE + 4 ? 1 : 4)
      v.push_back(s + size_t(d));
    v.push_back((s + a.end(b)) / 2);
  }
  for (size_t d = 1; d <= 3; ++d) v.push_back(a.bytes.size() - d);
  v.push_back(a.bytes.size() - 21);
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

inline void append(std::vector<Case>* to, std::vector<Case> from) {
  for (Case& c : from) to->push_back(std::move(c));
}

// The whole table: every bit of every block's tag and header, random flips,
// each block removed, adjacent blocks swapped, a cut at every offset.
inline std::vector<Case> everyCase(const Archive& a, int randomCount, unsigned seed) {
  std::vector<Case> table;
  for (size_t b = 0; b < a.count(); ++b) append(&table, tagAndHeaderFlips(a, b, EVERY_BIT));
  append(&table, randomFlips(a, randomCount, seed));
  append(&table, removals(a));
  append(&table, swaps(a));
  append(&table, cuts(a, everyOffset(a)));
  return table;
}

// A representative part of it, for readers that are slow to run: the first
// block's tag and header with LOW_AND_HIGH_BIT, a middle block's and the last
// block's with the given bits (any other block stands where the middle one
// does), random flips, each removal and swap, and cuts around every block
// boundary.
inline std::vector<Case> representativeCases(const Archive& a, Bits middleAndLast, int randomCount,
                                             unsigned seed) {
  std::vector<Case> table;
  const size_t middle = a.count() / 2, last = a.count() - 1;
  append(&table, tagAndHeaderFlips(a, 0, LOW_AND_HIGH_BIT));
  if (middle > 0 && middle < last) append(&table, tagAndHeaderFlips(a, middle, middleAndLast));
  if (last > 0) append(&table, tagAndHeaderFlips(a, last, middleAndLast));
  append(&table, randomFlips(a, randomCount, seed));
  append(&table, removals(a));
  append(&table, swaps(a));
  append(&table, cuts(a, offsetsAroundBoundaries(a)));
  return table;
}

// Where two strings first differ, for messages.
inline std::string difference(const std::string& expected, const std::string& got) {
  size_t i = 0;
  while (i < expected.size() && i < got.size() && expected[i] == got[i]) ++i;
  return std::to_string(got.size()) + " bytes instead of " + std::to_string(expected.size()) +
         (i < expected.size() && i < got.size() ? ", first different at " + std::to_string(i) : "");
}

inline bool startsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// "" when a reader that returned out with success (or, when threw, failed
// with an error) kept the rule on case c; otherwise what went wrong. The
// concatenation of every item is what the one-call readers, -d and -c give.
inline std::string judgeJoined(const Archive& a, const Case& c, bool threw,
                               const std::string& out) {
  if (threw) return "";
  for (const auto& items : allowed(a, c))
    if (out == joined(items)) return "";
  return "restored with success: " + difference(a.all(), out);
}

}  // namespace damage

#endif  // VESK_TESTS_DAMAGE_H
