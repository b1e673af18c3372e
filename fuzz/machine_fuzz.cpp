// Reads an arbitrary model description, then prepares the machine and runs
// its program on arbitrary bytes, as a context program and as a
// post-processing program. Failures must come out through error() with the
// messages the reader and the machine define; anything else (a crash, a
// sanitizer report, an assertion, a hang, a leak) is a bug.
//
// Input layout:
//   byte 0    flags: bit 0 runs the program as post-processing too; bits 1-3
//             k: every 2^k-th data byte is followed by an end of segment
//             (input 0xFFFFFFFF), none for k = 0
//   then      a model description, read as the archive reader reads one
//   the rest  the bytes the program is run on
//
// Invariants checked:
//   - a description read is laid out as the machine relies on (positions,
//     zero margins, the stored length) and written back byte for byte;
//   - its memory estimate is at least what its own two programs' memories and
//     the description take, and checking its components allocates nothing;
//   - after every run that halts, pc lies inside the program (when it was
//     interpreted) and f is 0 or 1;
//     the memories keep their sizes;
//   - a built-in model's compiled program leaves the very state that
//     interpreting it does.
// Each machine gets a small work budget so that looping programs fail fast;
// the budget rule itself is the same as at full size.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libvesk/builtin/models.h"
#include "libvesk/format.h"
#include "libvesk/libvesk.h"
#include "libvesk/vm.h"

namespace {

// Memories above these are not prepared (they would take long to allocate);
// sizes the machine refuses outright are still tried.
constexpr int MAX_HBITS = 20, MAX_MBITS = 22, REFUSED_BITS = 31;
constexpr int64_t CREDIT = int64_t(1) << 16;
constexpr size_t MAX_RUNS = 4096;

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "machine_fuzz: %s\n", what);
  std::abort();
}

bool is(const char* msg, const char* expected) { return msg && std::strcmp(msg, expected) == 0; }

bool isReadError(const char* msg) {
  for (const char* m : {"unexpected end of file", "Invalid component type", "COMP list too big",
                        "missing COMP END", "missing HCOMP END", "COMP list longer than hsize"})
    if (is(msg, m)) return true;
  return false;
}

bool isComponentError(const char* msg) {
  for (const char* m : {"n must be 1..255 components", "MIX2 k >= i", "MIX2 j >= i", "MIX j >= i",
                        "MIX m not in 1..i-j", "ISSE j >= i", "SSE j >= i", "SSE start > limit*4"})
    if (is(msg, m)) return true;
  return false;
}

bool isRunError(const char* msg) {
  return is(msg, "VESKL execution error") || is(msg, "VESKL execution limit exceeded");
}

void checkLayout(libvesk::VESKL& z, const uint8_t* stream, int consumed) {
  const int hsize = libvesk::descriptionSize(&z.header[0]) - 2;
  if (consumed != hsize + 2) mismatch("read consumed other than hsize + 2");
  if (z.cend < 7 || z.hbegin != z.cend + 128 || z.hend <= z.hbegin ||
      z.hend >= z.header.size() - 130)
    mismatch("positions of a read description out of place");
  if (hsize != z.cend - 2 + z.hend - z.hbegin) mismatch("stored length differs from what is kept");
  if (z.header[z.cend - 1] != 0 || z.header[z.hend - 1] != 0) mismatch("END bytes not 0");
  for (int i = z.cend; i < z.hbegin; ++i)
    if (z.header[i] != 0) mismatch("gap before the program not zero");
  for (int i = z.hend; i < z.header.size(); ++i)
    if (z.header[i] != 0) mismatch("margin after the program not zero");
  if (z.header[6] != 0) {
    libvesk::StringWriter out;
    if (!z.write(&out)) mismatch("write of a read description wrote nothing");
    if (out.s != std::string(reinterpret_cast<const char*>(stream), size_t(consumed)))
      mismatch("description not written back as read");
  }
  const double own = std::ldexp(1.0, z.header[2] + 2) + std::ldexp(1.0, z.header[3]) +
                     std::ldexp(1.0, z.header[4] + 2) + std::ldexp(1.0, z.header[5]) +
                     double(z.header.size());
  if (!(z.memory() >= own)) mismatch("memory estimate below the machine's own memories");
}

void checkAfterRun(const libvesk::VESKL& z, int msize, int hsize) {
  // Compiled programs keep no program counter.
  if (!z.compiled && (z.pc <= z.hbegin || z.pc >= z.hend))
    mismatch("pc outside the program after halt");
  if (z.f != 0 && z.f != 1) mismatch("flag not 0 or 1");
  if (z.m.size() != msize || z.h.size() != hsize) mismatch("memories changed size");
}

