#include "reader.h"

#include <algorithm>
#include <cstring>

namespace vesk {

namespace {

// Decoding runs in steps of this many bytes, so that a read of a few bytes
// does not decode a whole segment and a large read makes few calls.
constexpr size_t STEP = size_t(1) << 16;

// Raises the failure again with the block it happened in.
[[noreturn]] void failIn(int block, const Failure& f) {
  if (std::strcmp(f.what(), "block needs too much memory") == 0)
    throw Failure(f.kind, "block " + std::to_string(block) + " needs more memory than allowed");
  throw Failure(f.kind, "block " + std::to_string(block) + ": " + f.what());
}

// The failure for a piece that SegmentContinuity refused; failIn names the block.
Failure holeFailure(const libvesk::SegmentContinuity& order) {
  return Failure(Failure::DATA, "a piece of its file at offset " + std::to_string(order.offset()) +
                                    " follows what ends at offset " +
                                    std::to_string(order.expected()) +
                                    ": a block is missing or out of order");
}

}  // namespace

ArchiveReader::ArchiveReader(std::unique_ptr<CountingReader> source, double maxMemory,
                             int firstBlock)
    : in(std::move(source)), block(firstBlock - 1) {
  d.setInput(in.get());
  d.setOutput(&pending);
  d.setHasher(&sha);
  d.setMemoryLimit(maxMemory);
  // A slice of a larger archive begins inside it: its first piece is taken
  // where its comment places it.
  if (firstBlock > 1) order.resume();
}

size_t ArchiveReader::read(char* dst, size_t n) {
  if (failure) {
    std::exception_ptr f = failure;
    failure = nullptr;
    std::rethrow_exception(f);
  }
  try {
    fill(n);
  } catch (...) {
    // What decoded before the failure is still good data: hand it out first.
    if (pendingSize() == 0) throw;
    failure = std::current_exception();
  }
  const size_t k = std::min(n, pendingSize());
  std::memcpy(dst, pending.s.data() + taken, k);
  taken += k;
  handed += int64_t(k);
  if (taken == pending.s.size()) {
    pending.s.clear();
    taken = 0;
  }
  return k;
}

std::string ArchiveReader::readAll() {
  fill(SIZE_MAX);
  std::string all = pending.s.substr(taken);
  handed += int64_t(all.size());
  pending.s.clear();
  taken = 0;
  return all;
}

void ArchiveReader::fill(size_t want) {
  if (broken) throw Failure(Failure::DATA, "the archive stream failed earlier");
  while (pendingSize() < want && state != END) {
    try {
      try {
        step(want - pendingSize());
      } catch (const libvesk::Error& e) {
        throw libraryFailure(e);
      } catch (const char* msg) {
        throw libraryFailure(msg);
      }
    } catch (const Failure& f) {
      broken = true;
      if (state == END) throw;  // no block at all: nothing to name
      const int at = state == SEEK ? block + 1 : block;
      if (f.kind == Failure::DATA && in->atEnd() && in->header.begun())
        failIn(at, Failure(Failure::CUT, "archive cut short"));
      failIn(at, f);
    } catch (...) {
      broken = true;
      throw;
    }
  }
}

void ArchiveReader::step(size_t want) {
  switch (state) {
    case SEEK: {
      const BlockStart at = {in->count(), handed + int64_t(pendingSize())};
      // A search begins here; a slice of a larger archive begins where one did.
      in->header.restart(true);
      if (d.seekBlock()) {
        starts.push_back(at);
        ++block;
        found = true;
        state = SEGMENT;
      } else {
        state = END;
        if (!found) throw Failure(Failure::DATA, "no archive found");
      }
      return;
    }
    case SEGMENT:
      if (d.nextSegment(&name)) {
        d.readSegmentComment(&comment);
        const bool placed = order.place(name.s, comment.s);
        name.s.clear();
        comment.s.clear();
        if (!placed) throw holeFailure(order);
        sha.reset();
        state = DATA;
      } else {
        state = SEEK;
      }
      return;
    case DATA: {
      const size_t n = std::min(std::max(want, STEP), size_t(1) << 30);
      if (d.decompress(int(n))) return;
      char trailer[21];
      d.readSegmentTrailer(trailer);
      const double got = sha.byteCount();
      if (trailer[0] && std::memcmp(trailer + 1, sha.digest(), 20) != 0)
        throw Failure(Failure::DATA, "checksum mismatch");
      if (!order.lengthAgrees(got, trailer[0] != 0))
        throw Failure(Failure::DATA, "segment length differs from its comment");
      state = SEGMENT;
      return;
    }
    case END: return;
  }
}

std::vector<BlockInfo> listBlocks(CountingReader& in, double maxMemory) {
  std::vector<BlockInfo> blocks;
  // Only the descriptions are read and checked: no model is built, so a
  // listing costs no table memory whatever the blocks claim, and the limit is
  // applied to each claim as decompression would apply it.
  libvesk::Decompressor d;
  d.setInput(&in);
  StringSink name, comment;
  libvesk::SegmentContinuity order;
  int64_t start = 0;
  try {
    BlockInfo b;
    for (in.header.restart(true); d.scanBlock(&b.memory); in.header.restart(true)) {
      if (maxMemory >= 0 && b.memory > maxMemory) throw "block needs too much memory";
      b.offset = start;
      b.level = d.builtinModel();
      while (d.nextSegment(&name)) {
        d.readSegmentComment(&comment);
        char trailer[21];
        d.readSegmentTrailer(trailer);
        if (!order.place(name.s, comment.s)) failIn(int(blocks.size()) + 1, holeFailure(order));
        SegmentInfo s;
        s.name.swap(name.s);
        s.comment.swap(comment.s);
        s.hasChecksum = trailer[0] != 0;
        if (s.hasChecksum) s.checksum.assign(trailer + 1, 20);
        b.segments.push_back(std::move(s));
      }
      start = in.count();
      b.length = start - b.offset;
      blocks.push_back(std::move(b));
      b = BlockInfo();
    }
  } catch (const libvesk::Error& e) {
    const Failure f = libraryFailure(e);
    const int at = int(blocks.size()) + 1;
    if (f.kind == Failure::DATA && in.atEnd() && in.header.begun())
      failIn(at, Failure(Failure::CUT, "archive cut short"));
    failIn(at, f);
  } catch (const char* msg) {
    const Failure f = libraryFailure(msg);
    const int at = int(blocks.size()) + 1;
    if (f.kind == Failure::DATA && in.atEnd() && in.header.begun())
      failIn(at, Failure(Failure::CUT, "archive cut short"));
    failIn(at, f);
  }
  return blocks;
}

}  // namespace vesk
