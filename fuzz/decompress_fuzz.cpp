// Feeds arbitrary bytes to the archive reader, the way a hostile archive would
// reach it, and walks every block and segment: decoding some segments, skipping
// others. Failures must come out through error() (which throws); anything else
// (a crash, a sanitizer report, an assertion, a hang, a leak) is a bug.
//
// Which segments are skipped is chosen by the input's last byte (see skipped()).
//
// Each input is read twice, and the two readings must agree. The first decodes
// one byte per decompress call, which gives the exact number of bytes decoded
// from each segment; the second decodes in chunks of varying sizes (0 among
// them) following those counts, with no hasher.
// Both record what they saw (blocks, memory estimates, built-in model numbers,
// names, comments, trailers, the segments' byte counts and how they ended, the
// output and the final error message) and the records must be identical: how a
// caller slices its calls must not change what it reads. In the first reading
// the hasher must also see exactly what the output receives.
//
// Blocks whose model would need more than MEMORY_CAP bytes are refused by the
// reader before allocation, so the fuzzer measures robustness, not allocation
// size (levels 2 and 3 need more than the cap; the seed corpus has their
// arrangements with small tables). Decoded bytes per input are capped
// because a few coded bytes can legitimately stand for a great many decoded
// ones; a segment reaching the cap is skipped from there on.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libvesk/libvesk.h"

namespace {

// A build for fuzzing the built-in models themselves may raise the cap with
// -DDECOMPRESS_FUZZ_MEMORY_CAP=256e6, at a much lower rate of inputs.
#ifndef DECOMPRESS_FUZZ_MEMORY_CAP
#define DECOMPRESS_FUZZ_MEMORY_CAP 64e6
#endif
constexpr double MEMORY_CAP = DECOMPRESS_FUZZ_MEMORY_CAP;
constexpr long DECODE_CAP = 1 << 12;
// Chunk sizes of the second reading, used in turn.
// -1 (to the end) stands for the rest of the count when the count ends before
// the segment does.
constexpr int CHUNKS[] = {3, 0, 1, 4096, -1, 17, 255, 2, 60000};
constexpr size_t CHUNK_KINDS = sizeof CHUNKS / sizeof CHUNKS[0];

// The reader's output: counted, hashed as a whole and per segment.
class OutputSink : public libvesk::Writer {
 public:
  void put(int c) override {
    if (c < -128 || c > 255) std::abort();  // a byte, or a sign-extended char
    ++count;
    all.put(c);
    segment.put(c);
  }
  long count = 0;
  libvesk::SHA1 all, segment;
};

// How the first reading left a decoded segment.
enum Outcome { ENDED, CAPPED };

struct SegmentCount {
  long decoded;
  Outcome outcome;
};

// What one reading saw, in order, as bytes.
struct Record {
  std::string events;
  std::vector<SegmentCount> counts;  // of the decoded segments, in order
  void add(const void* p, size_t n) { events.append(static_cast<const char*>(p), n); }
  void add(char tag, long v) {
    events += tag;
    add(&v, sizeof v);
  }
};

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "decompress_fuzz: %s\n", what);
  std::abort();
}

// Which segments are skipped: none, unless the input's last byte t is 0xF0 to
// 0xFE; then every segment whose number (counted through the whole input, from
// 0) is 0xFE - t modulo 8. A valid archive ends in 0xFF, so it is decoded
// whole; one more byte after it (junk that the reader passes over) chooses.
bool skipped(const uint8_t* data, size_t size, int segment) {
  const int t = size ? data[size - 1] : 0;
  return t >= 0xF0 && t <= 0xFE && segment % 8 == (0xFE - t) % 8;
}

