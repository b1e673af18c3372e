// The built-in model descriptions (levels 1 fast, 2 mid, 3 max), each in
// stream form (2-byte hsize, then hsize bytes), back to back, ended by an hsize
// of 0, and the registry of levels built on them: their count, one policy
// record per level for the specialised code, and the one dispatch on a level.
// The writer copies the chosen description into every block it writes, so
// these bytes decide the archives the program produces.
#ifndef LIBVESK_BUILTIN_MODELS_H
#define LIBVESK_BUILTIN_MODELS_H

#include <type_traits>
#include <utility>

#include "libvesk/compiler.h"
#include "libvesk/format.h"
#include "libvesk/libvesk.h"

namespace libvesk {

constexpr int BUILTIN_MODELS_SIZE = 299;

// Each description lists its memory sizes, its components (component i
// predicts from the context h[i]) and its context program, which runs after
// every coded byte. The comments give each record's parameters and each
// instruction's position within the program and its mnemonic. The table is
// constexpr so that the code specialised for these models is generated from
// these very bytes.
//
// 297 description bytes, then the ending hsize 0: one explicit zero here and
// the literal's own terminating zero. One field a line, its meaning beside it
// (kept out of automatic formatting).
// clang-format off
inline constexpr char BUILTIN_MODELS[BUILTIN_MODELS_SIZE] =
    // Level 1 (fast), 28 bytes.
    "\x1a\x00"                    // hsize 26
    "\x01\x02\x00\x00\x02"        // hh 1, hm 2, ph 0, pm 0, n 2
    "\x03\x10"                    // 0: ICM sizebits 16
    "\x08\x13\x00"                // 1: ISSE sizebits 19, j 0
    "\x00"                        // COMP END
    "\x60"                        // 0: mov mb,a
    "\x04"                        // 1: clr a
    "\x1c"                        // 2: clr d
    "\x3b"                        // 3: hashm
    "\x0a"                        // 4: dec b
    "\x3b"                        // 5: hashm
    "\x70"                        // 6: mov hd,a
    "\x19"                        // 7: inc d
    "\x0a"                        // 8: dec b
    "\x3b"                        // 9: hashm
    "\x0a"                        // 10: dec b
    "\x3b"                        // 11: hashm
    "\x70"                        // 12: mov hd,a
    "\x38"                        // 13: halt
    "\x00"                        // HCOMP END
    // Level 2 (mid), 71 bytes.
    "\x45\x00"                    // hsize 69
    "\x03\x03\x00\x00\x08"        // hh 3, hm 3, ph 0, pm 0, n 8
    "\x03\x05"                    // 0: ICM sizebits 5
    "\x08\x0d\x00"                // 1: ISSE sizebits 13, j 0
    "\x08\x11\x01"                // 2: ISSE sizebits 17, j 1
    "\x08\x12\x02"                // 3: ISSE sizebits 18, j 2
    "\x08\x12\x03"                // 4: ISSE sizebits 18, j 3
    "\x08\x13\x04"                // 5: ISSE sizebits 19, j 4
    "\x04\x16\x18"                // 6: MATCH sizebits 22, bufbits 24
    "\x07\x10\x00\x07\x18\xff"    // 7: MIX sizebits 16, j 0, m 7, rate 24, mask 255
    "\x00"                        // COMP END
    "\x11"                        // 0: inc c
    "\x68"                        // 1: mov mc,a
    "\x4a"                        // 2: mov b,c
    "\x04"                        // 3: clr a
    "\x5f\x01"                    // 4: mov d,1
    "\x3b"                        // 6: hashm
    "\x70"                        // 7: mov hd,a
    "\x0a"                        // 8: dec b
    "\x19"                        // 9: inc d
    "\x3b"                        // 10: hashm
    "\x70"                        // 11: mov hd,a
    "\x0a"                        // 12: dec b
    "\x19"                        // 13: inc d
    "\x3b"                        // 14: hashm
    "\x70"                        // 15: mov hd,a
    "\x0a"                        // 16: dec b
    "\x19"                        // 17: inc d
    "\x3b"                        // 18: hashm
    "\x70"                        // 19: mov hd,a
    "\x0a"                        // 20: dec b
    "\x19"                        // 21: inc d
    "\x3b"                        // 22: hashm
    "\x70"                        // 23: mov hd,a
    "\x0a"                        // 24: dec b
    "\x19"                        // 25: inc d
    "\x3b"                        // 26: hashm
    "\x0a"                        // 27: dec b
    "\x3b"                        // 28: hashm
    "\x70"                        // 29: mov hd,a
    "\x19"                        // 30: inc d
    "\x45"                        // 31: mov a,mc
    "\xcf\x08"                    // 32: shl 8
    "\x70"                        // 34: mov hd,a
    "\x38"                        // 35: halt
    "\x00"                        // HCOMP END
    // Level 3 (max), 198 bytes.
    "\xc4\x00"                    // hsize 196
    "\x05\x09\x00\x00\x16"        // hh 5, hm 9, ph 0, pm 0, n 22
    "\x01\xa0"                    // 0: CONST value 160
    "\x03\x05"                    // 1: ICM sizebits 5
    "\x08\x0d\x01"                // 2: ISSE sizebits 13, j 1
    "\x08\x10\x02"                // 3: ISSE sizebits 16, j 2
    "\x08\x12\x03"                // 4: ISSE sizebits 18, j 3
    "\x08\x13\x04"                // 5: ISSE sizebits 19, j 4
    "\x08\x13\x05"                // 6: ISSE sizebits 19, j 5
    "\x08\x14\x06"                // 7: ISSE sizebits 20, j 6
    "\x04\x16\x18"                // 8: MATCH sizebits 22, bufbits 24
    "\x03\x11"                    // 9: ICM sizebits 17
    "\x08\x13\x09"                // 10: ISSE sizebits 19, j 9
    "\x03\x0d"                    // 11: ICM sizebits 13
    "\x03\x0d"                    // 12: ICM sizebits 13
    "\x03\x0d"                    // 13: ICM sizebits 13
    "\x03\x0e"                    // 14: ICM sizebits 14
    "\x07\x10\x00\x0f\x18\xff"    // 15: MIX sizebits 16, j 0, m 15, rate 24, mask 255
    "\x07\x08\x00\x10\x0a\xff"    // 16: MIX sizebits 8, j 0, m 16, rate 10, mask 255
    "\x06\x00\x0f\x10\x18\x00"    // 17: MIX2 sizebits 0, j 15, k 16, rate 24, mask 0
    "\x09\x08\x11\x20\xff"        // 18: SSE sizebits 8, j 17, start 32, limit 255
    "\x06\x08\x11\x12\x10\xff"    // 19: MIX2 sizebits 8, j 17, k 18, rate 16, mask 255
    "\x09\x10\x13\x20\xff"        // 20: SSE sizebits 16, j 19, start 32, limit 255
    "\x06\x00\x13\x14\x10\x00"    // 21: MIX2 sizebits 0, j 19, k 20, rate 16, mask 0
    "\x00"                        // COMP END
    "\x11"                        // 0: inc c
    "\x68"                        // 1: mov mc,a
    "\x4a"                        // 2: mov b,c
    "\x04"                        // 3: clr a
    "\x5f\x02"                    // 4: mov d,2
    "\x3b"                        // 6: hashm
    "\x70"                        // 7: mov hd,a
    "\x0a"                        // 8: dec b
    "\x19"                        // 9: inc d
    "\x3b"                        // 10: hashm
    "\x70"                        // 11: mov hd,a
    "\x0a"                        // 12: dec b
    "\x19"                        // 13: inc d
    "\x3b"                        // 14: hashm
    "\x70"                        // 15: mov hd,a
    "\x0a"                        // 16: dec b
    "\x19"                        // 17: inc d
    "\x3b"                        // 18: hashm
    "\x70"                        // 19: mov hd,a
    "\x0a"                        // 20: dec b
    "\x19"                        // 21: inc d
    "\x3b"                        // 22: hashm
    "\x70"                        // 23: mov hd,a
    "\x0a"                        // 24: dec b
    "\x19"                        // 25: inc d
    "\x3b"                        // 26: hashm
    "\x0a"                        // 27: dec b
    "\x3b"                        // 28: hashm
    "\x70"                        // 29: mov hd,a
    "\x0a"                        // 30: dec b
    "\x19"                        // 31: inc d
    "\x3b"                        // 32: hashm
    "\x70"                        // 33: mov hd,a
    "\x0a"                        // 34: dec b
    "\x19"                        // 35: inc d
    "\x45"                        // 36: mov a,mc
    "\xb7\x20"                    // 37: andn 32
    "\xef\x40"                    // 39: gt 64
    "\x2f\x0e"                    // 41: jifnot +14
    "\xe7\x5b"                    // 43: lt 91
    "\x2f\x0a"                    // 45: jifnot +10
    "\x19"                        // 47: inc d
    "\x3c"                        // 48: hashh
    "\x1a"                        // 49: dec d
    "\x30"                        // 50: swap hd
    "\x86"                        // 51: add hd
    "\x97\x14"                    // 52: mul 20
    "\x70"                        // 54: mov hd,a
    "\x3f\x09"                    // 55: jmp +9
    "\x46"                        // 57: mov a,hd
    "\xdf\x00"                    // 58: eq 0
    "\x27\x03"                    // 60: jif +3
    "\x19"                        // 62: inc d
    "\x70"                        // 63: mov hd,a
    "\x1a"                        // 64: dec d
    "\x34"                        // 65: clr hd
    "\x19"                        // 66: inc d
    "\x19"                        // 67: inc d
    "\x4a"                        // 68: mov b,c
    "\x0a"                        // 69: dec b
    "\x04"                        // 70: clr a
    "\x3b"                        // 71: hashm
    "\x70"                        // 72: mov hd,a
    "\x19"                        // 73: inc d
    "\x0a"                        // 74: dec b
    "\x04"                        // 75: clr a
    "\x3b"                        // 76: hashm
    "\x70"                        // 77: mov hd,a
    "\x19"                        // 78: inc d
    "\x0a"                        // 79: dec b
    "\x04"                        // 80: clr a
    "\x3b"                        // 81: hashm
    "\x70"                        // 82: mov hd,a
    "\x19"                        // 83: inc d
    "\x41"                        // 84: mov a,b
    "\x8f\xd4"                    // 85: sub 212
    "\x48"                        // 87: mov b,a
    "\x04"                        // 88: clr a
    "\x3b"                        // 89: hashm
    "\x70"                        // 90: mov hd,a
    "\x08"                        // 91: swap b
    "\x8f\xd8"                    // 92: sub 216
    "\x08"                        // 94: swap b
    "\x44"                        // 95: mov a,mb
    "\xaf\x3c"                    // 96: and 60
    "\x3c"                        // 98: hashh
    "\x19"                        // 99: inc d
    "\x45"                        // 100: mov a,mc
    "\xcf\x09"                    // 101: shl 9
    "\x70"                        // 103: mov hd,a
    "\x19"                        // 104: inc d
    "\x19"                        // 105: inc d
    "\x19"                        // 106: inc d
    "\x19"                        // 107: inc d
    "\x19"                        // 108: inc d
    "\x70"                        // 109: mov hd,a
    "\x38"                        // 110: halt
    "\x00"                        // HCOMP END
    "\x00";  // end of table (with the terminating zero: hsize 0)
// clang-format on

// The registry of built-in levels: every place that depends on the level
// (the choice of a description, its recognition, the specialised paths and
// their tuning) goes through what follows, so the table above is the only
// list of levels. The count is the table's own.

// The one walk of a table of descriptions (BUILTIN_MODELS, or a table of the
// same form in a test): the offset of every description, and how many there
// are. A level is written as one digit where the program keeps it, so there
// can be at most nine.
struct BuiltinIndex {
  static constexpr int MAX_LEVELS = 9;
  int levels = 0;
  int at[MAX_LEVELS + 1] = {};  // at[k]: offset of level k + 1; at[levels]: the ending 0
  constexpr explicit BuiltinIndex(const char* table) {
    int p = 0;
    for (;;) {
      at[levels] = p;
      if (descriptionSize(table + p) == 2) break;  // hsize 0
      if (++levels > MAX_LEVELS) break;            // refused by the assertion on the count
      p += descriptionSize(table + p);
    }
  }
};
inline constexpr BuiltinIndex BUILTIN_INDEX{BUILTIN_MODELS};

// The number of built-in levels: 1..BUILTIN_LEVELS are valid.
constexpr int BUILTIN_LEVELS = BUILTIN_INDEX.levels;
static_assert(BUILTIN_LEVELS >= 1 && BUILTIN_LEVELS <= BuiltinIndex::MAX_LEVELS,
              "the table holds one to nine descriptions");
static_assert(BUILTIN_INDEX.at[BUILTIN_LEVELS] == BUILTIN_MODELS_SIZE - 2,
              "the table ends with hsize 0 right after its last description");

// Offset in BUILTIN_MODELS of the description of level 1..BUILTIN_LEVELS.
constexpr int builtinOffset(int level) { return BUILTIN_INDEX.at[level - 1]; }

// Recognition: a loaded description is built-in level k when it has level
// k's size and the same bytes from byte RECOGNISED_FROM (n) on, that is the
// same components and the same context program (VESKL::findBuiltin). The
// memory sizes hh hm ph pm before it are not compared: the specialised code
// masks the contexts and the machine's memories by their actual sizes, so
// it serves a description whatever it asks of them.
constexpr int RECOGNISED_FROM = 6;

// Whether recognition would take descriptions a and b (stream form) for the
// same level.
constexpr bool recognisedAlike(const char* a, const char* b) {
  const int size = descriptionSize(a);
  if (size != descriptionSize(b)) return false;
  for (int k = RECOGNISED_FROM; k < size; ++k)
    if (a[k] != b[k]) return false;
  return true;
}

// Whether recognition tells every description of table apart from every
// other. Two that differ only in hh, hm, ph or pm do not count as distinct:
// every block of the later level would be taken for the earlier one.
constexpr bool recognisedApart(const char* table) {
  const BuiltinIndex index(table);
  for (int i = 0; i < index.levels; ++i)
    for (int j = i + 1; j < index.levels; ++j)
      if (recognisedAlike(table + index.at[i], table + index.at[j])) return false;
  return true;
}
static_assert(recognisedApart(BUILTIN_MODELS),
              "recognition tells every built-in description from the others");

// How the specialised code runs one level's blocks: tuning found by
// interleaved timing runs, none of which changes a coded bit.
struct BuiltinPolicy {
  // Decoding: the eight bits unrolled and decoded with a branch on each bit,
  // so the processor goes on into the next bit under a guessed value. Pays
  // where a bit's code is short enough for the processor to hold the next
  // bit as well.
  bool speculate;
  // Decoding, at bit 5: ask for the second-nibble lines of the four first
  // nibbles still possible in the tables too large for the caches.
  bool guessSecondNibble;
  // Decoding: ask for the next byte's first-nibble lines under every value
  // the byte can still take, before its last k bits (k = 1, 2 or 3: two,
  // four or eight values), or not at all (0). A copy of the context
  // program runs once where its contexts are linear in the byte, else once
  // for each value.
  int guessNextByte;
  // Decoding: before which bit (7..1) of a byte to read the MATCH pointer
  // and ask for the history it names, which a new match compares at the
  // byte's end. The pointer's line was asked for by the previous byte's
  // guess (or the first bit): read too early, it waits for memory.
  int matchHistoryBit;
  // Compression: how many bytes ahead of the model the lookahead names the
  // lines the model will use (0: no lookahead).
  int lookahead;
};

// One record per description in the table, in the same order.
//
// Level 1's bit code is short, so it speculates, and it waits on memory
// most: since its guesses of the next byte take one run of its program,
// guessing the eight values before the last three bits was 20% faster
// than no guess (two values 14%, four 17%, sixteen 13%). Level 2
// gains from both guesses (eight values lost 9%), and since its bits run
// nibble by nibble from the byte's held entries it speculates as well
// (0.90 of the time), with the four values before the last two bits.
// Level 3, with twelve hashed tables and a long program whose contexts are
// not linear in the byte, loses with the next byte's guess (its program
// runs once for each value: two values 1.14 of the time) and with
// speculation, but gains from the second nibble's (0.94). One byte's coding
// takes longer than a memory round trip at every level, so a lookahead of
// two bytes suffices and the lines are still cached when they are used.
// Level 2 reads the MATCH pointer a bit later than the others: the line,
// asked for by the guess of the byte before behind the sixteen lines of
// its large tables, was often still on its way at bit 5.
inline constexpr BuiltinPolicy BUILTIN_POLICIES[] = {
    // speculate, guessSecondNibble, guessNextByte, matchHistoryBit, lookahead
    {true, true, 3, 5, 2},   // level 1
    {true, true, 2, 4, 2},   // level 2
    {false, true, 0, 5, 2},  // level 3
};
static_assert(sizeof(BUILTIN_POLICIES) / sizeof(BUILTIN_POLICIES[0]) == BUILTIN_LEVELS,
              "every built-in description has one policy record");

// The policy of level 1..BUILTIN_LEVELS.
constexpr const BuiltinPolicy& builtinPolicy(int level) { return BUILTIN_POLICIES[level - 1]; }

// A level outside 1..BUILTIN_LEVELS reached a dispatch: a broken invariant of
// the library, never a property of the data (levels from outside are
// checked where they enter). Aborts.
[[noreturn]] void impossibleLevel(int level);

// The dispatch on a built-in level: calls f(std::integral_constant<int, L>())
// for L == level and returns what it returns. Every specialised path is chosen
// through it, so a level in the table is dispatched everywhere by
// construction, and no level ever runs another level's code.
template <typename F, int... K>
VESK_INLINE decltype(auto) withLevelFrom(int level, F&& f, std::integer_sequence<int, K...>) {
  using R = decltype(f(std::integral_constant<int, 1>()));
  if constexpr (std::is_void_v<R>) {
    const bool found =
        ((level == K + 1 ? (f(std::integral_constant<int, K + 1>()), true) : false) || ...);
    if (VESK_UNLIKELY(!found)) impossibleLevel(level);
  } else {
    R r{};
    const bool found =
        ((level == K + 1 ? (r = f(std::integral_constant<int, K + 1>()), true) : false) || ...);
    if (VESK_UNLIKELY(!found)) impossibleLevel(level);
    return r;
  }
}
template <typename F>
VESK_INLINE decltype(auto) withLevel(int level, F&& f) {
  return withLevelFrom(level, std::forward<F>(f),
                       std::make_integer_sequence<int, BUILTIN_LEVELS>());
}

// The description of built-in model level, in stream form. Errors:
// "compression level must be at least 1", "compression level too high".
const char* builtinModel(int level);

}  // namespace libvesk

#endif  // LIBVESK_BUILTIN_MODELS_H
