// How a built-in context program's contexts depend on the byte it is run on.
//
// Before the last bit of a byte the decoder knows all but that bit, so the
// byte is x or x + 1 for an even x (before the last two bits: x .. x + 3), and
// it asks for the cache lines the next byte's contexts will need under each.
// A program that mixes the new byte into its contexts only by additions,
// subtractions and multiplications by constants (the hash instructions are
// such steps) leaves every context word of the form base + slope * x modulo
// 2^32, where base depends on the machine's state but not on x and slope is a
// constant of the program. The contexts for x + k are then those for x plus k
// times the slopes, and one run of the program serves every guess.
//
// inputSlopes<LEVEL>() establishes this at compile time by running the
// level's program on symbolic values: each register and each memory cell the
// run writes is known to be free of x, or base + slope * x with a known
// slope, or unknown. Addresses must be a register's value at the start of
// the run (or a constant) plus a known offset, so that two of them are known
// to be the same cell or different cells; a cell read through an address of
// another origin than a cell written may be the same cell and is unknown.
// Storing into a byte of m keeps a value only when it is free of x or is x
// itself (x is a byte). A conditional jump (its flag may depend on x) or any
// step the analysis does not follow makes the result "not linear"; the
// decoder then runs the program once for each guess. The analysis holds for
// memories of the built-in sizes only (the masks decide which offsets name
// the same cell).
#ifndef LIBVESK_BUILTIN_SLOPES_H
#define LIBVESK_BUILTIN_SLOPES_H

#include "libvesk/builtin/programs.h"
#include "libvesk/instructions.h"

namespace libvesk {

// A value during the symbolic run.
struct SymbolicValue {
  bool known = true;   // base + slope * x, base free of x; false: unknown in x
  U32 slope = 0;       // valid when known
  bool input = false;  // the value is x itself
  // For a value free of x (slope 0), where known: origin 0 the constant off;
  // 1, 2, 3 the value of b, c, d at the start of the run plus off; -1 not known.
  int origin = -1;
  U32 off = 0;

  static constexpr SymbolicValue unknown() {
    SymbolicValue v;
    v.known = false;
    return v;
  }
  static constexpr SymbolicValue constant(U32 n) {
    SymbolicValue v;
    v.origin = 0;
    v.off = n;
    return v;
  }
  static constexpr SymbolicValue entry(int reg) {
    SymbolicValue v;
    v.origin = reg;
    return v;
  }
  static constexpr SymbolicValue linear(U32 slope) {
    SymbolicValue v;
    v.slope = slope;
    return v;
  }
  constexpr bool free() const { return known && slope == 0; }
  constexpr bool isConstant() const { return free() && origin == 0; }
};

// What the analysis finds for one level.
struct InputSlopes {
  static constexpr int MAX_WORDS = 64;
  bool linear = false;        // every context word is base + slope * x
  U32 slope[MAX_WORDS] = {};  // of each word of h, when linear
};

namespace slopes {

using V = SymbolicValue;

constexpr V add(V x, V y) {
  if (!x.known || !y.known) return V::unknown();
  V r = V::linear(x.slope + y.slope);
  if (r.slope == 0 && x.origin >= 0 && y.origin == 0) {
    r.origin = x.origin;
    r.off = x.off + y.off;
  } else if (r.slope == 0 && x.origin == 0 && y.origin >= 0) {
    r.origin = y.origin;
    r.off = x.off + y.off;
  }
  return r;
}

constexpr V sub(V x, V y) {
  if (!x.known || !y.known) return V::unknown();
  V r = V::linear(x.slope - y.slope);
  if (r.slope == 0 && x.origin >= 0 && y.origin == 0) {
    r.origin = x.origin;
    r.off = x.off - y.off;
  }
  return r;
}

constexpr V mul(V x, V y) {
  if (!x.known || !y.known) return V::unknown();
  if (x.isConstant() && y.isConstant()) return V::constant(x.off * y.off);
  if (y.isConstant()) return V::linear(x.slope * y.off);
  if (x.isConstant()) return V::linear(y.slope * x.off);
  if (x.free() && y.free()) return V::linear(0);
  return V::unknown();
}

// a << y: linear for a constant shift.
constexpr V shl(V x, V y) {
  if (!x.known || !y.known) return V::unknown();
  if (x.isConstant() && y.isConstant()) return V::constant(x.off << (y.off & 31));
  if (y.isConstant()) return V::linear(x.slope << (y.off & 31));
  if (x.free() && y.free()) return V::linear(0);
  return V::unknown();
}

// Any other operation: free of x when both operands are, else unknown.
constexpr V other(V x, V y) { return x.free() && y.free() ? V::linear(0) : V::unknown(); }

// The value a byte of m holds after storing v into it.
constexpr V toByte(V v) {
  if (v.isConstant()) return V::constant(v.off & 255);
  if (v.free()) return V::linear(0);
  if (v.known && v.input) return v;
  return V::unknown();
}

// The cells of one memory that the run has written.
struct Cells {
  static constexpr int MAX = 64;
  int origin[MAX] = {};
  U32 off[MAX] = {};
  V value[MAX] = {};
  int n = 0;
  U32 mask = 0;  // the memory's size - 1

