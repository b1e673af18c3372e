// The VESKL machine: preparation for a block and the interpreter.
//
// State of a prepared machine:
//   header[hbegin .. hend-1]  the program, its last byte the END byte (0);
//                             at least 128 zero bytes before it and 130 after.
//   m, h                      byte and word memories, power-of-two sizes,
//                             always addressed modulo their size.
//   r[0..255], a, b, c, d, f  registers; everything but a and pc survives
//                             from one run to the next.
//
// What each opcode does is in instructions.h, shared with the compiled
// context programs of the built-in models (builtin/programs.h), which run()
// takes instead of interpreting when the description is one of them. A 0 byte
// is an invalid opcode, so running or jumping off the program fails.
//
// Bounding a run. A program that never halts would hold its thread forever,
// and a hostile archive could carry one. Between two backward jumps pc only
// moves forward, and every instruction is at least one byte long, so the
// instructions executed in one run are at most the length of the program plus
// the total distance jumped backwards. The interpreter therefore charges each
// taken backward jump (a relative jump with a negative offset, or an ljmp whose
// target is at or before the position after it) its distance in bytes plus one
// against a budget, and fails with "VESKL execution limit exceeded" once the
// budget is spent. Forward execution costs nothing, so there is no per-
// instruction count.
//
// The budget is a credit carried from run to run, earned by the bytes the
// machine is run on: every run adds RUN_CREDIT, and the credit never exceeds
// CREDIT_CEILING, which is also what a freshly prepared machine starts with.
// Neither depends on anything the archive states (such as the sizes of m and
// h), so the work of a block is at most CREDIT_CEILING + RUN_CREDIT x (bytes
// run through the machine), however much memory it claims. The end of a
// segment (the input 0xFFFFFFFF, which only post-processing programs see) is
// one more run like any other.
//
// The figures: the built-in context programs never jump backwards, and the
// looping test programs take at most 39 bytes of backward jumps per byte, so
// RUN_CREDIT (4096) leaves more than 100 times that. The ceiling, 2^26, pays
// for a sweep over about three million bytes of memory at once (a program
// that collects data and writes it out at the end of a segment, or one that
// clears a table), while a program that only loops stops within about a
// tenth of a second. That matters because a confident model decodes thousands
// of bytes from one coded byte: a budget refilled regardless of the work done
// would let a tiny hostile archive keep a thread busy for hours.
#include <algorithm>
#include <cstring>

#include "libvesk/builtin/models.h"
#include "libvesk/builtin/programs.h"
#include "libvesk/vm.h"

