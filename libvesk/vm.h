// VESKL: the small virtual machine that runs the programs carried in model
// descriptions, and the holder of one model description.
//
// A description (hsize, hh, hm, ph, pm, n, COMP records, 0, HCOMP code, 0) is
// kept in `header` in memory layout: bytes 0..cend-1 as read (up to and
// including the COMP END byte), then 128 zero bytes, then the HCOMP code with its
// END byte at hbegin..hend-1, then at least 130 zero bytes. The zero padding on
// both sides lets a relative jump land anywhere in reach and still fetch a byte
// inside `header`; a 0 byte is an invalid opcode, so a stray jump fails cleanly.
//
// The machine has a byte memory m, a word memory h (both powers of two, always
// addressed modulo their size), 256 registers r, registers a b c d, a flag f and
// the program counter pc. A run starts at hbegin with the input in a and ends at
// halt; everything but pc and a carries over to the next run.
//
// One object is used by one thread at a time.
#ifndef LIBVESK_VM_H
#define LIBVESK_VM_H

#include <cassert>
#include <cstdint>

#include "libvesk/array.h"
#include "libvesk/instructions.h"
#include "libvesk/libvesk.h"

namespace libvesk {

class VESKL {
 public:
  VESKL();

  // Reads one model description from in into header and sets cend, hbegin,
  // hend. Returns the bytes consumed (hsize + 2). Nothing else changes.
  // Errors: "unexpected end of file", "Invalid component type",
  // "COMP list too big", "missing COMP END", "missing HCOMP END",
  // "COMP list longer than hsize" (no room left for the HCOMP END byte),
  // and those of Array.
  int read(Reader* in);
  // Writes the loaded description (for n == 0, the bare-program form: 2-byte
  // code length, then the code). Returns false, writing nothing, when no
  // description is loaded.
  bool write(Writer* out2);

  // Forgets the description and frees every memory; output and sha1 stay.
  void clear();
  // Prepares the machine for the HCOMP program: h gets 2^hh words, m 2^hm bytes,
  // every register 0, builtin set. Precondition: output and sha1 are null.
  void inith();
  // The same for a post-processing program, with sizes 2^ph and 2^pm.
  void initp();
  // Runs the program once with a = x. Errors: "VESKL execution error" (invalid
  // opcode, or ljmp at or past hend), "VESKL execution limit exceeded" (the run
  // does not halt within its instruction budget, see vm.cpp).
  void run(U32 x);
  // Bytes needed to decode with the loaded description (an estimate made from
  // the description alone; nothing is allocated).
  double memory() const;
  // Checks that the loaded description's components can be built: their
  // count, and every component's inputs coming before it. Allocates nothing.
  // Errors: "n must be 1..255 components", "unknown component type" (a type
  // code that read() would have refused), "MIX2 k >= i", "MIX2 j >= i",
  // "MIX j >= i", "MIX m not in 1..i-j", "ISSE j >= i", "SSE j >= i",
  // "SSE start > limit*4".
  void checkComponents() const;
  // Sets builtin from the loaded description, and compiled with it (prepare
  // does this too).
  void findBuiltin();
  // Adds the credit that `runs` runs of a program that never jumps backwards
  // earn, exactly as that many calls of run() would, for a caller that ran
  // the compiled program of the machine's built-in model on a copy of it.
  // Inline: the specialised loops credit every byte they run the program on.
  void creditRuns(int64_t runs) {
    assert(runs >= 0 && credit <= creditCeiling);
    // Each run adds RUN_CREDIT and caps the sum at the ceiling; while the
    // credit stays at most the ceiling, n of those steps are one.
    const int64_t earned = credit + runs * RUN_CREDIT;
    credit = earned < creditCeiling ? earned : creditCeiling;
  }
  // Lowers the most credit the prepared machine may hold, and what it holds
  // now, to ceiling (see "Bounding a run" in vm.cpp), for a caller that runs
  // untrusted programs under a tighter budget; the next prepare restores the
  // default.
  void limitCredit(int64_t ceiling);

  Writer* output;  // receives the bytes of `out`; may be null
  SHA1* sha1;      // receives the bytes of `out`; may be null
  Array<U8> header;
  int cend;     // one past the COMP END byte
  int hbegin;   // first byte of the HCOMP code (cend + 128)
  int hend;     // one past the HCOMP END byte
  int builtin;  // 1..BUILTIN_LEVELS when the description equals that built-in model
  // True when run() takes the compiled program of model `builtin`: set by
  // findBuiltin() when builtin is not 0 and specialised code is on (see
  // setSpecialisedCode); tests may clear it to force interpretation, and may
  // set it only where builtin is not 0.
  bool compiled;
  Array<U8> m;
  Array<U32> h;
  Array<U32> r;
  U32 a, b, c, d;
  int f;
  int pc;

 private:
  void prepare(int hbits, int mbits);
  // Working copies of the registers and memories for a run with a = x, and
  // the registers written back.
  MachineState state(U32 x);
  void store(const MachineState& s);
  void interpret(U32 x);

  // Credit added by every run: the steady work a program may do per byte.
  static constexpr int64_t RUN_CREDIT = int64_t(1) << 12;
  // Bytes of backward jumps the machine may still take (see "Bounding a run"
  // in vm.cpp), and the most it may hold.
  int64_t credit = 0;
  int64_t creditCeiling = 0;
};

}  // namespace libvesk

#endif  // LIBVESK_VM_H
