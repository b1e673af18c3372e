// The binding of a component record to its steps, written once.
//
// components.h holds each type's arithmetic with plain arguments. This file
// holds the only mapping from a record's bytes to those arguments (r[1] + 2
// for the bucket bits of an ICM, p[r[2]] for an ISSE's input, ...), for
// prediction, training and the prefetching of the lines they touch. Each step
// is a template over the type code T and a record adaptor R:
//
//   RecordBytes          a record read at run time (the generic loops, which
//                        serve every valid description);
//   RecordConstants<L,I> component I of a description fixed at compile time
//                        (the built-in models), whose bytes are constants, so
//                        that sizes, shifts and input positions fold into the
//                        code and the mixers' loops unroll.
//
// Both adaptors give byte k of the record as r[k]; the code for a fixed model
// therefore computes exactly what the generic loops compute, by
// construction. withComponentType is the one choice by type code at run time.
//
// Everything works on the Predictor it is given and on nothing else; one
// Predictor is used by one thread at a time.
#ifndef LIBVESK_BINDING_H
#define LIBVESK_BINDING_H

#include <cassert>
#include <type_traits>

#include "libvesk/components.h"
#include "libvesk/format.h"
#include "libvesk/predictor.h"

namespace libvesk {

// A component record read at run time.
struct RecordBytes {
  const U8* r;
  VESK_INLINE int operator[](int k) const { return r[k]; }
  // A mixer's input count, when it is known at compile time; 0: it is not.
  static constexpr int FIXED_M = 0;
};

// Component I of description layout L, which gives the description's byte k
// as L::byte(k) and the offset of component i's record as L::record(i), both
// at compile time.
template <typename L, int I>
struct RecordConstants {
  static constexpr int AT = L::record(I);
  static constexpr int TYPE = L::byte(AT);
  constexpr int operator[](int k) const { return L::byte(AT + k); }
  static constexpr int FIXED_M = TYPE == MIX ? L::byte(AT + 3) : 0;
};

// Contexts as the components read them: h(i) masked by the array's size.
struct Contexts {
  explicit Contexts(const Array<U32>& h) : base(h.begin()), mask(U32(h.size() - 1)) {}
  // A copy of h's words at base, of the size mask + 1.
  Contexts(const U32* words, U32 m) : base(words), mask(m) {}
  VESK_INLINE U32 operator()(int i) const { return base[U32(i) & mask]; }
  const U32* base;
  U32 mask;
};

// Calls f(std::integral_constant<int, T>()) for the component type T with
// code type. Returns false, calling nothing, for a code that is no type.
template <typename F>
VESK_INLINE bool withComponentType(int type, F&& f) {
  switch (ComponentType(type)) {
    case NONE: return false;
    case CONST: f(std::integral_constant<int, CONST>()); return true;
    case CM: f(std::integral_constant<int, CM>()); return true;
    case ICM: f(std::integral_constant<int, ICM>()); return true;
    case MATCH: f(std::integral_constant<int, MATCH>()); return true;
    case AVG: f(std::integral_constant<int, AVG>()); return true;
    case MIX2: f(std::integral_constant<int, MIX2>()); return true;
    case MIX: f(std::integral_constant<int, MIX>()); return true;
    case ISSE: f(std::integral_constant<int, ISSE>()); return true;
    case SSE: f(std::integral_constant<int, SSE>()); return true;
  }
  return false;
}

// The bucket-table size of an ICM or ISSE record: 2^(sizebits + 2) buckets.
template <typename R>
VESK_INLINE int bucketBits(R r) {
  return r[1] + 2;
}

// Component i (of type T, record r) predicts bit c8 (the partial byte, with
// hmap4 its nibble node) into p[i]. lookup: this is the first bit of a
// nibble, nibbleStart(c8), where ICM and ISSE switch buckets; code for a
// fixed bit position passes a constant.
template <int T, typename R>
VESK_INLINE void predictComponent(Predictor& pr, R r, int i, const Contexts& h, int c8, int hmap4,
                                  bool lookup) {
  Component& cr = pr.comp[i];
  int* const p = pr.p;
  if constexpr (T == CONST) {
    // p[i] keeps the value init gave it.
  } else if constexpr (T == CM) {
    p[i] = predictCm(cr, pr.tables, h(i), hmap4);
  } else if constexpr (T == ICM) {
    p[i] = predictIcm(cr, pr.tables, bucketBits(r), h(i), c8, hmap4, lookup);
  } else if constexpr (T == MATCH) {
    p[i] = predictMatch(cr, pr.tables);
  } else if constexpr (T == AVG) {
    p[i] = predictAvg(p[r[1]], p[r[2]], r[3]);
  } else if constexpr (T == MIX2) {
    p[i] = predictMix2(cr, r[1], h(i), c8, r[5], p[r[2]], p[r[3]]);
  } else if constexpr (T == MIX) {
    p[i] = predictMix<R::FIXED_M>(cr, r[1], h(i), c8, r[5], &p[r[2]], r[3]);
  } else if constexpr (T == ISSE) {
    p[i] = predictIsse(cr, bucketBits(r), h(i), c8, hmap4, p[r[2]], lookup);
  } else {
    static_assert(T == SSE, "a component type");
    p[i] = predictSse(cr, pr.tables, h(i), c8, p[r[2]]);
  }
  assert(p[i] >= -2048 && p[i] <= 2047);
}

// Component i trains on the coded bit y; hmap4 is the node the bit was
// predicted at.
template <int T, typename R>
VESK_INLINE void updateComponent(Predictor& pr, R r, int i, const Contexts& h, int hmap4, int y) {
  Component& cr = pr.comp[i];
  const int* const p = pr.p;
  if constexpr (T == CONST || T == AVG) {
    // Nothing to learn.
  } else if constexpr (T == CM) {
    updateCm(cr, pr.dt, y);
  } else if constexpr (T == ICM) {
    updateIcm(cr, pr.tables, hmap4, y);
  } else if constexpr (T == MATCH) {
    updateMatch(cr, h(i), y);
  } else if constexpr (T == MIX2) {
    updateMix2(cr, pr.tables, p[i], p[r[2]], p[r[3]], r[4], y);
  } else if constexpr (T == MIX) {
    updateMix<R::FIXED_M>(cr, pr.tables, p[i], &p[r[2]], r[3], r[4], y);
  } else if constexpr (T == ISSE) {
    updateIsse(cr, pr.tables, p[i], p[r[2]], hmap4, y);
  } else {
    static_assert(T == SSE, "a component type");
    updateSse(cr, pr.dt, y);
  }
}

// Prefetching: asking for a cache line early, so that the memory system
// fetches the lines of several components side by side instead of one after
// another as each component's turn comes. A hint only: nothing computed
// depends on it.

// The bucket group an ICM or ISSE will look up for context hi at the nibble
// that starts at partial byte c8 (1, or 16..31 for the second nibble); other
// types have none.
template <int T, typename R>
VESK_INLINE void prefetchBuckets(const Predictor& pr, R r, int i, U32 hi, int c8) {
  if constexpr (T == ICM || T == ISSE)
    prefetchBucket(pr.comp[i].ht, bucketBits(r), hi + 16 * U32(c8));
}

// Whether component type T with record r is an ICM or ISSE whose table is
// too large for the caches (4 MB or more).
template <int T, typename R>
constexpr bool largeBuckets(R r) {
  return (T == ICM || T == ISSE) && r[1] >= 16;
}

// prefetchBuckets for such a table; the others are left to the cache.
template <int T, typename R>
VESK_INLINE void prefetchLargeBuckets(const Predictor& pr, R r, int i, U32 hi, int c8) {
  if (largeBuckets<T>(r)) prefetchBuckets<T>(pr, r, i, hi, c8);
}

// A MATCH reads its pointer-table entry for context hi at the end of the
// byte, with the context already known at its start.
template <int T>
VESK_INLINE void prefetchMatchPointer(const Predictor& pr, int i, U32 hi) {
  if constexpr (T == MATCH) VESK_PREFETCH(&pr.comp[i].cm(hi));
}

// At the first bit of a byte, while no match is held, the history at the
// position the pointer for context hi names: a new match compares it there.
template <int T>
VESK_INLINE void prefetchMatchHistory(const Predictor& pr, int i, U32 hi) {
  if constexpr (T == MATCH) {
    const Component& cr = pr.comp[i];
    if (cr.a == 0) VESK_PREFETCH(&cr.ht(cr.cm(hi) - 1));
  }
}

// Bytes of the MIX or SSE table of record r (0 for other types), as the
// type's record (component_types.h) sizes it.
template <int T, typename R>
constexpr long long mixerTableBytes(R r) {
  if constexpr (T == MIX || T == SSE)
    return tableBytes(COMPONENT_TYPES[T - 1].tables(recordFields(r)));
  return 0;
}

// The row a MIX or SSE (others: nothing) will read at partial byte c8 with
// context hi: for a MIX the line where its row starts (a padded row of up to
// sixteen weights lies in that line alone), for SSE the middle of its 32
// entries, since which two it reads depends on its input.
template <int T, typename R>
VESK_INLINE void prefetchMixerRow(const Predictor& pr, R r, int i, U32 hi, int c8) {
  if constexpr (T == MIX || T == SSE) {
    const Array<U32>& table = pr.comp[i].cm;
    U32 row;
    if constexpr (T == MIX)
      row = mixerRowStart<R::FIXED_M>(pr.comp[i], r[1], hi, c8, r[5]);
    else
      row = sseRow(hi, c8) + 16;
    VESK_PREFETCH(table.begin() + (row & U32(table.size() - 1)));
  }
}

}  // namespace libvesk

#endif  // LIBVESK_BINDING_H