  // The cell at address a; false when a is not a known origin plus offset.
  constexpr bool locate(V a, int& org, U32& at) const {
    if (!a.free() || a.origin < 0) return false;
    org = a.origin;
    at = a.off & mask;
    return true;
  }
  constexpr V read(V a) const {
    int org = 0;
    U32 at = 0;
    if (!locate(a, org, at)) return V::unknown();
    V found = V::linear(0);  // not written by the run: free of x
    for (int k = 0; k < n; ++k) {
      if (origin[k] != org) return V::unknown();  // might be the same cell
      if (off[k] == at) found = value[k];
    }
    return found;
  }
  // False when the address is not known or there are too many cells.
  constexpr bool write(V a, V v) {
    int org = 0;
    U32 at = 0;
    if (!locate(a, org, at)) return false;
    for (int k = 0; k < n; ++k) {
      if (origin[k] == org && off[k] == at) {
        value[k] = v;
        return true;
      }
    }
    if (n == MAX) return false;
    origin[n] = org;
    off[n] = at;
    value[n] = v;
    ++n;
    return true;
  }
};

}  // namespace slopes

namespace slopes {

// The machine's registers and memories as slopes, while one run of a
// program is followed; ok turns false at a step the analysis cannot follow.
struct Machine {
  constexpr Machine(U32 mMask, U32 hMask) {
    a.input = true;
    m.mask = mMask;
    h.mask = hMask;
  }

  // Each operand and destination by its number in the opcode grid:
  // a b c d mb mc hd, and n as a source.
  constexpr V get(int k, U32 n) const {
    switch (k) {
      case 0: return a;
      case 1: return b;
      case 2: return c;
      case 3: return d;
      case 4: return m.read(b);
      case 5: return m.read(c);
      case 6: return h.read(d);
      default: return V::constant(n);
    }
  }
  constexpr void set(int k, V v) {
    switch (k) {
      case 0: a = v; break;
      case 1: b = v; break;
      case 2: c = v; break;
      case 3: d = v; break;
      case 4: ok = ok && m.write(b, toByte(v)); break;
      case 5: ok = ok && m.write(c, toByte(v)); break;
      default: ok = ok && h.write(d, v); break;
    }
  }

  // hashm: a = (a + *b + offset) * multiplier; hashh: *d likewise.
  constexpr void hashM() {
    a = mul(add(add(a, get(4, 0)), V::constant(HASH_OFFSET)), V::constant(HASH_MULTIPLIER));
  }
  constexpr void hashH() {
    set(6, mul(add(add(get(6, 0), a), V::constant(HASH_OFFSET)), V::constant(HASH_MULTIPLIER)));
  }

  // An opcode below 56: swap, inc, dec, not or clr of operand row (the byte
  // memories' results are not followed).
  constexpr void unary(int op) {
    const int row = op >> 3, column = op & 7;
    const bool byteCell = row >= 4 && row <= 5;
    const V x = get(row, 0);
    switch (column) {
      case 0:  // swap
        set(row, a);
        a = byteCell ? other(a, x) : x;
        break;
      case 1: set(row, byteCell ? other(x, x) : add(x, V::constant(1))); break;
      case 2: set(row, byteCell ? other(x, x) : sub(x, V::constant(1))); break;
      case 3:  // not: ~v = -1 - v
        set(row, byteCell ? other(x, x) : sub(V::constant(~U32(0)), x));
        break;
      case 4: set(row, V::constant(0)); break;
      default: ok = false;  // ldr, str
    }
  }

  // An opcode from 128: a op= s.
  constexpr void arithmetic(int op, V s) {
    switch ((op - 128) >> 3) {
      case 0: a = add(a, s); break;
      case 1: a = sub(a, s); break;
      case 2: a = mul(a, s); break;
      case 9: a = shl(a, s); break;
      case 11:
      case 12:
      case 13: break;  // the flag matters only to a conditional jump
      default: a = other(a, s); break;
    }
  }

  V a = V::linear(1), b = V::entry(1), c = V::entry(2), d = V::entry(3);
  Cells m, h;
  bool ok = true;
};

}  // namespace slopes

// The slopes of the contexts of the program of description L in its input
// byte, for memories of the sizes L names. L gives byte(k) of the
// description (hh at 2, hm at 3) and code(k), byte k of the program.
template <typename L>
constexpr InputSlopes inputSlopesOf() {
  constexpr int WORDS = 1 << L::byte(2);
  static_assert(WORDS <= InputSlopes::MAX_WORDS, "room for every context word");
  InputSlopes result;
  slopes::Machine s((1u << L::byte(3)) - 1, U32(WORDS - 1));
  for (int pc = 0; s.ok;) {
    const int op = L::code(pc);
    const U32 n = instructionLength(op) > 1 ? L::code(pc + 1) : 0;
    int next = pc + instructionLength(op);
    if (op == OP_HALT) break;
    if (op == OP_JMP) {
      next += int(n) - (n >= 128 ? 256 : 0);
      s.ok = next > pc;  // a loop is not followed
    } else if (op == OP_JIF || op == OP_JIFNOT || !isPlainInstruction(op)) {
      s.ok = false;  // a branch, or a step the analysis does not follow
    } else if (op == OP_HASHM) {
      s.hashM();
    } else if (op == OP_HASHH) {
      s.hashH();
    } else if (op < 56) {
      s.unary(op);
    } else if (op < 120) {
      s.set((op - 64) >> 3, s.get(op & 7, n));
    } else {
      s.arithmetic(op, s.get(op & 7, n));
    }
    pc = next;
  }
  if (!s.ok) return result;
  for (int i = 0; i < WORDS; ++i) {
    const slopes::V v = s.h.read(slopes::V::constant(U32(i)));
    if (!v.known) return result;
    result.slope[i] = v.slope;
  }
  result.linear = true;
  return result;
}

// The same for built-in model LEVEL.
template <int LEVEL>
constexpr InputSlopes inputSlopes() {
  return inputSlopesOf<BuiltinLayout<LEVEL>>();
}

}  // namespace libvesk

#endif  // LIBVESK_BUILTIN_SLOPES_H
