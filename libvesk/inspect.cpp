// Sizes and structure without decoding: the bound of a compressed size, the
// blocks of an archive with what their segments state, and the decompressed
// size that those statements add up to.
//
// The bound follows the coder's arithmetic. The encoder keeps a range of
// r + 1 values (r = high - low >= 1) and each coded bit keeps the part of it
// that the bit chose; a byte leaves it only when the range has become 256
// times narrower, so (counting the range's width as a fraction w of the
// first) the bytes written never exceed -log2(w) / 8, apart from the rule
// that a low shifted to 0 becomes 1, which narrows a range of at least 512
// values by one (a factor of at least 511/512 per byte written). The part
// kept for a bit of probability p/65536 (p = 2 * prediction + 1, 1..65535)
// is at least max(1, r * p / 65536) of r + 1 values, so at least
// p / (65536 + p) of the range: with the most confident wrong prediction
// (p = 1) a bit costs at most log2(65537) bits. The end-of-segment flag
// before each byte keeps r of the r + 1 values (at most 1 bit), the end code
// one value (at most 32 bits). Nothing in the format caps how wrong a model
// may be, so this bound is the worst case of the coder, far above what any
// real data costs (about 16 times the input): a caller that must never
// allocate twice can rely on it, one that wants a tight buffer cannot have
// one from this format.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "libvesk/builtin/models.h"
#include "libvesk/format.h"
#include "libvesk/libvesk.h"

namespace libvesk {

namespace {

// The most bits one coded data bit can cost (see the file comment).
const double MAX_BIT_COST = std::log2(65537.0);
// What the rule "a low shifted to 0 becomes 1" can cost per byte written.
const double SHIFT_LOSS = -std::log2(511.0 / 512.0);

// The most coded bytes (the coder's final four included) that n bytes fed to
// a fresh coder can make, ending with the end code.
double codedBound(double n) {
  const double bits = n * (1 + 8 * MAX_BIT_COST) + 32 + 1e-6;
  return std::ceil(bits / (8 - SHIFT_LOSS)) + 1;
}

// A Reader over memory that counts what it handed out.
class CountingMemory : public Reader {
 public:
  CountingMemory(const char* data, size_t size) : p(data), end(data + size), begin(data) {}
  int get() override { return p < end ? *p++ & 255 : -1; }
  uint64_t count() const { return uint64_t(p - begin); }

 private:
  const char* p;
  const char* end;
  const char* begin;
};

}  // namespace

uint64_t compressBound(int level, uint64_t size, uint64_t blockSize) {
  const char* model = builtinModel(level);  // checks the level
  const double description = double((model[0] & 255) + 256 * (model[1] & 255) + 2);
  // Tag, magic, format level, machine type; segment start, no name, a comment
  // of up to COMMENT bytes and its 0, the reserved byte; the end-of-segment
  // marker, a checksum trailer, the end of the block.
  constexpr double COMMENT = 64;
  const double frame = LOCATOR_TAG_SIZE + 3 + 2 + description + 1 + 1 + COMMENT + 1 + 1 +
                       END_OF_SEGMENT_ZEROS + 1 + CHECKSUM_SIZE + 1;
  // The first byte coded in a block is its post-processing selection.
  double bound;
  if (blockSize == 0 || size <= blockSize) {
    bound = frame + codedBound(double(size) + 1);
  } else {
    const uint64_t full = size / blockSize, rest = size % blockSize;
    bound = double(full) * (frame + codedBound(double(blockSize) + 1));
    if (rest) bound += frame + codedBound(double(rest) + 1);
  }
  return bound >= 18446744073709549568.0 ? UINT64_MAX : uint64_t(bound);
}

std::vector<BlockInfo> listBlocks(const void* data, size_t size) {
  if (!data && size) error("listBlocks: null data");
  CountingMemory in(static_cast<const char*>(data), size);
  Decompressor d;
  d.setInput(&in);
  SegmentContinuity order;
  std::vector<BlockInfo> blocks;
  BlockInfo b;
  uint64_t start = 0;
  while (d.scanBlock(&b.memory)) {
    b.offset = start;
    b.level = d.builtinModel();
    StringWriter name, comment;
    while (d.nextSegment(&name)) {
      d.readSegmentComment(&comment);
      char trailer[1 + CHECKSUM_SIZE];
      d.readSegmentTrailer(trailer);
      if (!order.place(name.s, comment.s))
        error("a piece of a stored item is missing or out of order");
      SegmentInfo s;
      s.name.swap(name.s);
      s.comment.swap(comment.s);
      s.length = order.statedLength();
      s.hasChecksum = trailer[0] == 1;
      if (s.hasChecksum) s.checksum.assign(trailer + 1, CHECKSUM_SIZE);
      b.segments.push_back(std::move(s));
      name.s.clear();
      comment.s.clear();
    }
    start = in.count();
    b.size = start - b.offset;
    blocks.push_back(std::move(b));
    b = BlockInfo();
  }
  return blocks;
}

int64_t decompressedSize(const void* data, size_t size) {
  int64_t total = 0;
  for (const BlockInfo& b : listBlocks(data, size))
    for (const SegmentInfo& s : b.segments) {
      if (s.length < 0) return -1;
      total += s.length;
    }
  return total;
}

}  // namespace libvesk
