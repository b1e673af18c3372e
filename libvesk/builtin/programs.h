// The context programs of the built-in models, compiled.
//
// runFrom<LEVEL, PC> is the machine's fetch-and-execute loop unrolled over the
// level's own program bytes, taken from the built-in table at compile time:
// each instruction becomes a call of execute() with a constant opcode and
// operand, which folds into straight-line code, and the forward jumps of
// level 3 become ordinary tests. The result is exactly what interpreting the
// same bytes gives, on the same registers and memories with their actual
// sizes; only pc is not kept, since every run starts at the first instruction
// again. The programs contain no out, ljmp, backward jump or invalid opcode
// (checked below at compile time), so a compiled run can neither fail nor
// loop.
#ifndef LIBVESK_BUILTIN_PROGRAMS_H
#define LIBVESK_BUILTIN_PROGRAMS_H

#include "libvesk/builtin/models.h"
#include "libvesk/format.h"
#include "libvesk/instructions.h"

namespace libvesk {

// Where the parts of built-in description LEVEL lie in BUILTIN_MODELS.
template <int LEVEL>
struct BuiltinLayout {
  static constexpr int at = builtinOffset(LEVEL);
  static constexpr U8 byte(int k) { return U8(BUILTIN_MODELS[at + k]); }
  static constexpr int size = descriptionSize(BUILTIN_MODELS + at);  // hsize + 2
  static constexpr int n = byte(6);
  // Offset of component i's record within the description.
  static constexpr int record(int i) {
    int cp = 7;
    for (int k = 0; k < i; ++k) cp += COMPSIZE[byte(cp)];
    return cp;
  }
  static constexpr int cend = record(n) + 1;      // past the COMP END byte
  static constexpr int codeLength = size - cend;  // the instructions and END
  // Byte k of the context program, counted from its first instruction.
  static constexpr U8 code(int k) { return byte(cend + k); }
  // True when the program reads or writes the 256 registers r (ldr, str).
  static constexpr bool usesRegisters() {
    for (int pc = 0; pc < codeLength; pc += instructionLength(code(pc))) {
      if (usesRegister(code(pc))) return true;
    }
    return false;
  }
};

template <int LEVEL, int PC>
VESK_INLINE void runFrom(MachineState& s) {
  using L = BuiltinLayout<LEVEL>;
  static_assert(PC >= 0 && PC < L::codeLength - 1, "a compiled run stays inside its code");
  constexpr int op = L::code(PC);
  constexpr U32 n = instructionLength(op) > 1 ? L::code(PC + 1) : 0;
  constexpr int next = PC + instructionLength(op);
  if constexpr (op == OP_HALT) {
    return;
  } else if constexpr (op == OP_JMP || op == OP_JIF || op == OP_JIFNOT) {
    constexpr int target = next + int(n) - (n >= 128 ? 256 : 0);
    static_assert(target > PC, "compiled programs jump forward only");
    if constexpr (op == OP_JMP) {
      runFrom<LEVEL, target>(s);
    } else if ((s.f != 0) == (op == OP_JIF)) {
      runFrom<LEVEL, target>(s);
    } else {
      runFrom<LEVEL, next>(s);
    }
  } else {
    static_assert(isPlainInstruction(op), "compiled programs hold no out, ljmp or invalid opcode");
    execute(s, op, n);
    runFrom<LEVEL, next>(s);
  }
}

// Runs the compiled context program of built-in model level
// (1..BUILTIN_LEVELS) on s.
VESK_INLINE void runBuiltinProgram(int level, MachineState& s) {
  withLevel(level, [&s](auto l) { runFrom<decltype(l)::value, 0>(s); });
}

}  // namespace libvesk

#endif  // LIBVESK_BUILTIN_PROGRAMS_H