bool sameMachine(const libvesk::VESKL& x, const libvesk::VESKL& y) {
  return x.a == y.a && x.b == y.b && x.c == y.c && x.d == y.d && x.f == y.f &&
         std::memcmp(x.m.begin(), y.m.begin(), size_t(x.m.size())) == 0 &&
         std::memcmp(x.h.begin(), y.h.begin(), size_t(x.h.size()) * 4) == 0 &&
         std::memcmp(x.r.begin(), y.r.begin(), 256 * 4) == 0;
}

// Prepares z for one kind of program; false (with the machine's refusal
// checked) when it is not run.
bool prepare(libvesk::VESKL& z, bool post) {
  const int hbits = z.header[post ? 4 : 2], mbits = z.header[post ? 5 : 3];
  // h is allocated before m: a refused m is tried only behind a small h.
  const bool refused = hbits >= REFUSED_BITS || (hbits <= MAX_HBITS && mbits >= REFUSED_BITS);
  if (!refused && (hbits > MAX_HBITS || mbits > MAX_MBITS)) return false;
  try {
    post ? z.initp() : z.inith();
  } catch (const char* msg) {
    if (!refused || !is(msg, "Array too big")) mismatch("unexpected failure preparing");
    return false;
  }
  if (refused) mismatch("memories beyond an Array prepared");
  z.limitCredit(CREDIT);
  return true;
}

// Runs z on the data; a run that fails ends it with a run error.
void runOn(libvesk::VESKL& z, const uint8_t* data, size_t size, int period,
           libvesk::VESKL* interpreted) {
  const int msize = z.m.size(), hsize = z.h.size();
  size_t runs = 0;
  for (size_t i = 0; i < size && runs < MAX_RUNS; ++i) {
    const bool end = period > 0 && i % size_t(period) == size_t(period) - 1;
    for (int k = 0; k < (end ? 2 : 1); ++k, ++runs) {
      const uint32_t x = k ? 0xFFFFFFFFu : data[i];
      const char* failed = nullptr;
      try {
        z.run(x);
      } catch (const char* msg) {
        if (!isRunError(msg)) mismatch("a run failed with an unexpected message");
        failed = msg;
      }
      if (interpreted) {
        const char* other = nullptr;
        try {
          interpreted->run(x);
        } catch (const char* msg) {
          other = msg;
        }
        if (!failed != !other || (failed && std::strcmp(failed, other) != 0))
          mismatch("compiled and interpreted runs end differently");
        if (!sameMachine(z, *interpreted)) mismatch("compiled and interpreted states differ");
      }
      if (failed) return;
      checkAfterRun(z, msize, hsize);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int flags = data[0];
  const bool post = flags & 1;
  const int k = (flags >> 1) & 7;
  const int period = k ? 1 << k : 0;
  ++data;
  --size;

  libvesk::VESKL z;
  libvesk::MemoryReader in(reinterpret_cast<const char*>(data), size);
  int consumed;
  try {
    consumed = z.read(&in);
  } catch (const char* msg) {
    if (!isReadError(msg)) mismatch("read failed with an unexpected message");
    return 0;
  }
  // The reader ends where the input does, so it consumed at most the input.
  if (size_t(consumed) > size) mismatch("read past the end of its input");
  checkLayout(z, data, consumed);
  try {
    z.checkComponents();
  } catch (const char* msg) {
    if (!isComponentError(msg)) mismatch("component check failed with an unexpected message");
  }
  z.findBuiltin();
  if (z.builtin < 0 || z.builtin > libvesk::BUILTIN_LEVELS)
    mismatch("built-in model number out of range");

  const uint8_t* rest = data + consumed;
  const size_t restSize = size - size_t(consumed);
  if (prepare(z, false)) {
    libvesk::VESKL interpreted;
    bool compare = z.compiled;
    if (compare) {
      libvesk::MemoryReader again(reinterpret_cast<const char*>(data), size_t(consumed));
      interpreted.read(&again);
      interpreted.inith();
      interpreted.limitCredit(CREDIT);
      interpreted.compiled = false;
    }
    runOn(z, rest, restSize, period, compare ? &interpreted : nullptr);
  }
  if (post && prepare(z, true)) {
    libvesk::StringWriter out;
    libvesk::SHA1 sha1;
    z.output = &out;
    z.sha1 = &sha1;
    runOn(z, rest, restSize, period, nullptr);
    if (sha1.byteCount() != double(out.s.size())) mismatch("output and hasher disagree");
  }
  return 0;
}
