// Prefetching for compression: the contexts of bytes not coded yet.
//
// The built-in models' contexts depend on the coded bytes alone, and a
// compressor holds the bytes before it codes them. A second copy of the
// context machine therefore runs a few bytes ahead of the model on the same
// input and names the cache lines that the model will touch at those bytes:
// the bucket groups of every ICM and ISSE for both nibbles (the second
// nibble's context includes the first nibble, which is known here), the
// MATCH pointer-table entry, and the rows of large MIX and SSE tables for
// every bit of the byte. Asking for them early overlaps the memory
// latency with the coding of the bytes in between. Prefetching is a hint
// only: nothing the model computes depends on it. The copy's contexts are
// exact, though, so the compressor's model takes its contexts from it as well
// and the context program runs once per byte (coder.cpp).
//
// The copy holds the machine's registers and memories, so it is used only
// where those are small, as in the built-in descriptions. The built-in
// programs never touch the 256 registers r, so those are not copied.
//
// Decompression cannot look ahead, but before the last bit of a byte only two
// values remain (four before the last two bits, eight before the last
// three); running the copy on them
// names the lines of the next byte's first nibble a bit earlier than the
// model itself can. Where the program's contexts are linear in its input
// byte (slopes.h), one run gives the contexts of all of them.
#ifndef LIBVESK_BUILTIN_LOOKAHEAD_H
#define LIBVESK_BUILTIN_LOOKAHEAD_H

#include <cassert>
#include <cstring>
#include <utility>

#include "libvesk/builtin/paths.h"
#include "libvesk/builtin/programs.h"
#include "libvesk/builtin/slopes.h"

namespace libvesk {

template <int LEVEL>
class Lookahead {
 public:
  // The largest memories copied; larger ones (a description that only shares
  // its components and code with a built-in model) get no lookahead.
  static constexpr int MAX_WORDS = 1 << 10, MAX_BYTES = 1 << 12;

  static_assert(!BuiltinLayout<LEVEL>::usesRegisters(), "the copy leaves out the registers r");

  // The built-in sizes of h and m as constants, so that the copies of
  // memories of those sizes compile to a few moves; a description with other
  // sizes copies what it has.
  static constexpr int WORDS = 1 << BuiltinLayout<LEVEL>::byte(2);
  static constexpr int BYTES = 1 << BuiltinLayout<LEVEL>::byte(3);

  // True when the machine's memories are small enough to copy.
  static bool fits(const VESKL& z) { return z.h.size() <= MAX_WORDS && z.m.size() <= MAX_BYTES; }

  // Notes whether z's memories have the built-in sizes, for the guesses
  // that follow: they keep their sizes for the block, so a guess need not
  // look at them again.
  void guessFor(const VESKL& z) { builtinSizes = z.h.size() == WORDS && z.m.size() == BYTES; }

  // Starts from the machine's present state: the contexts of the next byte.
  // Precondition: fits(z).
  VESK_INLINE void start(const VESKL& z) {
    assert(fits(z));
    if (z.h.size() == WORDS && z.m.size() == BYTES) {
      std::memcpy(h, z.h.begin(), 4 * WORDS);
      std::memcpy(m, z.m.begin(), BYTES);
    } else {
      std::memcpy(h, z.h.begin(), 4 * size_t(z.h.size()));
      std::memcpy(m, z.m.begin(), size_t(z.m.size()));
    }
    s = MachineState{0,      z.b, z.c, z.d, z.f, m, U32(z.m.size() - 1), h, U32(z.h.size() - 1),
                     nullptr};
  }

  // Copies the contexts the copy holds to words (as many as the machine's h
  // has), and the mask that goes with them.
  VESK_INLINE void copyContexts(U32* words) const {
    if (s.hmask + 1 == WORDS)
      std::memcpy(words, h, 4 * WORDS);
    else
      std::memcpy(words, h, 4 * size_t(s.hmask + 1));
  }
  U32 contextMask() const { return s.hmask; }

  // Leaves in z the registers and memories of the copy, and the credit of
  // the runs the copy made since start(z): what z would hold had it made
  // them itself. Precondition: z is the machine the copy started from, not
  // run since.
  VESK_INLINE void storeInto(VESKL& z, int runs) const {
    assert(z.h.size() == int(s.hmask + 1) && z.m.size() == int(s.mmask + 1));
    if (z.h.size() == WORDS && z.m.size() == BYTES) {
      std::memcpy(z.h.begin(), h, 4 * WORDS);
      std::memcpy(z.m.begin(), m, BYTES);
    } else {
      std::memcpy(z.h.begin(), h, 4 * size_t(z.h.size()));
      std::memcpy(z.m.begin(), m, size_t(z.m.size()));
    }
    copyWorkingRegisters(z, s);
    z.creditRuns(runs);
  }