namespace libvesk {

namespace {
// The most credit a machine holds, and what it starts with.
constexpr int64_t CREDIT_CEILING = int64_t(1) << 26;
}  // namespace

VESKL::VESKL() : output(nullptr), sha1(nullptr) { clear(); }

void VESKL::clear() {
  cend = hbegin = hend = 0;
  a = b = c = d = 0;
  f = pc = 0;
  builtin = 0;
  compiled = false;
  credit = creditCeiling = 0;
  header.resize(0);
  h.resize(0);
  m.resize(0);
  r.resize(0);
}

void VESKL::inith() {
  assert(header.size() > 6);
  assert(output == nullptr && sha1 == nullptr);
  prepare(header[2], header[3]);
}

void VESKL::initp() {
  assert(header.size() > 6);
  prepare(header[4], header[5]);
}

void VESKL::prepare(int hbits, int mbits) {
  assert(header.size() > 0);
  assert(cend >= 7);
  assert(hbegin >= cend + 128);
  assert(hend >= hbegin);
  assert(hend < header.size() - 130);
  assert(descriptionSize(&header[0]) == cend + hend - hbegin);
  h.resize(1, hbits);
  m.resize(1, mbits);
  r.resize(256);
  a = b = c = d = 0;
  f = pc = 0;
  credit = creditCeiling = CREDIT_CEILING;
  findBuiltin();
}

void VESKL::limitCredit(int64_t ceiling) {
  creditCeiling = std::min(creditCeiling, ceiling);
  credit = std::min(credit, creditCeiling);
}

void VESKL::findBuiltin() {
  // The rule of recognisedAlike (models.h) on the memory form: the size, the
  // component records from byte RECOGNISED_FROM up to the COMP END byte,
  // then the program. The table's descriptions are apart under this rule
  // (checked there at compile time), so at most one level matches.
  builtin = 0;
  const int loaded = cend + hend - hbegin;  // hsize + 2 of the loaded description
  const int code = hend - hbegin;
  for (int k = 1; k <= BUILTIN_LEVELS && builtin == 0; ++k) {
    const U8* e = reinterpret_cast<const U8*>(BUILTIN_MODELS + builtinOffset(k));
    if (descriptionSize(e) == loaded &&
        std::memcmp(&header[RECOGNISED_FROM], e + RECOGNISED_FROM,
                    size_t(cend - RECOGNISED_FROM)) == 0 &&
        std::memcmp(&header[hbegin], e + cend, size_t(code)) == 0)
      builtin = k;
  }
  // Set with builtin, so that the two never disagree.
  compiled = builtin != 0 && specialisedCode();
}

void VESKL::run(U32 x) {
  assert(cend > 6);
  assert(hbegin >= cend + 128);
  assert(hend >= hbegin);
  assert(hend < header.size() - 130);
  assert(m.size() > 0 && h.size() > 0);
  assert(descriptionSize(&header[0]) == cend + hend - hbegin);

  credit = std::min(creditCeiling, credit + RUN_CREDIT);
  if (compiled) {
    MachineState s = state(x);
    runBuiltinProgram(builtin, s);
    store(s);
    return;
  }
  interpret(x);
}

MachineState VESKL::state(U32 x) {
  return MachineState{
      x, b, c, d, f, m.begin(), U32(m.size() - 1), h.begin(), U32(h.size() - 1), r.begin()};
}

void VESKL::store(const MachineState& s) {
  a = s.a;
  b = s.b;
  c = s.c;
  d = s.d;
  f = s.f;
}

namespace {

// A relative jump by the signed operand byte n; a backward one pays its
// distance plus one from budget. Returns false when the budget is spent.
VESK_INLINE bool jumpBy(const U8*& ip, U32 n, int64_t& budget) {
  const int off = int(static_cast<signed char>(n));
  ip += off;
  return off >= 0 || (budget += off - 1) >= 0;
}

}  // namespace

// ip is pc as a pointer into header. The operand byte is fetched with every
// opcode: the zero padding after the program keeps that read inside header.
// The state is a local copy that no pointer escapes from, so that the compiler
// keeps it in registers; every way out writes it back, so that a failed run
// leaves the state it had reached.
void VESKL::interpret(U32 x) {
  MachineState s = state(x);
  const U8* const code = header.begin();
  const U8* ip = code + hbegin;
  int64_t budget = credit;
  const char* failure;

  for (;;) {
    const int op = ip[0];
    const U32 n = ip[1];
    ip += INSTRUCTION_LENGTHS.of[op];
    switch (execute(s, op, n)) {
      case NEXT: break;
      case JUMP:
        if (!jumpBy(ip, n, budget)) goto overspent;
        break;
      case HALT:
        store(s);
        pc = int(ip - code);
        credit = budget;
        return;
      case OUT:
        if (output) output->put(int(s.a & 255));
        if (sha1) sha1->put(int(s.a & 255));
        break;
      case LJMP: {
        const int target = hbegin + int(n) + 256 * ip[-1];
        if (target >= hend) {
          store(s);
          pc = target;  // ip may not point that far
          error("VESKL execution error");
        }
        const int from = int(ip - code);
        ip = code + target;
        if (target <= from && (budget -= from - target + 1) < 0) goto overspent;
        break;
      }
      case INVALID:
        // pc stays just past the invalid opcode, as it was fetched.
        ip -= instructionLength(op) - 1;
        failure = "VESKL execution error";
        goto failed;
    }
  }
overspent:
  failure = "VESKL execution limit exceeded";
failed:
  store(s);
  pc = int(ip - code);
  error(failure);
}

}  // namespace libvesk