// One reading. plan is null for the first reading, which fills rec.counts;
// the second follows the counts of the first.
void read(const uint8_t* data, size_t size, const std::vector<SegmentCount>* plan, Record& rec,
          OutputSink& out) {
  const bool first = plan == nullptr;
  libvesk::MemoryReader in(reinterpret_cast<const char*>(data), size);
  libvesk::SHA1 sha1;
  libvesk::Decompressor d;
  d.setInput(&in);
  d.setOutput(&out);
  d.setMemoryLimit(MEMORY_CAP);
  libvesk::StringWriter name, comment;
  long budget = DECODE_CAP;
  int segment = 0;
  size_t decodedSegment = 0;
  size_t chunk = 0;
  double memory = -1;
  while (d.seekBlock(first ? &memory : nullptr)) {
    if (first) {
      if (!(memory > 0) || memory > MEMORY_CAP) mismatch("memory estimate out of range");
    }
    const int level = d.builtinModel();
    if (level < 0 || level > libvesk::builtinLevels())
      mismatch("built-in model number out of range");
    rec.add('B', level);
    // Once coded data is passed over, the rest of the block can only be skipped.
    bool skipping = false;
    while (d.nextSegment(&name)) {
      d.readSegmentComment(&comment);
      rec.add('N', long(name.s.size()));
      rec.events += name.s;
      rec.add('C', long(comment.s.size()));
      rec.events += comment.s;
      name.s.clear();
      comment.s.clear();
      if (first) d.setHasher(&sha1);
      out.segment.reset();
      if (!skipping && skipped(data, size, segment)) skipping = true;
      if (!skipping) {
        // The first reading counts the bytes one call at a time; the second
        // must meet the same count with its chunks.
        long decoded = 0;
        Outcome outcome = CAPPED;
        if (first) {
          while (decoded < budget) {
            if (!d.decompress(1)) {
              outcome = ENDED;
              break;
            }
            ++decoded;
          }
          rec.counts.push_back({decoded, outcome});
        } else if (decodedSegment < plan->size()) {
          const SegmentCount want = (*plan)[decodedSegment];
          for (;;) {
            long n = CHUNKS[chunk++ % CHUNK_KINDS];
            if (want.outcome == CAPPED) {
              if (decoded == want.decoded) break;
              if (n < 0 || n > want.decoded - decoded) n = want.decoded - decoded;
            }
            if (!d.decompress(int(n))) {
              // The call ended the segment, so it decoded fewer than n bytes.
              if (want.outcome != ENDED || (n >= 0 && want.decoded - decoded >= n))
                mismatch("segment ended early");
              outcome = ENDED;
              decoded = want.decoded;
              break;
            }
            if (n < 0) mismatch("decompress(-1) returned before the end of the segment");
            decoded += n;
            if (decoded > want.decoded) mismatch("segment longer than counted");
          }
        } else {
          // The first reading failed in this segment: decode until the same
          // failure comes.
          for (;;) {
            long n = CHUNKS[chunk++ % CHUNK_KINDS];
            if (n < 0) n = budget + 1;  // no further than the first reading could go
            if (!d.decompress(int(n))) mismatch("segment ended where the first reading failed");
            decoded += n;
            if (decoded > budget) mismatch("segment longer than the first reading's");
          }
        }
        budget -= decoded;
        ++decodedSegment;
        rec.add(outcome == ENDED ? 'E' : 'P', decoded);
        if (outcome == CAPPED) skipping = true;
      } else {
        rec.add('S', 0);
      }
      char trailer[21];
      std::memset(trailer, 0x55, sizeof trailer);
      d.readSegmentTrailer(trailer);
      if (trailer[0] != 0 && trailer[0] != 1) mismatch("trailer flag not 0 or 1");
      rec.add(trailer, trailer[0] ? 21 : 1);
      if (first && std::memcmp(sha1.digest(), out.segment.digest(), 20) != 0)
        mismatch("hasher and output saw different bytes");
      ++segment;
    }
    rec.add('F', 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Record records[2];
  OutputSink outputs[2];
  for (int k = 0; k < 2; ++k) {
    const char* message = "";
    try {
      read(data, size, k ? &records[0].counts : nullptr, records[k], outputs[k]);
    } catch (const char* msg) {
      // A reported failure: the expected outcome for most inputs.
      message = msg ? msg : "(null)";
    }
    records[k].events += message;
    records[k].add('O', outputs[k].count);
    records[k].add(outputs[k].all.digest(), 20);
  }
  if (records[0].events != records[1].events) mismatch("the two readings differ");
  return 0;
}