  // Runs the context program on byte c, as the model will after coding it;
  // with memories of the built-in sizes, on a local state whose masks are
  // those sizes as constants, so that they fold into the addresses.
  VESK_INLINE void step(int c) {
    if (s.hmask == U32(WORDS - 1) && s.mmask == U32(BYTES - 1)) {
      MachineState t{U32(c), s.b, s.c, s.d, s.f, m, U32(BYTES - 1), h, U32(WORDS - 1), nullptr};
      runFrom<LEVEL, 0>(t);
      copyWorkingRegisters(s, t);
      return;
    }
    s.a = U32(c);
    runFrom<LEVEL, 0>(s);
  }

  // Asks for the lines the model will use while coding byte c, whose
  // contexts the copy now holds; c < 0: the byte is not known, so only those
  // of the first nibble.
  VESK_INLINE void prefetch(const Predictor& pr, int c) {
    prefetchAll<0>(pr, c, 0, std::make_integer_sequence<int, BuiltinLayout<LEVEL>::n>());
  }

  // The most values guess() takes.
  static constexpr int MAX_GUESSES = 8;

  // Which of the components' lines a guess asks for: all, only the bucket
  // groups of the ICM and ISSE tables too large for the caches
  // (prefetchLargeBuckets), or all others.
  enum Tables { ALL_TABLES, LARGE_TABLES, OTHER_TABLES };

  // Asks for the lines of the next byte's first nibble under each of the
  // count bytes first .. first + count - 1 (count a power of two, first a
  // multiple of count) that the byte being decoded in machine z can still
  // be. Uses the copy. Precondition: guessFor(z).
  VESK_INLINE void guess(const VESKL& z, const Predictor& pr, int first, int count) {
    guessOf<ALL_TABLES>(z, pr, first, count);
  }

  // The same in two steps, the large tables' lines earlier than the
  // others': guessLarge for those of the large tables under first ..
  // first + count - 1, then guessOthers, a bit or more later, for the other
  // lines under a part of those values, first2 .. first2 + count2 - 1.
  // Where the program's contexts are linear in its byte, guessOthers takes
  // the contexts of the copy's one run in guessLarge; otherwise each step
  // runs the copy for each of its values.
  VESK_INLINE void guessLarge(const VESKL& z, const Predictor& pr, int first, int count) {
    guessed = guessOf<LARGE_TABLES>(z, pr, first, count) ? first : -1;
  }
  VESK_INLINE void guessOthers(const VESKL& z, const Predictor& pr, int first2, int count2) {
    if (SLOPES.linear && guessed >= 0 && first2 >= guessed && first2 + count2 <= guessed + 8) {
      prefetchShifted<OTHER_TABLES>(pr, count2, U32(first2 - guessed),
                                    std::make_integer_sequence<int, MAX_GUESSES>());
      return;
    }
    guessOf<OTHER_TABLES>(z, pr, first2, count2);
  }

 private:
  static constexpr InputSlopes SLOPES = inputSlopes<LEVEL>();

  // guess for the tables WHICH; true when the copy ran once, linear, on a
  // local state of the built-in sizes, whose contexts h then holds.
  template <int WHICH>
  VESK_INLINE bool guessOf(const VESKL& z, const Predictor& pr, int first, int count) {
    assert((count & (count - 1)) == 0 && count >= 2 && count <= MAX_GUESSES && first % count == 0);
    if constexpr (SLOPES.linear) {
      if (builtinSizes) {
        assert(z.h.size() == WORDS && z.m.size() == BYTES);
        // The run on a local state with the sizes as constants, so that its
        // registers stay in machine registers and the addresses of h,
        // which the program computes from constants, fold.
        std::memcpy(h, z.h.begin(), 4 * WORDS);
        std::memcpy(m, z.m.begin(), BYTES);
        MachineState t{U32(first),     z.b,    z.c, z.d, z.f, m, U32(BYTES - 1), h,
                       U32(WORDS - 1), nullptr};
        runFrom<LEVEL, 0>(t);
        s.hmask = U32(WORDS - 1);
        prefetchShifted<WHICH>(pr, count, 0, std::make_integer_sequence<int, MAX_GUESSES>());
        return true;
      }
    }
    for (int k = 0; k < count; ++k) {
      start(z);
      step(first + k);
      prefetchAll<0, WHICH>(pr, -1, 0, std::make_integer_sequence<int, BuiltinLayout<LEVEL>::n>());
    }
    return false;
  }

