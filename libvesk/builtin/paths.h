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

template <int LEVEL, int I>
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
    p[I] = predictIcm(cr, pr.tables, M::param(I, 1) + 2, h(I), c8, hmap4);
  } else if constexpr (t == MATCH) {
    p[I] = predictMatch(cr, pr.tables);
  } else if constexpr (t == AVG) {
    p[I] = predictAvg(p[M::param(I, 1)], p[M::param(I, 2)], M::param(I, 3));
  } else if constexpr (t == MIX2) {
    p[I] = predictMix2(cr, M::param(I, 1), h(I), c8, M::param(I, 5), p[M::param(I, 2)],
                       p[M::param(I, 3)]);
  } else if constexpr (t == MIX) {
    p[I] = predictMix(cr, M::param(I, 1), h(I), c8, M::param(I, 5), &p[M::param(I, 2)],
                      M::param(I, 3));
  } else if constexpr (t == ISSE) {
    p[I] = predictIsse(cr, M::param(I, 1) + 2, h(I), c8, hmap4, p[M::param(I, 2)]);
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
    updateMix(cr, pr.tables, p[I], &p[M::param(I, 2)], M::param(I, 3), M::param(I, 4), y);
  } else {
    static_assert(t == ISSE, "a built-in model holds valid component types only");
    updateIsse(cr, pr.tables, p[I], p[M::param(I, 2)], hmap4, y);
  }
}

// At the first bit of a nibble every ICM and ISSE looks up a bucket in its
// large hashed table: asking for all of those cache lines at once lets the
// memory system fetch them side by side, instead of one after another as
// each component's turn comes.
template <int LEVEL, int I>
VESK_INLINE void prefetchComponent(Predictor& pr, const Contexts& h, int c8) {
  using M = BuiltinComponents<LEVEL>;
  constexpr int t = M::type(I);
  if constexpr (t == ICM || t == ISSE)
    prefetchBucket(pr.comp[I].ht, M::param(I, 1) + 2, h(I) + 16 * U32(c8));
}

template <int LEVEL, int... I>
VESK_INLINE int predictAll(Predictor& pr, std::integer_sequence<int, I...>) {
  const Contexts h(pr.z.h);
  const int c8 = pr.c8, hmap4 = pr.hmap4;
  if (nibbleStart(c8)) (prefetchComponent<LEVEL, I>(pr, h, c8), ...);
  (predictComponent<LEVEL, I>(pr, h, c8, hmap4), ...);
  return pr.tables.squash(pr.p[BuiltinLayout<LEVEL>::n - 1]);
}

template <int LEVEL, int... I>
VESK_INLINE void updateAll(Predictor& pr, int y, std::integer_sequence<int, I...>) {
  const Contexts h(pr.z.h);
  const int hmap4 = pr.hmap4;
  (updateComponent<LEVEL, I>(pr, h, hmap4, y), ...);
  pr.advance(y);
}

// predict() and update(y) for a block of built-in model LEVEL.
template <int LEVEL>
VESK_INLINE int predictAs(Predictor& pr) {
  return predictAll<LEVEL>(pr, std::make_integer_sequence<int, BuiltinLayout<LEVEL>::n>());
}

template <int LEVEL>
VESK_INLINE void updateAs(Predictor& pr, int y) {
  updateAll<LEVEL>(pr, y, std::make_integer_sequence<int, BuiltinLayout<LEVEL>::n>());
}

}  // namespace libvesk

#endif  // LIBVESK_BUILTIN_PATHS_H
