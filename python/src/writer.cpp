#include "writer.h"

#include <algorithm>
#include <cassert>

namespace vesk {

namespace {

// Compressor::compress counts in int; longer data goes in pieces of this size,
// which continue the same segment.
constexpr size_t PIECE = size_t(1) << 30;

// Compresses data through c, feeding the same bytes to sha.
void feed(libvesk::Compressor& c, libvesk::SHA1& sha, const char* data, size_t n) {
  while (n > 0) {
    const size_t k = std::min(n, PIECE);
    for (size_t i = 0; i < k; ++i) sha.put(data[i]);
    libvesk::MemoryReader in(data, k);
    c.setInput(&in);
    c.compress(int(k));
    // The reader dies with this iteration, so the compressor must not keep its address.
    c.setInput(nullptr);
    data += k;
    n -= k;
  }
}

}  // namespace

ArchiveWriter::ArchiveWriter(std::unique_ptr<Sink> sink, int lvl, int64_t size)
    : out(std::move(sink)), level(lvl), blockSize(size) {
  assert(level >= 1 && level <= libvesk::builtinLevels() && blockSize >= 0);
  c.setOutput(out.get());
  c.writeLocatorTag();
}

void ArchiveWriter::beginBlock() {
  c.beginBlock(level);
  // As the program writes for standard input: the length is not known when
  // the header is written, the offset is.
  std::string comment = "-1";
  if (total > 0) comment += "+" + decimal(total);
  c.beginSegment(nullptr, comment.c_str());
  c.writePostProcessing();
  sha.reset();
  inBlock = 0;
  blockOpen = true;
}

void ArchiveWriter::endBlock() {
  c.finishSegment(sha.digest());
  c.finishBlock();
  blockOpen = false;
  total += inBlock;
  lastFull = blockSize > 0 && inBlock == blockSize;
}

void ArchiveWriter::checkUsable() const {
  if (broken) throw Failure(Failure::DATA, "the archive stream failed earlier");
}

void ArchiveWriter::write(const char* data, size_t n) {
  assert(!done);
  checkUsable();
  // An exception below skips the reset at the end, so later calls throw.
  broken = true;  // until the data is in
  while (n > 0) {
    if (!blockOpen) beginBlock();
    size_t k = n;
    // With blockSize 10, inBlock 7 and n 5, k is 3; the other 2 bytes open a new block.
    if (blockSize > 0) k = size_t(std::min<int64_t>(int64_t(n), blockSize - inBlock));
    feed(c, sha, data, k);
    inBlock += int64_t(k);
    data += k;
    n -= k;
    if (blockSize > 0 && inBlock == blockSize) endBlock();
  }
  broken = false;
}

void ArchiveWriter::finish() {
  assert(!done);
  checkUsable();
  // Set before the work, so finished() is true even if flushing throws.
  done = true;
  broken = true;
  // lastFull starts true, so a stream without data still gets one empty block.
  if (!blockOpen && lastFull) beginBlock();
  if (blockOpen) endBlock();
  out->flush();
  broken = false;
}

std::string compressBlock(const char* data, size_t n, int level, const std::string& name,
                          int64_t offset) {
  StringSink out;
  libvesk::Compressor c;
  libvesk::SHA1 sha;
  c.setOutput(&out);
  c.writeLocatorTag();
  c.beginBlock(level);
  std::string comment = decimal(int64_t(n));
  if (offset > 0) comment += "+" + decimal(offset);
  c.beginSegment(offset > 0 ? nullptr : name.c_str(), comment.c_str());
  c.writePostProcessing();
  feed(c, sha, data, n);
  c.finishSegment(sha.digest());
  c.finishBlock();
  return std::move(out.s);
}

}  // namespace vesk