  // The first-nibble lines under the bytes offset + K, K = 0 .. count - 1,
  // above the one the copy ran on.
  template <int WHICH, int... K>
  VESK_INLINE void prefetchShifted(const Predictor& pr, int count, U32 offset,
                                   std::integer_sequence<int, K...>) {
    constexpr auto all = std::make_integer_sequence<int, BuiltinLayout<LEVEL>::n>();
    ((K < count ? prefetchAll<K, WHICH>(pr, -1, offset, all) : void()), ...);
  }

  // K > 0 or offset > 0: the lines under the byte offset + K above the one
  // the copy ran on, whose contexts differ from the copy's by that many
  // times the slopes (for memories of the built-in sizes).
  template <int K, int WHICH = ALL_TABLES, int... I>
  VESK_INLINE void prefetchAll(const Predictor& pr, int c, U32 offset,
                               std::integer_sequence<int, I...>) {
    (prefetchUnderByte<K, WHICH, I>(pr, c, offset), ...);
  }

  template <int K, int WHICH, int I>
  VESK_INLINE void prefetchUnderByte(const Predictor& pr, int c, U32 offset) {
    using R = BuiltinRecord<LEVEL, I>;
    constexpr int t = R::TYPE;
    constexpr bool large = (t == ICM || t == ISSE) && R()[1] >= 16;
    if constexpr ((WHICH == LARGE_TABLES && !large) || (WHICH == OTHER_TABLES && large)) return;
    // A context that does not depend on the byte names the lines of K = 0.
    if constexpr (K > 0 && SLOPES.slope[I & (WORDS - 1)] == 0) return;
    const U32 hi = h[U32(I) & s.hmask] + (U32(K) + offset) * SLOPES.slope[I & (WORDS - 1)];
    prefetchBuckets<t>(pr, R(), I, hi, 1);
    if (c >= 0) prefetchBuckets<t>(pr, R(), I, hi, 16 + (c >> 4));
    prefetchMatchPointer<t>(pr, I, hi);
    // A mixer or SSE table too large to stay in the caches (smaller ones
    // lost more than they gained): the row of every bit of byte c.
    if constexpr (mixerTableBytes<t>(R()) >= (2 << 20)) {
      if (c < 0) return;
      for (int bit = 7; bit >= 0; --bit)
        prefetchMixerRow<t>(pr, R(), I, hi, (c | 256) >> (bit + 1));
    }
  }

  MachineState s;
  // The byte the copy's contexts in h are for after guessLarge (-1: none).
  int guessed = -1;
  bool builtinSizes = false;  // as guessFor found
  U32 h[MAX_WORDS];
  U8 m[MAX_BYTES];
};

// What a decoder asks for ahead of its bits, called as guess(pr, h, bit, c8)
// before each bit of a byte with the partial byte so far: with SECOND, at
// bit 5 the second-nibble lines of the four first nibbles still possible (in
// the tables too large for the caches); with NEXT > 0, NEXT bits before the
// byte's end, the next byte's first-nibble lines under all 2^NEXT values the
// byte can still take (where the machine is small enough to copy); with
// LARGE > NEXT, the lines of the tables too large for the caches LARGE bits
// before the end, under all 2^LARGE values, and the others NEXT bits before
// it; before bit HISTORY, the MATCH history.
// The predictor and contexts are arguments, not members: this object holds
// the copy of the machine in memory, and a reference kept beside it would
// be read again after every store to a model table.
template <int LEVEL, bool SECOND, int NEXT, int LARGE = NEXT, int HISTORY = 5>
class DecodingGuess {
 public:
  static_assert(HISTORY >= 1 && HISTORY <= 7, "a bit of the byte before its last");
  static_assert(NEXT >= 0 && (1 << NEXT) <= Lookahead<LEVEL>::MAX_GUESSES,
                "as many values as a guess takes");
  static_assert(LARGE == NEXT ||
                    (NEXT > 0 && LARGE > NEXT && (1 << LARGE) <= Lookahead<LEVEL>::MAX_GUESSES),
                "the large tables' lines asked for earlier than the others");

  // At bit HISTORY it also asks for the MATCH history that a new match
  // would compare at the end of the byte, in place of the byte's first
  // bit: the history's place is read from the pointer table, whose line the
  // first bit (or the previous byte's guess) has only just asked for, and a
  // read there would wait for memory. Some bits later the line has
  // arrived, and the history is still asked for bits before it is
  // compared.
  static constexpr bool ASKS_FOR_MATCH_HISTORY = true;
  // Whether it asks at bit 5 for the second nibble's lines in the large
  // tables (SECOND).
  static constexpr bool ASKS_FOR_SECOND_NIBBLE = SECOND;

  explicit DecodingGuess(const Predictor& pr) : copyable(NEXT > 0 && Lookahead<LEVEL>::fits(pr.z)) {
    ahead.guessFor(pr.z);
  }

