// Prediction and training specialised for the component lists of the built-in
// models.
//
// predictAs<LEVEL> and updateAs<LEVEL> perform, component by component and in
// the same order, exactly the steps of the generic loops in predictor.cpp for
// the list of built-in model LEVEL, which they read at compile time from the
// built-in table's own bytes (BuiltinLayout). There is no record walk and no
// dispatch on the type code: each component becomes a call of its function
// in components.h with its parameters as constants, so table sizes, shifts
// and input positions fold into the code and the mixers' loops unroll. The
// arithmetic itself stays the one written in components.h.
//
// They are used only for a block whose description the machine recognised as
// that built-in model, which fixes the component list and therefore the size
// of every component's tables. The description may still size the context
// array h differently, so contexts are read from it masked by its actual size.
#ifndef LIBVESK_BUILTIN_PATHS_H
#define LIBVESK_BUILTIN_PATHS_H

#include <utility>

#include "libvesk/builtin/programs.h"
#include "libvesk/components.h"
#include "libvesk/format.h"
#include "libvesk/predictor.h"

namespace libvesk {

// The component list of built-in model LEVEL.
template <int LEVEL>
struct BuiltinComponents : BuiltinLayout<LEVEL> {
  using L = BuiltinLayout<LEVEL>;
  static constexpr int type(int i) { return L::byte(L::record(i)); }
  // Parameter k (1 for the first) of component i's record.
  static constexpr int param(int i, int k) { return L::byte(L::record(i) + k); }
};

// Contexts as the components read them: h(i) masked by the array's size.
struct Contexts {
  explicit Contexts(const Array<U32>& h) : base(h.begin()), mask(U32(h.size() - 1)) {}
  U32 operator()(int i) const { return base[U32(i) & mask]; }
  const U32* base;
  U32 mask;
};

// LOOKUP: this is the first bit of a nibble, where ICM and ISSE switch
// buckets.
template <int LEVEL, bool LOOKUP, int I>
VESK_INLINE void predictComponent(Predictor& pr, const Contexts& h, int c8, int hmap4) {
  using M = BuiltinComponents<LEVEL>;
  constexpr int t = M::type(I);
  Component& cr = pr.comp[I];
  int* const p = pr.p;
  if constexpr (t == CONST) {
    // p[I] keeps the value init gave it.
  } else if constexpr (t == CM) {
    p[I] = predictCm(cr, pr.tables, h(I), hmap4);
  } else if constexpr (t == ICM) {
    p[I] = predictIcm(cr, pr.tables, M::param(I, 1) + 2, h(I), c8, hmap4, LOOKUP);
  } else if constexpr (t == MATCH) {
    p[I] = predictMatch(cr, pr.tables);
  } else if constexpr (t == AVG) {
    p[I] = predictAvg(p[M::param(I, 1)], p[M::param(I, 2)], M::param(I, 3));
  } else if constexpr (t == MIX2) {
    p[I] = predictMix2(cr, M::param(I, 1), h(I), c8, M::param(I, 5), p[M::param(I, 2)],
                       p[M::param(I, 3)]);
  } else if constexpr (t == MIX) {
    p[I] = predictMix<M::param(I, 3)>(cr, M::param(I, 1), h(I), c8, M::param(I, 5),
                                      &p[M::param(I, 2)], M::param(I, 3));
  } else if constexpr (t == ISSE) {
    p[I] = predictIsse(cr, M::param(I, 1) + 2, h(I), c8, hmap4, p[M::param(I, 2)], LOOKUP);
  } else {
    static_assert(t == SSE, "a built-in model holds valid component types only");
    p[I] = predictSse(cr, pr.tables, h(I), c8, p[M::param(I, 2)]);
  }
}

template <int LEVEL, int I>
VESK_INLINE void updateComponent(Predictor& pr, const Contexts& h, int hmap4, int y) {
  using M = BuiltinComponents<LEVEL>;
  constexpr int t = M::type(I);
  Component& cr = pr.comp[I];
  const int* const p = pr.p;
  if constexpr (t == CONST || t == AVG) {
    // Nothing to learn.
  } else if constexpr (t == CM || t == SSE) {
    updateCm(cr, pr.dt, y);
  } else if constexpr (t == ICM) {
    updateIcm(cr, pr.tables, hmap4, y);
  } else if constexpr (t == MATCH) {
    updateMatch(cr, h(I), y);
  } else if constexpr (t == MIX2) {
    updateMix2(cr, pr.tables, p[I], p[M::param(I, 2)], p[M::param(I, 3)], M::param(I, 4), y);
  } else if constexpr (t == MIX) {
    updateMix<M::param(I, 3)>(cr, pr.tables, p[I], &p[M::param(I, 2)], M::param(I, 3),
                              M::param(I, 4), y);
  } else {
    static_assert(t == ISSE, "a built-in model holds valid component types only");
    updateIsse(cr, pr.tables, p[I], p[M::param(I, 2)], hmap4, y);
  }
}

// At the first bit of a nibble every ICM and ISSE looks up a bucket in its
// large hashed table: asking for all of those cache lines at once lets the
// memory system fetch them side by side, instead of one after another as
// each component's turn comes.
// MATCH reads its pointer table at the end of the byte, with the context that
// is already known at its start; a new match then compares the history at
// the position it points to. Both lines are asked for at the first bit (the
// pointer entry cannot change before the end of the byte).
template <int LEVEL, int I>
VESK_INLINE void prefetchComponent(Predictor& pr, const Contexts& h, int c8) {
  using M = BuiltinComponents<LEVEL>;
  constexpr int t = M::type(I);
  if constexpr (t == ICM || t == ISSE) {
    prefetchBucket(pr.comp[I].ht, M::param(I, 1) + 2, h(I) + 16 * U32(c8));
  } else if constexpr (t == MATCH) {
    const Component& cr = pr.comp[I];
    if (c8 == 1) {
      const U32& pointer = cr.cm(h(I));
      VESK_PREFETCH(&pointer);
      if (cr.a == 0) VESK_PREFETCH(&cr.ht(pointer - 1));
    }
  }
}

template <int LEVEL, bool LOOKUP, int... I>
VESK_INLINE int predictAll(Predictor& pr, const Contexts& h, int c8, int hmap4,
                           std::integer_sequence<int, I...>) {
  if constexpr (LOOKUP) (prefetchComponent<LEVEL, I>(pr, h, c8), ...);
  (predictComponent<LEVEL, LOOKUP, I>(pr, h, c8, hmap4), ...);
  return pr.tables.squash(pr.p[BuiltinLayout<LEVEL>::n - 1]);
}

template <int LEVEL, int... I>
VESK_INLINE void updateAll(Predictor& pr, const Contexts& h, int hmap4, int y,
                           std::integer_sequence<int, I...>) {
  (updateComponent<LEVEL, I>(pr, h, hmap4, y), ...);
}

// The same for an ICM or ISSE whose table is too large for the caches (4 MB
// or more); the others are left to the cache.
template <int LEVEL, int I>
VESK_INLINE void prefetchLargeBucket(Predictor& pr, const Contexts& h, int c8) {
  using M = BuiltinComponents<LEVEL>;
  constexpr int t = M::type(I);
  if constexpr ((t == ICM || t == ISSE) && M::param(I, 1) >= 16)
    prefetchBucket(pr.comp[I].ht, M::param(I, 1) + 2, h(I) + 16 * U32(c8));
}

// Asks for the large tables' bucket lines of the second nibble for every
// first nibble that can still follow the partial byte c8 before bit BIT
// (7..4: the 2^(BIT - 3) values that the rest of the first nibble can take).
template <int LEVEL, int BIT, int... I>
VESK_INLINE void prefetchSecondNibble(Predictor& pr, const Contexts& h, int c8,
                                      std::integer_sequence<int, I...>) {
  static_assert(BIT >= 4 && BIT <= 7, "the first nibble is still being coded");
  constexpr int shift = BIT - 3;
  for (int k = 0; k < 1 << shift; ++k) {
    const int first = c8 << shift | k;  // 16..31: the whole first nibble
    (prefetchLargeBucket<LEVEL, I>(pr, h, first), ...);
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
  assert(pr.c8 == 1 && pr.hmap4 == 1);
  const Contexts h(pr.z.h);
  int c8 = 1, hmap4 = 1;
  if constexpr (UNROLLED) {
    codeBitsAs<LEVEL>(pr, h, c8, hmap4, code, guess, std::make_integer_sequence<int, 8>());
  } else {
    for (int bit = 7; bit >= 0; --bit) codeBitAs<LEVEL>(pr, h, bit, c8, hmap4, code, guess);
  }
  pr.z.run(U32(c8 - 256));
  return c8 - 256;
}

}  // namespace libvesk

#endif  // LIBVESK_BUILTIN_PATHS_H
