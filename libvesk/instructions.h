// The VESKL instruction set: what every opcode does, written once.
//
// The interpreter (vm.cpp) fetches an opcode and its operand at run time and
// calls execute(); the compiled context programs of the built-in models
// (builtin/programs.h) call the same execute() with the opcode and operand as
// compile-time constants, so each instruction there folds into the few machine
// instructions that its case holds. Both therefore share one definition of the
// semantics and cannot drift apart.
//
// Encoding: in 0..63 the row (opcode / 8) picks the operand a b c d mb mc hd
// (row 7 holds the control instructions) and the column the operation swap
// inc dec not clr - - and, in column 7, ldr / jif / jifnot / str / jmp with an
// operand byte. In 64..119 the row picks the destination and the column the
// source a b c d mb mc hd n of a mov. In 128..239 the row picks the operation
// on a (add sub mul div mod and andn or xor shl shr eq lt gt) and the column
// its source. 255 is ljmp with two operand bytes. Everything else is invalid.
//
// MachineState holds working copies of the registers and the memories' base
// and mask, so that a run keeps them in machine registers: the fields of the
// VESKL object would be reloaded after every byte store into m, which may
// alias them. Every memory access is masked by the array's actual size.
#ifndef LIBVESK_INSTRUCTIONS_H
#define LIBVESK_INSTRUCTIONS_H

#include "libvesk/compiler.h"
#include "libvesk/libvesk.h"

namespace libvesk {

struct MachineState {
  U32 a, b, c, d;
  int f;
  U8* m;
  U32 mmask;  // size of m - 1 (a power of two minus one)
  U32* h;
  U32 hmask;  // size of h - 1
  U32* r;     // the 256 registers

