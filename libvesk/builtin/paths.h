// Prediction and training specialised for the component lists of the built-in
// models.
//
// predictAs<LEVEL> and updateAs<LEVEL> perform, component by component and in
// the same order, exactly the steps of the generic loops in predictor.cpp for
// the list of built-in model LEVEL, which they read at compile time from the
// built-in table's own bytes (BuiltinLayout). There is no record walk and no
// dispatch on the type code: each component becomes the same step of
// binding.h that the generic loops take, over its record as constants, so
// table sizes, shifts and input positions fold into the code and the mixers'
// loops unroll.
//
// They are used only for a block whose description the machine recognised as
// that built-in model, which fixes the component list and therefore the size
// of every component's tables. The description may still size the context
// array h differently, so contexts are read from it masked by its actual size.
#ifndef LIBVESK_BUILTIN_PATHS_H
#define LIBVESK_BUILTIN_PATHS_H

#include <utility>

#include "libvesk/binding.h"
#include "libvesk/builtin/programs.h"
#include "libvesk/components.h"
#include "libvesk/format.h"
#include "libvesk/predictor.h"

namespace libvesk {

// Component I of built-in model LEVEL, its record bytes as constants.
template <int LEVEL, int I>
using BuiltinRecord = RecordConstants<BuiltinLayout<LEVEL>, I>;

// At the first bit of a nibble every ICM and ISSE looks up a bucket in its
// large hashed table: asking for all of those cache lines at once lets the
// memory system fetch them side by side. MATCH reads its pointer table at the
// end of the byte, with the context that is already known at its start; a
// new match then compares the history at the position it points to. Both
// lines are asked for at the first bit (the pointer entry cannot change
// before the end of the byte).
template <int LEVEL, int I>
VESK_INLINE void prefetchComponent(const Predictor& pr, const Contexts& h, int c8) {
  using R = BuiltinRecord<LEVEL, I>;
  prefetchBuckets<R::TYPE>(pr, R(), I, h(I), c8);
  if (c8 == 1) {
    prefetchMatchPointer<R::TYPE>(pr, I, h(I));
    prefetchMatchHistory<R::TYPE>(pr, I, h(I));
  }
}

template <int LEVEL, bool LOOKUP, int... I>
VESK_INLINE int predictAll(Predictor& pr, const Contexts& h, int c8, int hmap4,
                           std::integer_sequence<int, I...>) {
  if constexpr (LOOKUP) (prefetchComponent<LEVEL, I>(pr, h, c8), ...);
  (predictComponent<BuiltinRecord<LEVEL, I>::TYPE>(pr, BuiltinRecord<LEVEL, I>(), I, h, c8, hmap4,
                                                   LOOKUP),
   ...);
  return pr.tables.squash(pr.p[BuiltinLayout<LEVEL>::n - 1]);
}

template <int LEVEL, int... I>
VESK_INLINE void updateAll(Predictor& pr, const Contexts& h, int hmap4, int y,
                           std::integer_sequence<int, I...>) {
  (updateComponent<BuiltinRecord<LEVEL, I>::TYPE>(pr, BuiltinRecord<LEVEL, I>(), I, h, hmap4, y),
   ...);
}

// Asks for the large tables' bucket lines of the second nibble for every
// first nibble that can still follow the partial byte c8 before bit BIT
// (7..4: the 2^(BIT - 3) values that the rest of the first nibble can take).
template <int LEVEL, int BIT, int... I>
VESK_INLINE void prefetchSecondNibble(const Predictor& pr, const Contexts& h, int c8,
                                      std::integer_sequence<int, I...>) {
  static_assert(BIT >= 4 && BIT <= 7, "the first nibble is still being coded");
  constexpr int shift = BIT - 3;
  for (int k = 0; k < 1 << shift; ++k) {
    const int first = c8 << shift | k;  // 16..31: the whole first nibble
    (prefetchLargeBuckets<BuiltinRecord<LEVEL, I>::TYPE>(pr, BuiltinRecord<LEVEL, I>(), I, h(I),
                                                         first),
     ...);
  }
}

// One bit's prediction and training with the partial byte given: the
// components only; the caller moves c8 and hmap4 on and runs the context
// program after the eighth bit.
template <int LEVEL, bool LOOKUP>
VESK_INLINE int predictBit(Predictor& pr, const Contexts& h, int c8, int hmap4) {
  return predictAll<LEVEL, LOOKUP>(pr, h, c8, hmap4,
                                   std::make_integer_sequence<int, BuiltinLayout<LEVEL>::n>());
}

template <int LEVEL>
VESK_INLINE void updateBit(Predictor& pr, const Contexts& h, int hmap4, int y) {
  updateAll<LEVEL>(pr, h, hmap4, y, std::make_integer_sequence<int, BuiltinLayout<LEVEL>::n>());
}

// predict() and update(y) for a block of built-in model LEVEL.
template <int LEVEL>
VESK_INLINE int predictAs(Predictor& pr) {
  const Contexts h(pr.z.h);
  if (nibbleStart(pr.c8)) return predictBit<LEVEL, true>(pr, h, pr.c8, pr.hmap4);
  return predictBit<LEVEL, false>(pr, h, pr.c8, pr.hmap4);
}

template <int LEVEL>
VESK_INLINE void updateAs(Predictor& pr, int y) {
  updateBit<LEVEL>(pr, Contexts(pr.z.h), pr.hmap4, y);
  pr.advance(y);
}

// Bit number bit (7 first) of codeByteAs. Where the bit position is a
// constant, the nibble's first bits, the switch to the second nibble and the
// caller's guesses cost no branch; in decoding, a branch on the partial byte
// would wait for the bit the whole prediction chain computes, so none tests
// it.
template <int LEVEL, typename CodeBit, typename Guess>
VESK_INLINE void codeBitAs(Predictor& pr, const Contexts& h, int bit, int& c8, int& hmap4,
                           CodeBit& code, Guess& guess) {
  guess(bit, c8);
  const int p = (bit & 3) == 3 ? predictBit<LEVEL, true>(pr, h, c8, hmap4)
                               : predictBit<LEVEL, false>(pr, h, c8, hmap4);
  const int y = code(bit, U32(p) * 2 + 1);
  updateBit<LEVEL>(pr, h, hmap4, y);
  c8 = c8 * 2 + y;
  hmap4 = stepHmap4(hmap4, y, bit == 4);
}

template <int LEVEL, typename CodeBit, typename Guess, int... K>
VESK_INLINE void codeBitsAs(Predictor& pr, const Contexts& h, int& c8, int& hmap4, CodeBit& code,
                            Guess& guess, std::integer_sequence<int, K...>) {
  (codeBitAs<LEVEL>(pr, h, 7 - K, c8, hmap4, code, guess), ...);
}

// codeByteAs without the context program: the bits of one byte under the
// contexts h (those the machine holds, or an exact copy of them), for a
// caller that leaves the machine to be brought up to date otherwise.
template <int LEVEL, bool UNROLLED, typename CodeBit, typename Guess>
VESK_INLINE int codeByteWith(Predictor& pr, const Contexts& h, CodeBit& code, Guess& guess) {
  assert(pr.c8 == 1 && pr.hmap4 == 1);
  int c8 = 1, hmap4 = 1;
  if constexpr (UNROLLED) {
    codeBitsAs<LEVEL>(pr, h, c8, hmap4, code, guess, std::make_integer_sequence<int, 8>());
  } else {
    for (int bit = 7; bit >= 0; --bit) codeBitAs<LEVEL>(pr, h, bit, c8, hmap4, code, guess);
  }
  return c8 - 256;
}

// The eight bits of one byte, fused with the coder: the partial byte lives in
// registers and the context program runs once at the end. UNROLLED makes
// eight copies of a bit's code with the bit position a constant in each,
// which paid only in level 1 decoding, where the code is small and waits for
// the coded bit (elsewhere it was slower or no faster).
// code(bit, p) codes bit number bit (7 first) under the coder's 16-bit
// probability p and returns its value. Before each bit, guess(bit, c8) is
// told the partial byte so far, for a caller that does not know the byte and
// wants to ask for lines that the values it can still take will need.
// Returns the byte. Precondition: the Predictor is at a byte boundary
// (c8 == hmap4 == 1), where it is left again.
template <int LEVEL, bool UNROLLED, typename CodeBit, typename Guess>
VESK_INLINE int codeByteAs(Predictor& pr, CodeBit code, Guess guess) {
  const int c = codeByteWith<LEVEL, UNROLLED>(pr, Contexts(pr.z.h), code, guess);
  pr.z.run(U32(c));
  return c;
}

}  // namespace libvesk

#endif  // LIBVESK_BUILTIN_PATHS_H
