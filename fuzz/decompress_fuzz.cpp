// Feeds arbitrary bytes to the archive reader, the way a hostile archive would
// reach it, and walks every block and segment: decoding some segments, skipping
// others, with and without a hasher. Failures must come out through error()
// (which throws); anything else (a crash, a sanitizer report, a hang, a leak) is
// a bug.
//
// Blocks whose model would need more than MEMORY_CAP bytes are refused by the
// reader before allocation, so the fuzzer measures robustness, not allocation
// size; decoded output per input is capped because a few coded bytes can
// legitimately stand for a great many decoded ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libvesk/libvesk.h"

namespace {

constexpr double MEMORY_CAP = 64e6;
constexpr long OUTPUT_CAP = 1 << 20;

class BufferReader : public libvesk::Reader {
 public:
  BufferReader(const uint8_t* d, size_t n) : data(d), size(n) {}
  int get() override { return pos < size ? data[pos++] : -1; }

 private:
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
};

class CountingWriter : public libvesk::Writer {
 public:
  void put(int c) override {
    if (c < -128 || c > 255) std::abort();  // put receives a byte or a sign-extended char
    ++count;
  }
  long count = 0;
};

void walk(const uint8_t* data, size_t size) {
  BufferReader in(data, size);
  CountingWriter out;
  libvesk::SHA1 sha1;
  libvesk::Decompressor d;
  d.setInput(&in);
  d.setOutput(&out);
  d.setMemoryLimit(MEMORY_CAP);
  // The first input byte picks, bit by bit, which segments are skipped.
  unsigned skipMask = size ? data[0] : 0;
  int segment = 0;
  double memory = 0;
  while (d.seekBlock(&memory)) {
    if (!(memory >= 0) || memory > MEMORY_CAP) std::abort();
    int level = d.builtinModel();
    if (level < 0 || level > 3) std::abort();
    while (d.nextSegment(nullptr)) {
      d.readSegmentComment(nullptr);
      d.setHasher((segment & 1) ? &sha1 : nullptr);
      if (!((skipMask >> (segment & 7)) & 1)) {
        while (out.count < OUTPUT_CAP && d.decompress(4096)) {
        }
      }
      char trailer[21];
      d.readSegmentTrailer(trailer);
      if (trailer[0] != 0 && trailer[0] != 1) std::abort();
      ++segment;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    walk(data, size);
  } catch (const char*) {
    // A reported failure: the expected outcome for most inputs.
  }
  return 0;
}