  // Whether the guess of the byte before asked for the lines of this
  // byte's first nibble under every value it could take (all but the
  // block's first byte, which then waits for its lines as it asks). The
  // guess lives for a span, the copy's size for the block.
  VESK_INLINE bool askedForFirstNibble() const { return NEXT > 0 && copyable; }

  // Before every bit but the last it also asks for the rows that the next
  // bit will read in the MIX and SSE tables too large for the caches, under
  // both values of this bit (neighbouring rows): a row depends on the
  // partial byte, so it is known a bit ahead at most.
  static constexpr long LARGE_MIXER_BYTES = 1L << 20;

  VESK_INLINE void operator()(const Predictor& pr, const Contexts& h, int bit, int c8) {
    if (bit > 0)
      prefetchNextRows(pr, h, c8, std::make_integer_sequence<int, BuiltinLayout<LEVEL>::n>());
    if (bit == HISTORY)
      prefetchHistories(pr, h, std::make_integer_sequence<int, BuiltinLayout<LEVEL>::n>());
    if (bit == 5) {
      if constexpr (SECOND)
        prefetchSecondNibble<LEVEL, 5>(pr, h, c8,
                                       std::make_integer_sequence<int, BuiltinLayout<LEVEL>::n>());
    } else if constexpr (LARGE > NEXT) {
      if (bit == LARGE - 1 && copyable)
        ahead.guessLarge(pr.z, pr, (c8 << LARGE) - 256, 1 << LARGE);
      else if (bit == NEXT - 1 && copyable)
        ahead.guessOthers(pr.z, pr, (c8 << NEXT) - 256, 1 << NEXT);
    } else if (NEXT > 0 && bit == NEXT - 1 && copyable) {
      ahead.guess(pr.z, pr, (c8 << NEXT) - 256, 1 << NEXT);
    }
  }

 private:
  template <int... I>
  VESK_INLINE void prefetchNextRows(const Predictor& pr, const Contexts& h, int c8,
                                    std::integer_sequence<int, I...>) {
    (prefetchNextRow<I>(pr, h(I), c8), ...);
  }

  // The rows of partial bytes 2 c8 and 2 c8 + 1 in component I's table, if
  // it is a large MIX or SSE table: for a MIX the line of each row (a padded
  // row of up to sixteen weights lies in one line), for an SSE the middle of
  // each row (which two entries it reads depends on its input).
  template <int I>
  VESK_INLINE void prefetchNextRow(const Predictor& pr, U32 hi, int c8) {
    using R = BuiltinRecord<LEVEL, I>;
    constexpr int t = R::TYPE;
    if constexpr (t == MIX && mixerTableBytes<t>(R()) >= LARGE_MIXER_BYTES) {
      constexpr int m = R()[3], stride = mixerRowStride(m, true);
      static_assert(stride <= 16, "a row within one line");
      const Array<U32>& table = pr.comp[I].cm;
      const U32 mask = U32(table.size() - 1);
      const U32 first = mixerRowStart<m>(pr.comp[I], R()[1], hi, 2 * c8, R()[5]);
      VESK_PREFETCH(table.begin() + first);
      VESK_PREFETCH(table.begin() + ((first + stride) & mask));
    } else if constexpr (t == SSE && mixerTableBytes<t>(R()) >= LARGE_MIXER_BYTES) {
      prefetchMixerRow<t>(pr, R(), I, hi, 2 * c8);
      prefetchMixerRow<t>(pr, R(), I, hi, 2 * c8 + 1);
    }
  }

  template <int... I>
  VESK_INLINE void prefetchHistories(const Predictor& pr, const Contexts& h,
                                     std::integer_sequence<int, I...>) {
    (prefetchMatchHistory<BuiltinRecord<LEVEL, I>::TYPE>(pr, I, h(I)), ...);
  }

  const bool copyable;
  Lookahead<LEVEL> ahead;
};

// A DecodingGuess with the predictor and contexts it is called with, as the
// fused loops call a guess: guess(bit, c8).
template <typename G>
struct BoundGuess {
  static constexpr bool ASKS_FOR_MATCH_HISTORY = G::ASKS_FOR_MATCH_HISTORY;
  static constexpr bool ASKS_FOR_SECOND_NIBBLE = G::ASKS_FOR_SECOND_NIBBLE;
  G& guess;
  const Predictor& pr;
  const Contexts& h;
  VESK_INLINE void operator()(int bit, int c8) { guess(pr, h, bit, c8); }
  VESK_INLINE bool askedForFirstNibble() const { return guess.askedForFirstNibble(); }
};

}  // namespace libvesk

#endif  // LIBVESK_BUILTIN_LOOKAHEAD_H