  U8& mb() { return m[b & mmask]; }
  U8& mc() { return m[c & mmask]; }
  U32& hd() { return h[d & hmask]; }
};

// Copies the working registers a, b, c, d and f, all that a run of the
// context program changes besides the memories, from one machine to another
// (a MachineState or the VESKL it was made from).
template <typename To, typename From>
VESK_INLINE void copyWorkingRegisters(To& to, const From& from) {
  to.a = from.a;
  to.b = from.b;
  to.c = from.c;
  to.d = from.d;
  to.f = from.f;
}

// The control instructions: execute() only tells its caller what they ask
// for, since moving pc and leaving the machine belong to the caller.
enum ControlOpcode {
  OP_JIF = 39,
  OP_JIFNOT = 47,
  OP_HALT = 56,
  OP_OUT = 57,
  OP_JMP = 63,
  OP_LJMP = 255,
};

// The opcodes that the compiled programs and their analysis (slopes.h) pick
// out by name: the two hashes, and those that reach the registers r.
enum NamedOpcode {
  OP_LDR_A = 7,  // a = r[n]; likewise b, c, d in the rows below
  OP_LDR_B = 15,
  OP_LDR_C = 23,
  OP_LDR_D = 31,
  OP_STR = 55,    // r[n] = a
  OP_HASHM = 59,  // a = (a + mb + HASH_OFFSET) * HASH_MULTIPLIER
  OP_HASHH = 60,  // hd = (hd + a + HASH_OFFSET) * HASH_MULTIPLIER
};

// The two hashes' step: the byte or word added, the offset, the product
// (modulo 2^32). Part of the format: every context a program computes with
// them decides the archives.
constexpr U32 HASH_OFFSET = 512;
constexpr U32 HASH_MULTIPLIER = 773;

// Whether op reads or writes the registers r.
constexpr bool usesRegister(int op) {
  return op == OP_LDR_A || op == OP_LDR_B || op == OP_LDR_C || op == OP_LDR_D || op == OP_STR;
}

// Bytes the instruction with opcode op occupies, operands included.
constexpr int instructionLength(int op) { return op == OP_LJMP ? 3 : (op & 7) == 7 ? 2 : 1; }

// The same as a table, for the interpreter's fetch.
struct InstructionLengths {
  U8 of[256];
  constexpr InstructionLengths() : of() {
    for (int op = 0; op < 256; ++op) of[op] = U8(instructionLength(op));
  }
};
inline constexpr InstructionLengths INSTRUCTION_LENGTHS;

constexpr bool isControl(int op) {
  return op == OP_JIF || op == OP_JIFNOT || op == OP_HALT || op == OP_OUT || op == OP_JMP ||
         op == OP_LJMP;
}

// What the caller of execute() must do next.
enum Action {
  NEXT,     // go on with the next instruction
  JUMP,     // a relative jump by the signed operand byte is taken
  LJMP,     // jump to the absolute position of the two operand bytes
  HALT,     // the run ends
  OUT,      // a's low 8 bits are an output byte
  INVALID,  // op is not a valid opcode; nothing was changed
};

// Executes the instruction op with its operand byte n (ignored by one-byte
// instructions) and returns what the caller must do next.
// The opcode table reads as one case a line (kept out of automatic
// formatting).
// clang-format off
VESK_INLINE Action execute(MachineState& s, int op, U32 n) {
  // Byte operands: swap exchanges a's low 8 bits only; inc, dec and not wrap
  // within the byte through the store into U8.
#define VESK_BYTE_ROW(base, X)              \
  case base + 0: {                          \
    U8& v = X;                              \
    const U32 old = v;                      \
    v = U8(s.a);                            \
    s.a = (s.a & ~U32(255)) | old;          \
    return NEXT;                            \
  }                                         \
  case base + 1: X = U8(X + 1); return NEXT; \
  case base + 2: X = U8(X - 1); return NEXT; \
  case base + 3: X = U8(~X); return NEXT;    \
  case base + 4: X = 0; return NEXT;

#define VESK_MOV_ROW(base, X)                \
  case base + 0: X = s.a; return NEXT;       \
  case base + 1: X = s.b; return NEXT;       \
  case base + 2: X = s.c; return NEXT;       \
  case base + 3: X = s.d; return NEXT;       \
  case base + 4: X = s.mb(); return NEXT;    \
  case base + 5: X = s.mc(); return NEXT;    \
  case base + 6: X = s.hd(); return NEXT;    \
  case base + 7: X = n; return NEXT;

  // Byte destinations keep the low 8 bits of the source.
#define VESK_MOV_BYTE_ROW(base, X)              \
  case base + 0: X = U8(s.a); return NEXT;      \
  case base + 1: X = U8(s.b); return NEXT;      \
  case base + 2: X = U8(s.c); return NEXT;      \
  case base + 3: X = U8(s.d); return NEXT;      \
  case base + 4: X = s.mb(); return NEXT;       \
  case base + 5: X = s.mc(); return NEXT;       \
  case base + 6: X = U8(s.hd()); return NEXT;   \
  case base + 7: X = U8(n); return NEXT;

  // a = a OP source, the source zero-extended; OP(v) may use v several times.
#define VESK_ALU_ROW(base, OP)                                  \
  case base + 0: { const U32 v = s.a; OP; return NEXT; }       \
  case base + 1: { const U32 v = s.b; OP; return NEXT; }       \
  case base + 2: { const U32 v = s.c; OP; return NEXT; }       \
  case base + 3: { const U32 v = s.d; OP; return NEXT; }       \
  case base + 4: { const U32 v = s.mb(); OP; return NEXT; }    \
  case base + 5: { const U32 v = s.mc(); OP; return NEXT; }    \
  case base + 6: { const U32 v = s.hd(); OP; return NEXT; }    \
  case base + 7: { const U32 v = n; OP; return NEXT; }

  switch (op) {
    // Row 0: a.
    case 1: ++s.a; return NEXT;
    case 2: --s.a; return NEXT;
    case 3: s.a = ~s.a; return NEXT;
    case 4: s.a = 0; return NEXT;
    case OP_LDR_A: s.a = s.r[n]; return NEXT;
    // Rows 1 to 3: b, c, d.
    case 8: { const U32 t = s.a; s.a = s.b; s.b = t; return NEXT; }
    case 9: ++s.b; return NEXT;
    case 10: --s.b; return NEXT;
    case 11: s.b = ~s.b; return NEXT;
    case 12: s.b = 0; return NEXT;
    case OP_LDR_B: s.b = s.r[n]; return NEXT;
    case 16: { const U32 t = s.a; s.a = s.c; s.c = t; return NEXT; }
    case 17: ++s.c; return NEXT;
    case 18: --s.c; return NEXT;
    case 19: s.c = ~s.c; return NEXT;
    case 20: s.c = 0; return NEXT;
    case OP_LDR_C: s.c = s.r[n]; return NEXT;
    case 24: { const U32 t = s.a; s.a = s.d; s.d = t; return NEXT; }
    case 25: ++s.d; return NEXT;
    case 26: --s.d; return NEXT;
    case 27: s.d = ~s.d; return NEXT;
    case 28: s.d = 0; return NEXT;
    case OP_LDR_D: s.d = s.r[n]; return NEXT;
    // Rows 4 and 5: mb and mc.
    VESK_BYTE_ROW(32, s.mb())
    VESK_BYTE_ROW(40, s.mc())
    // Row 6: hd, then str.
    case 48: { U32& v = s.hd(); const U32 t = s.a; s.a = v; v = t; return NEXT; }
    case 49: ++s.hd(); return NEXT;
    case 50: --s.hd(); return NEXT;
    case 51: { U32& v = s.hd(); v = ~v; return NEXT; }
    case 52: s.hd() = 0; return NEXT;
    case OP_STR: s.r[n] = s.a; return NEXT;
    // Row 7: control, and the two hashes.
    case OP_JIF: return s.f ? JUMP : NEXT;
    case OP_JIFNOT: return s.f ? NEXT : JUMP;
    case OP_JMP: return JUMP;
    case OP_LJMP: return LJMP;
    case OP_HALT: return HALT;
    case OP_OUT: return OUT;
    case OP_HASHM: s.a = (s.a + s.mb() + HASH_OFFSET) * HASH_MULTIPLIER; return NEXT;
    case OP_HASHH: { U32& v = s.hd(); v = (v + s.a + HASH_OFFSET) * HASH_MULTIPLIER; return NEXT; }
    // mov.
    VESK_MOV_ROW(64, s.a)
    VESK_MOV_ROW(72, s.b)
    VESK_MOV_ROW(80, s.c)
    VESK_MOV_ROW(88, s.d)
    VESK_MOV_BYTE_ROW(96, s.mb())
    VESK_MOV_BYTE_ROW(104, s.mc())
    VESK_MOV_ROW(112, s.hd())
    // Arithmetic, logic and comparisons on a.
    VESK_ALU_ROW(128, s.a += v)
    VESK_ALU_ROW(136, s.a -= v)
    VESK_ALU_ROW(144, s.a *= v)
    VESK_ALU_ROW(152, s.a = v ? s.a / v : 0)
    VESK_ALU_ROW(160, s.a = v ? s.a % v : 0)
    VESK_ALU_ROW(168, s.a &= v)
    VESK_ALU_ROW(176, s.a &= ~v)
    VESK_ALU_ROW(184, s.a |= v)
    VESK_ALU_ROW(192, s.a ^= v)
    VESK_ALU_ROW(200, s.a <<= (v & 31))
    VESK_ALU_ROW(208, s.a >>= (v & 31))
    VESK_ALU_ROW(216, s.f = s.a == v)
    VESK_ALU_ROW(224, s.f = s.a < v)
    VESK_ALU_ROW(232, s.f = s.a > v)
    default:
      return INVALID;
  }

#undef VESK_BYTE_ROW
#undef VESK_MOV_ROW
#undef VESK_MOV_BYTE_ROW
#undef VESK_ALU_ROW
}
// clang-format on

// True for the valid opcodes that are not control instructions, those for
// which execute() always returns NEXT.
constexpr bool isPlainInstruction(int op) {
  if (isControl(op)) return false;
  if (op >= 64 && op < 120) return true;
  if (op >= 128 && op < 240) return true;
  if (op >= 64) return false;
  const int column = op & 7;
  if (op == 58 || op == 61 || op == 62) return false;
  if (op == OP_HASHM || op == OP_HASHH) return true;
  if (column == 5 || column == 6) return false;
  if (op == 0) return false;  // there is no swap a
  return true;
}

}  // namespace libvesk

#endif  // LIBVESK_INSTRUCTIONS_H
