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

#include <cassert>
#include <cstring>
#include <type_traits>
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
// before the end of the byte); with HISTORY false only the pointer's, for a
// caller that asks for the history later, once the pointer has arrived
// (finding where the history lies reads the pointer). With LINES false
// neither the buckets' nor the pointer's, for a caller that asked for them
// bytes earlier (the compression lookahead). With SECOND the second
// nibble's lines in the tables too large for the caches are left out: the
// caller asked for them under every first nibble still possible at bit 5
// (prefetchSecondNibble).
// With lines false at the first bit (c8 == 1) the same as with LINES false:
// the caller asked for the first nibble's lines while the byte before was
// decoded.
template <int LEVEL, int I, bool HISTORY = true, bool LINES = true, bool SECOND = false>
VESK_INLINE void prefetchNibbleLines(const Predictor& pr, const Contexts& h, int c8,
                                     bool lines = LINES) {
  using R = BuiltinRecord<LEVEL, I>;
  if constexpr (LINES) {
    if ((!(SECOND && largeBuckets<R::TYPE>(R())) || c8 == 1) && (lines || c8 != 1))
      prefetchBuckets<R::TYPE>(pr, R(), I, h(I), c8);
  }
  if (c8 == 1) {
    if constexpr (LINES) {
      if (lines) prefetchMatchPointer<R::TYPE>(pr, I, h(I));
    }
    if constexpr (HISTORY) prefetchMatchHistory<R::TYPE>(pr, I, h(I));
  }
}

// Whether a caller's guess functor G asks for the MATCH history itself
// (G::ASKS_FOR_MATCH_HISTORY true), so that the byte's first bit does not.
template <typename G, typename = void>
struct AsksForMatchHistory : std::false_type {};
template <typename G>
struct AsksForMatchHistory<G, std::void_t<decltype(G::ASKS_FOR_MATCH_HISTORY)>>
    : std::bool_constant<G::ASKS_FOR_MATCH_HISTORY> {};

// Whether a caller's guess functor G asks at bit 5 for the second nibble's
// lines in the large tables (G::ASKS_FOR_SECOND_NIBBLE true), so that the
// nibble's first bit does not.
template <typename G, typename = void>
struct AsksForSecondNibble : std::false_type {};
template <typename G>
struct AsksForSecondNibble<G, std::void_t<decltype(G::ASKS_FOR_SECOND_NIBBLE)>>
    : std::bool_constant<G::ASKS_FOR_SECOND_NIBBLE> {};

// Whether the caller of guess functor g asked, while the byte before was
// decoded, for the bucket and MATCH pointer lines of the byte's first
// nibble (g.askedForFirstNibble()), so that its first bit does not.
template <typename G, typename = void>
struct AsksForFirstNibble : std::false_type {};
template <typename G>
struct AsksForFirstNibble<G, std::void_t<decltype(std::declval<const G&>().askedForFirstNibble())>>
    : std::true_type {};
template <typename G>
VESK_INLINE bool askedForFirstNibble(const G& g) {
  if constexpr (AsksForFirstNibble<G>::value)
    return g.askedForFirstNibble();
  else
    return false;
}

// Whether the caller of guess functor G has asked for the bucket and MATCH
// pointer lines of the byte's nibbles already (G::ASKED_FOR_LINES true), so
// that the nibbles' first bits do not.
template <typename G, typename = void>
struct AskedForLines : std::false_type {};
template <typename G>
struct AskedForLines<G, std::void_t<decltype(G::ASKED_FOR_LINES)>>
    : std::bool_constant<G::ASKED_FOR_LINES> {};

// The components of type T of built-in model LEVEL, in order.
struct TypeList {
  int at[256];
  int n;
};
template <int LEVEL, int T>
constexpr TypeList typeList() {
  using L = BuiltinLayout<LEVEL>;
  TypeList list{};
  for (int i = 0; i < L::n; ++i)
    if (L::byte(L::record(i)) == T) list.at[list.n++] = i;
  return list;
}
template <int LEVEL>
constexpr TypeList isseList() {
  return typeList<LEVEL, ISSE>();
}

// The table entries that the prediction of one bit chose, by component
// number, for the training of that bit in lanes: the ISSE weight pair, the
// ICM probability or the SSE counter (entry), the MIX2 weight (weight), and
// for ICM and ISSE the bucket's node (node). They are the very addresses the
// training would compute again from the record's fields, kept by the caller
// for the one bit, in a local that no table store can alias, so the training
// neither reloads nor recomputes them.
template <int LEVEL>
struct Chosen {
  U32* entry[BuiltinLayout<LEVEL>::n];
  U16* weight[BuiltinLayout<LEVEL>::n];
  U8* node[BuiltinLayout<LEVEL>::n];
  // The training takes the chosen entries from here.
  static constexpr bool KEPT = true;
  // Kept for one bit only (HeldChosen keeps more for a byte).
  static constexpr bool HELD = false, PREDICTIONS_HELD = false;
#ifdef VESK_LANES
  // The inputs of a mixer that feeds the next one (feedsNextMixer) or of
  // the model's only mixer (onlyMixer).
  I32x8 inputs[2] = {};
#endif
};

// The base build keeps no such record: its training takes the addresses
// from the records.
struct NotChosen {
  // The training computes the entries from the records again.
  static constexpr bool KEPT = false;
  static constexpr bool HELD = false, PREDICTIONS_HELD = false;
};

// Whether a HeldChosen can hold every prediction of model LEVEL for a byte:
// its components are ICMs and ISSEs, which predict from it and read their
// inputs there, MATCHes, which read none, and at most one mixer, which
// reads its inputs from it into lanes (onlyMixer).
template <int LEVEL>
constexpr bool predictionsHeld() {
  using L = BuiltinLayout<LEVEL>;
  constexpr TypeList mixers = typeList<LEVEL, MIX>();
  const int held =
      typeList<LEVEL, ICM>().n + typeList<LEVEL, ISSE>().n + typeList<LEVEL, MATCH>().n;
  if (mixers.n == 0) return held == L::n;
  return mixers.n == 1 && L::byte(L::record(mixers.at[0]) + 3) <= 16 && held + 1 == L::n;
}

// Chosen kept by a fused loop for a whole byte: for every ICM and ISSE it
// also holds the start of the current nibble's bucket (row), set at the
// nibble's first bit, and the state read at the node (the record's cxt);
// for every component its prediction (p[i]). A store to a table is a store
// of a byte, which as far as the compiler knows may change any field of the
// components or any prediction, so the bits after the first would
// otherwise read the bucket's offset and the table's address from the
// record again and add them up anew, and the training would read the
// predictions and the state back.
template <int LEVEL>
struct HeldChosen : Chosen<LEVEL> {
  U8* row[BuiltinLayout<LEVEL>::n];
  int state[BuiltinLayout<LEVEL>::n];
  // The bit's probability, squash(p[n - 1]), as the coder took it.
  int squashed;
  int p[BuiltinLayout<LEVEL>::n];
  static constexpr bool HELD = true;
  // Where every component reads its inputs from here (predictionsHeld),
  // the predictor's p is left to the end of the byte (leaveHeldStates).
  static constexpr bool PREDICTIONS_HELD = predictionsHeld<LEVEL>();
};

// The state component I predicted from, as chosen or else its record holds it.
template <int I, typename C>
VESK_INLINE int chosenState(const Predictor& pr, const C& chosen) {
  if constexpr (C::HELD)
    return chosen.state[I];
  else
    return pr.comp[I].cxt;
}

// Prediction p[I], as chosen or else the predictor holds it.
template <int I, typename C>
VESK_INLINE int chosenPrediction(const Predictor& pr, const C& chosen) {
  if constexpr (C::HELD)
    return chosen.p[I];
  else
    return pr.p[I];
}

// True when component I is the model's only MIX and has at most 16 inputs:
// it reads them into lanes once for its prediction and its training.
template <int LEVEL, int I>
constexpr bool onlyMixer() {
  constexpr BuiltinRecord<LEVEL, I> r{};
  if constexpr (r.TYPE != MIX) {
    return false;
  } else {
    return typeList<LEVEL, MIX>().n == 1 && r[3] <= 16;
  }
}

// True when component I is a MIX of 9..15 inputs p[j..I-1] and the next one a
// MIX of the same inputs and I's own prediction: the two mixers then share
// one reading of the inputs into lanes, the second adding the new one.
template <int LEVEL, int I>
constexpr bool feedsNextMixer() {
  if constexpr (I < 0 || I + 1 >= BuiltinLayout<LEVEL>::n) {
    return false;
  } else {
    constexpr BuiltinRecord<LEVEL, I> r{};
    constexpr BuiltinRecord<LEVEL, I + 1> s{};
    return r.TYPE == MIX && s.TYPE == MIX && r[2] == s[2] && r[3] > 8 && r[3] < 16 &&
           s[3] == r[3] + 1 && r[2] + r[3] == I;
  }
}

// The length of the longest chain of predictions, each waiting for the one
// before, that ends in component i's of model LEVEL: 1 for a component that
// reads only its tables (0 for CONST), one more than its inputs' for the
// others.
template <int LEVEL>
constexpr int chainLength(int i) {
  using L = BuiltinLayout<LEVEL>;
  const int at = L::record(i), t = L::byte(at);
  auto longer = [](int a, int b) { return a > b ? a : b; };
  if (t == CONST) return 0;
  if (t == ISSE || t == SSE) return chainLength<LEVEL>(L::byte(at + 2)) + 1;
  if (t == AVG)
    return longer(chainLength<LEVEL>(L::byte(at + 1)), chainLength<LEVEL>(L::byte(at + 2))) + 1;
  if (t == MIX2)
    return longer(chainLength<LEVEL>(L::byte(at + 2)), chainLength<LEVEL>(L::byte(at + 3))) + 1;
  if (t == MIX) {
    int n = 0;
    for (int k = 0; k < L::byte(at + 3); ++k)
      n = longer(n, chainLength<LEVEL>(L::byte(at + 2) + k));
    return n + 1;
  }
  return 1;
}

// The input of MIX component I of model LEVEL (its lane, 0..m-1) that is
// ready last: the end of the longest chain (the highest lane of equals).
template <int LEVEL, int I>
constexpr int lastInput() {
  constexpr BuiltinRecord<LEVEL, I> r{};
  static_assert(r.TYPE == MIX, "a mixer");
  int lane = 0;
  for (int k = 0; k < r[3]; ++k)
    if (chainLength<LEVEL>(r[2] + k) >= chainLength<LEVEL>(r[2] + lane)) lane = k;
  return lane;
}

// Notes in chosen the entries that component I has just predicted from at
// node hmap4 (nothing for a NotChosen).
template <int LEVEL, int I, typename C>
VESK_INLINE void noteChosen(Predictor& pr, int hmap4, C& chosen) {
  if constexpr (C::KEPT) {
    using R = BuiltinRecord<LEVEL, I>;
    Component& cr = pr.comp[I];
    if constexpr (R::TYPE == ISSE) chosen.entry[I] = &cr.cm[2 * cr.cxt];
    if constexpr (R::TYPE == ICM) chosen.entry[I] = &cr.cm[cr.cxt];
    if constexpr (R::TYPE == ISSE || R::TYPE == ICM) chosen.node[I] = &cr.ht[cr.c + (hmap4 & 15)];
    if constexpr (C::HELD) chosen.p[I] = pr.p[I];
    if constexpr (R::TYPE == SSE) chosen.entry[I] = &cr.cm[U32(cr.cxt) & ((32u << R()[1]) - 1)];
    // A MIX2 of one weight (sizebits 0) always uses entry 0.
    if constexpr (R::TYPE == MIX2) chosen.weight[I] = &cr.a16[R()[1] == 0 ? 0 : cr.cxt];
  }
}

// An ICM or ISSE predicts from the bucket row that chosen holds
// (HeldChosen), found at the nibble's first bit (LOOKUP): the steps of
// predictIcm and predictIsse, with the entries noted as noteChosen does.
// The record's cxt is left to the end of the byte (leaveHeldStates).
template <int LEVEL, int I, bool LOOKUP, typename C>
VESK_INLINE void predictFromRow(Predictor& pr, const Contexts& h, int c8, int hmap4, C& chosen) {
  using R = BuiltinRecord<LEVEL, I>;
  static_assert(R::TYPE == ICM || R::TYPE == ISSE, "a component with buckets");
  if constexpr (LOOKUP) {
    Component& cr = pr.comp[I];
    cr.c = find(cr.ht, bucketBits(R()), h(I) + 16 * U32(c8));
    chosen.row[I] = cr.ht.begin() + cr.c;
  }
  U8* const node = chosen.row[I] + (U32(hmap4) & 15);
  const int state = *node;
  // The table's address is read again each bit: held as well, it was
  // spilled, and the loop took more instructions than reading it.
  U32* const table = pr.comp[I].cm.begin();
  int p;
  if constexpr (R::TYPE == ISSE) {
    chosen.entry[I] = table + 2 * size_t(state);
    p = issePrediction(chosen.entry[I], chosen.p[R()[2]]);
  } else {
    chosen.entry[I] = table + state;
    p = icmPrediction(*chosen.entry[I], pr.tables);
  }
  chosen.node[I] = node;
  chosen.state[I] = state;
  chosen.p[I] = p;
  if constexpr (!C::PREDICTIONS_HELD) pr.p[I] = p;
}

// After a byte coded with a HeldChosen: the records' cxt, and the
// predictions where they were held, as the last bit's prediction left them.
template <int LEVEL, typename C, int... I>
VESK_INLINE void leaveHeldStates(Predictor& pr, const C& chosen, std::integer_sequence<int, I...>) {
  if constexpr (C::HELD) {
    auto leave = [&](auto i) {
      constexpr int t = BuiltinRecord<LEVEL, decltype(i)::value>::TYPE;
      if constexpr (t == ICM || t == ISSE) pr.comp[i].cxt = chosen.state[i];
      if constexpr (C::PREDICTIONS_HELD) pr.p[i] = chosen.p[i];
    };
    (leave(std::integral_constant<int, I>()), ...);
  }
}

// The predictions that a mixer reads its inputs from: those held for the
// byte (PREDICTIONS_HELD), or else the predictor's.
template <typename C>
VESK_INLINE const int* mixerInputs(const Predictor& pr, const C& chosen) {
  if constexpr (C::PREDICTIONS_HELD)
    return chosen.p;
  else
    return pr.p;
}

// A HeldChosen holds every prediction (chosenPrediction), a mixer's as well.
template <int I, typename C>
VESK_INLINE void holdPrediction(const Predictor& pr, C& chosen) {
  if constexpr (C::HELD) chosen.p[I] = pr.p[I];
}

// Component I predicts (and in the wide build notes what it chose).
template <int LEVEL, int I, bool LOOKUP, typename C>
VESK_INLINE void predictStep(Predictor& pr, const Contexts& h, int c8, int hmap4, C& chosen) {
  using R = BuiltinRecord<LEVEL, I>;
#ifdef VESK_LANES
  // A mixer's input that is ready last (lastInput) joins its sum apart, so
  // that the rest of the dot product runs while that input's chain does.
  if constexpr (C::KEPT && feedsNextMixer<LEVEL, I>()) {
    constexpr int j = R()[2], m = R()[3], L = lastInput<LEVEL, I>();
    const auto eight = std::make_integer_sequence<int, 8>();
    const int* const p = mixerInputs(pr, chosen);
    gatherLanes<8>(chosen.inputs[0], &p[j], eight);
    gatherLanes<m - 8>(chosen.inputs[1], &p[j + 8], eight);
    const int last = p[j + L];
    chosen.inputs[L / 8][L % 8] = 0;
    pr.p[I] = predictMixOfSplit<m, L>(pr.comp[I], R()[1], h(I), c8, R()[5], chosen.inputs, last);
    chosen.inputs[L / 8][L % 8] = last;
    holdPrediction<I>(pr, chosen);
    return;
  } else if constexpr (C::KEPT && feedsNextMixer<LEVEL, I - 1>()) {
    // The new input, lane m - 1 of the sixteen, is the previous mixer's:
    // it is ready last.
    constexpr int m = R()[3];
    static_assert(lastInput<LEVEL, I>() == m - 1, "the previous mixer's prediction comes last");
    const int last = pr.p[I - 1];
    pr.p[I] =
        predictMixOfSplit<m, m - 1>(pr.comp[I], R()[1], h(I), c8, R()[5], chosen.inputs, last);
    chosen.inputs[1][m - 9] = last;
    holdPrediction<I>(pr, chosen);
    return;
  } else if constexpr (C::KEPT && onlyMixer<LEVEL, I>()) {
    constexpr int j = R()[2], m = R()[3], L = lastInput<LEVEL, I>();
    const auto eight = std::make_integer_sequence<int, 8>();
    const int* const p = mixerInputs(pr, chosen);
    gatherLanes<(m < 8 ? m : 8)>(chosen.inputs[0], &p[j], eight);
    if constexpr (m > 8) gatherLanes<m - 8>(chosen.inputs[1], &p[j + 8], eight);
    const int last = p[j + L];
    chosen.inputs[L / 8][L % 8] = 0;
    pr.p[I] = predictMixOfSplit<m, L>(pr.comp[I], R()[1], h(I), c8, R()[5], chosen.inputs, last);
    chosen.inputs[L / 8][L % 8] = last;
    holdPrediction<I>(pr, chosen);
    return;
  }
#endif
  if constexpr (C::HELD && (R::TYPE == ICM || R::TYPE == ISSE)) {
    predictFromRow<LEVEL, I, LOOKUP>(pr, h, c8, hmap4, chosen);
    return;
  }
  predictComponent<R::TYPE>(pr, R(), I, h, c8, hmap4, LOOKUP);
  noteChosen<LEVEL, I>(pr, hmap4, chosen);
}

template <int LEVEL, bool LOOKUP, bool HISTORY, bool LINES, bool SECOND, typename C, int... I>
VESK_INLINE int predictAll(Predictor& pr, const Contexts& h, int c8, int hmap4, C& chosen,
                           std::integer_sequence<int, I...>, bool lines = LINES) {
  if constexpr (LOOKUP)
    (prefetchNibbleLines<LEVEL, I, HISTORY, LINES, SECOND>(pr, h, c8, lines), ...);
  (predictStep<LEVEL, I, LOOKUP>(pr, h, c8, hmap4, chosen), ...);
  return pr.tables.squash(chosenPrediction<BuiltinLayout<LEVEL>::n - 1>(pr, chosen));
}

#ifdef VESK_LANES
// The weight steps of updateIsse for four ISSEs of a group, K0 the first,
// of N (those past N are lanes of zeros, not stored), side by side: lanes
// 2k and 2k + 1 hold the pair of weights w0, w1 of ISSE K0 + k. Both steps
// take the form (x * err + 4096) >> 13: x is the input pj for w0, and 256
// for w1, since (256 * err + 4096) >> 13 is (err + 16) >> 5 exactly (both
// round toward minus infinity, and 256 * (err + 16) cannot overflow). The
// products stay below 2^27 and the sums below 2^20, and the clamps are
// those of trainedWeight and clamp19, so every lane computes what the
// scalar steps compute.
template <int N, int K0>
VESK_INLINE void trainIsseGroup(U32* const* w, const int* pj, const int* err) {
  typedef long long I64x4 __attribute__((vector_size(32)));
  // A weight pair as one 64-bit lane (w0 low, as in memory).
  auto W = [&](int k) {
    long long v = 0;
    if (k < N) std::memcpy(&v, w[k], 8);
    return v;
  };
  auto X = [&](int k) { return k < N ? pj[k] : 0; };
  auto E = [&](int k) { return k < N ? err[k] : 0; };
  const I64x4 pairs = {W(K0), W(K0 + 1), W(K0 + 2), W(K0 + 3)};
  I32x8 vw;
  std::memcpy(&vw, &pairs, 32);
  const I32x4 x4 = {X(K0), X(K0 + 1), X(K0 + 2), X(K0 + 3)};
  const I32x4 e4 = {E(K0), E(K0 + 1), E(K0 + 2), E(K0 + 3)};
  const I32x4 step1 = I32x4{} + 256;
  const I32x8 vx = __builtin_shufflevector(x4, step1, 0, 4, 1, 4, 2, 4, 3, 4);
  const I32x8 ve = __builtin_shufflevector(e4, e4, 0, 0, 1, 1, 2, 2, 3, 3);
  const I32x8 lo = I32x8{} - 524288, hi = I32x8{} + 524287;
  vw += (vx * ve + 4096) >> 13;
  vw = vw < lo ? lo : vw;
  vw = vw > hi ? hi : vw;
  I64x4 out;
  std::memcpy(&out, &vw, 32);
  for (int k = 0; k < 4; ++k) {
    if (K0 + k < N) {
      const long long v = out[k];
      std::memcpy(w[K0 + k], &v, 8);
    }
  }
}

// The weight steps of updateIsseAt for one ISSE in two lanes: w0 with the
// input pj, w1 with 256 (as in trainIsseGroup), the limits as min and max.
VESK_INLINE void trainIssePair(U32* w, int pj, int err) {
  typedef int I32x2 __attribute__((vector_size(8)));
  I32x2 vw;
  std::memcpy(&vw, w, 8);
  trainLanes(vw, I32x2{pj, 256}, err);
  std::memcpy(w, &vw, 8);
}

// updateIsse for every ISSE of model LEVEL (K: 0..count - 1), the weight
// steps in lanes. The updates of different components are independent (each
// writes its own record and reads only predictions), so their order does
// not matter.
template <int LEVEL, typename C, int... K>
VESK_INLINE void updateIssesInLanes(Predictor& pr, const C& chosen, int y,
                                    std::integer_sequence<int, K...>) {
  constexpr TypeList list = isseList<LEVEL>();
  constexpr int N = sizeof...(K);
  U32* const w[N] = {chosen.entry[list.at[K]]...};
  const int pj[N] = {chosenPrediction<(BuiltinRecord<LEVEL, list.at[K]>()[2])>(pr, chosen)...};
  const int err[N] = {(target(y) - pr.tables.squash(chosenPrediction<list.at[K]>(pr, chosen)))...};
  trainIsseGroup<N, 0>(w, pj, err);
  if constexpr (N > 4) trainIsseGroup<N, 4>(w, pj, err);
  if constexpr (N > 8) trainIsseGroup<N, 8>(w, pj, err);
  static_assert(N <= 12, "three groups of four");
  ((*chosen.node[list.at[K]] = U8(pr.tables.st.next(chosenState<list.at[K]>(pr, chosen), y))), ...);
}

// updateIcm for the ICMs of model LEVEL (K: 0..count - 1, at most eight),
// the probability step in lanes: t += (target - (t >> 8)) >> 2 with t >> 8
// below 2^24, in signed lanes, and the sum modulo 2^32 as in the scalar step.
template <int LEVEL, typename C, int... K>
VESK_INLINE void updateIcmsInLanes(Predictor& pr, const C& chosen, int y,
                                   std::integer_sequence<int, K...>) {
  constexpr TypeList list = typeList<LEVEL, ICM>();
  constexpr int N = sizeof...(K);
  static_assert(N <= 8, "one vector of eight");
  typedef unsigned U32x8 __attribute__((vector_size(32)));
  U32* const t[N] = {chosen.entry[list.at[K]]...};
  auto T = [&](int k) { return k < N ? *t[k] : 0u; };
  U32x8 vt = {T(0), T(1), T(2), T(3), T(4), T(5), T(6), T(7)};
  vt += U32x8(((I32x8{} + target(y)) - I32x8(vt >> 8)) >> 2);
  ((*t[K] = vt[K]), ...);
  ((*chosen.node[list.at[K]] = U8(pr.tables.st.next(chosenState<list.at[K]>(pr, chosen), y))), ...);
}

// updateMix2 for the MIX2s of model LEVEL (K: 0..count - 1, at most four),
// in lanes. The error (e - squash(pi)) * rate stays within 32767 * 255, and
// (pj - pk) * err within 4095 * 261111 + 4096 < 2^31, so 32-bit lanes give
// the scalar values; the limits are the scalar ones.
template <int LEVEL, int... K>
VESK_INLINE void updateMix2sInLanes(Predictor& pr, const Chosen<LEVEL>& chosen, int y,
                                    std::integer_sequence<int, K...>) {
  constexpr TypeList list = typeList<LEVEL, MIX2>();
  constexpr int N = sizeof...(K);
  static_assert(N <= 4, "one vector of four");
  U16* const w[N] = {chosen.weight[list.at[K]]...};
  const int* const p = pr.p;
  const I32x4 sq = {pr.tables.squash(p[list.at[K]])...};
  const I32x4 rate = {BuiltinRecord<LEVEL, list.at[K]>()[4]...};
  const I32x4 pj = {p[BuiltinRecord<LEVEL, list.at[K]>()[2]]...};
  const I32x4 pk = {p[BuiltinRecord<LEVEL, list.at[K]>()[3]]...};
  const I32x4 old = {int(*w[K])...};
  const I32x4 err = ((target(y) - sq) * rate) >> 5;
  I32x4 vw = old + (((pj - pk) * err + 4096) >> 13);
  const I32x4 lo = I32x4{}, hi = I32x4{} + 65535;
  vw = vw < lo ? lo : vw;
  vw = vw > hi ? hi : vw;
  ((*w[K] = U16(vw[K])), ...);
}

// updateSse for the SSEs of model LEVEL (K: 0..count - 1, at most four), the
// counter step in lanes: the product and sums modulo 2^32 as in
// trainCounter, the rate dt[count] read entry by entry.
template <int LEVEL, int... K>
VESK_INLINE void updateSsesInLanes(Predictor& pr, const Chosen<LEVEL>& chosen, int y,
                                   std::integer_sequence<int, K...>) {
  constexpr TypeList list = typeList<LEVEL, SSE>();
  constexpr int N = sizeof...(K);
  static_assert(N <= 4, "one vector of four");
  typedef unsigned U32x4 __attribute__((vector_size(16)));
  // The limit is 4 x the record's limit parameter (init).
  U32* const t[N] = {chosen.entry[list.at[K]]...};
  const U32 old[N] = {*t[K]...};
  const U32x4 vt = {old[K]...};
  const U32x4 rate = {U32(pr.dt[old[K] & 1023])...};
  const I32x4 limit = {4 * BuiltinRecord<LEVEL, list.at[K]>()[4]...};
  const U32x4 delta = U32x4((I32x4{} + target(y)) - I32x4(vt >> 17)) * rate;
  // A true comparison is all ones: subtracting it adds one.
  const U32x4 out = vt + (delta & 0xFFFFFC00u) - U32x4(I32x4(vt & 1023) < limit);
  ((*t[K] = out[K]), ...);
}
#endif

// Training of component I unless it is of a type that the lanes train.
// A mixer that shares its inputs with its neighbour trains from the lanes
// they were read into.
template <int LEVEL, int I, bool ISSE_IN_LANES, bool ICM_IN_LANES, bool MIX2_IN_LANES,
          bool SSE_IN_LANES, typename C>
VESK_INLINE void updateComponentAs(Predictor& pr, const Contexts& h, int c8, int hmap4, int y,
                                   [[maybe_unused]] const C& chosen) {
  using R = BuiltinRecord<LEVEL, I>;
  constexpr int T = R::TYPE;
#ifdef VESK_LANES
  if constexpr (C::KEPT && (feedsNextMixer<LEVEL, I>() || feedsNextMixer<LEVEL, I - 1>() ||
                            onlyMixer<LEVEL, I>())) {
    constexpr int m = R()[3];
    updateMixOf<m>(pr.comp[I], pr.tables, pr.p[I], chosen.inputs, R()[4], y);
    return;
  } else if constexpr (C::KEPT && T == ICM && !ICM_IN_LANES) {
    updateIcmAt(*chosen.node[I], *chosen.entry[I], pr.tables, y);
    return;
  } else if constexpr (C::KEPT && T == ISSE && !ISSE_IN_LANES) {
    constexpr int j = R()[2];
    // The last component's probability is the bit's, which the byte's
    // HeldChosen keeps: squashed again, it was read back from the table.
    int squashed;
    if constexpr (C::HELD && I == BuiltinLayout<LEVEL>::n - 1)
      squashed = chosen.squashed;
    else
      squashed = pr.tables.squash(chosenPrediction<I>(pr, chosen));
    const int err = target(y) - squashed;
    trainIssePair(chosen.entry[I], chosenPrediction<j>(pr, chosen), err);
    assert(*chosen.node[I] == chosenState<I>(pr, chosen));
    *chosen.node[I] = U8(pr.tables.st.next(chosenState<I>(pr, chosen), y));
    return;
  }
#endif
  if constexpr (C::HELD && T == MATCH) {
    // The loop codes whole bytes: the history takes each byte once.
    updateMatchOfByte(pr.comp[I], h(I), c8, y);
    return;
  }
  if constexpr (!(ISSE_IN_LANES && T == ISSE) && !(ICM_IN_LANES && T == ICM) &&
                !(MIX2_IN_LANES && T == MIX2) && !(SSE_IN_LANES && T == SSE))
    updateComponent<T>(pr, R(), I, h, hmap4, y);
}

// The component trained k-th of n: k itself, or counted from the last.
constexpr int trainedAt(bool lastFirst, int k, int n) { return lastFirst ? n - 1 - k : k; }

// WIDE: the code is built for 256-bit integer vectors (coder.cpp), where
// the lanes pay; with 128-bit ones they cost more than they save.
// LAST_FIRST: the components are trained from the last to the first (the
// training of one component neither reads nor writes another's tables, so
// the order is free). Then the last one's entries, read by the prediction
// just before, are not read again after the others' stores: in level 1
// compression that saved 11 instructions a byte, in decoding none.
template <int LEVEL, bool WIDE, bool LAST_FIRST = false, typename C, int... I>
VESK_INLINE void updateAll(Predictor& pr, const Contexts& h, int c8, int hmap4, int y,
                           [[maybe_unused]] const C& chosen, std::integer_sequence<int, I...>) {
#ifdef VESK_LANES
  constexpr bool inLanes = WIDE && isseList<LEVEL>().n >= 2;
  constexpr int ICMS = typeList<LEVEL, ICM>().n;
  constexpr bool icmsInLanes = WIDE && ICMS >= 4 && ICMS <= 8;
  constexpr int MIX2S = typeList<LEVEL, MIX2>().n, SSES = typeList<LEVEL, SSE>().n;
  constexpr bool mix2sInLanes = WIDE && MIX2S >= 2 && MIX2S <= 4;
  constexpr bool ssesInLanes = WIDE && SSES >= 2 && SSES <= 4;
#else
  constexpr bool inLanes = false, icmsInLanes = false, mix2sInLanes = false, ssesInLanes = false;
#endif
  constexpr int N = sizeof...(I);
  (updateComponentAs<LEVEL, trainedAt(LAST_FIRST, I, N), inLanes, icmsInLanes, mix2sInLanes,
                     ssesInLanes>(pr, h, c8, hmap4, y, chosen),
   ...);
#ifdef VESK_LANES
  if constexpr (inLanes)
    updateIssesInLanes<LEVEL>(pr, chosen, y,
                              std::make_integer_sequence<int, isseList<LEVEL>().n>());
  if constexpr (icmsInLanes)
    updateIcmsInLanes<LEVEL>(pr, chosen, y, std::make_integer_sequence<int, ICMS>());
  if constexpr (mix2sInLanes)
    updateMix2sInLanes<LEVEL>(pr, chosen, y, std::make_integer_sequence<int, MIX2S>());
  if constexpr (ssesInLanes)
    updateSsesInLanes<LEVEL>(pr, chosen, y, std::make_integer_sequence<int, SSES>());
#endif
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
    // 16..31: the whole first nibble (a sum, which folds into the address
    // computed for c8 once, where an or of k would not).
    const int first = (c8 << shift) + k;
    (prefetchLargeBuckets<BuiltinRecord<LEVEL, I>::TYPE>(pr, BuiltinRecord<LEVEL, I>(), I, h(I),
                                                         first),
     ...);
  }
}

// One bit's prediction and training with the partial byte given: the
// components only; the caller moves c8 and hmap4 on and runs the context
// program after the eighth bit.
// With WIDE the prediction keeps the entries it chose in chosen (Chosen) for
// the training in lanes; otherwise chosen is a NotChosen.
#ifdef VESK_LANES
template <int LEVEL, bool WIDE>
using ChosenFor = typename std::conditional<WIDE, Chosen<LEVEL>, NotChosen>::type;
// The same kept for a byte by the fused loops.
template <int LEVEL, bool WIDE>
using HeldFor = typename std::conditional<WIDE, HeldChosen<LEVEL>, NotChosen>::type;
#else
template <int LEVEL, bool WIDE>
using ChosenFor = NotChosen;
template <int LEVEL, bool WIDE>
using HeldFor = NotChosen;
#endif

template <int LEVEL, bool LOOKUP, typename C, bool HISTORY = true, bool LINES = true,
          bool SECOND = false>
VESK_INLINE int predictBit(Predictor& pr, const Contexts& h, int c8, int hmap4, C& chosen,
                           bool lines = LINES) {
  return predictAll<LEVEL, LOOKUP, HISTORY, LINES, SECOND>(
      pr, h, c8, hmap4, chosen, std::make_integer_sequence<int, BuiltinLayout<LEVEL>::n>(), lines);
}

template <int LEVEL, bool WIDE, bool LAST_FIRST = false, typename C>
VESK_INLINE void updateBit(Predictor& pr, const Contexts& h, int c8, int hmap4, int y,
                           const C& chosen) {
  updateAll<LEVEL, WIDE, LAST_FIRST>(pr, h, c8, hmap4, y, chosen,
                                     std::make_integer_sequence<int, BuiltinLayout<LEVEL>::n>());
}

// Whether machine z takes the compiled program of built-in model LEVEL and
// its memories have the built-in sizes: then runCompiledAs can stand for
// run(). Neither changes while a block is coded.
template <int LEVEL>
VESK_INLINE bool runsCompiledAs(const VESKL& z) {
  constexpr int WORDS = 1 << BuiltinLayout<LEVEL>::byte(2);
  constexpr int BYTES = 1 << BuiltinLayout<LEVEL>::byte(3);
  return z.compiled && z.h.size() == WORDS && z.m.size() == BYTES;
}

// What z.run(c) does after byte c but the credit of the run, inline, the
// program's memory sizes as constants, so that its masks fold into the
// addresses, and neither the dispatch on the level nor the copies of the
// state through memory are left. Precondition: runsCompiledAs<LEVEL>(z);
// the caller credits the run (VESKL::creditRuns), once for a span of bytes.
template <int LEVEL>
VESK_INLINE void runCompiledAs(VESKL& z, int c) {
  constexpr int WORDS = 1 << BuiltinLayout<LEVEL>::byte(2);
  constexpr int BYTES = 1 << BuiltinLayout<LEVEL>::byte(3);
  assert(runsCompiledAs<LEVEL>(z));
  MachineState s{
      U32(c),         z.b,        z.c, z.d, z.f, z.m.begin(), U32(BYTES - 1), z.h.begin(),
      U32(WORDS - 1), z.r.begin()};
  runFrom<LEVEL, 0>(s);
  copyWorkingRegisters(z, s);
}

// What z.run(c) does after byte c of a block of built-in model LEVEL:
// runCompiledAs and its credit where the machine allows, otherwise run().
template <int LEVEL>
VESK_INLINE void runProgramAs(VESKL& z, int c) {
  if (VESK_LIKELY(runsCompiledAs<LEVEL>(z))) {
    runCompiledAs<LEVEL>(z, c);
    z.creditRuns(1);
    return;
  }
  z.run(U32(c));
}

// predict() and update(y) for a block of built-in model LEVEL.
template <int LEVEL>
VESK_INLINE int predictAs(Predictor& pr) {
  const Contexts h(pr.z.h);
  NotChosen none;
  if (nibbleStart(pr.c8)) return predictBit<LEVEL, true>(pr, h, pr.c8, pr.hmap4, none);
  return predictBit<LEVEL, false>(pr, h, pr.c8, pr.hmap4, none);
}

template <int LEVEL>
VESK_INLINE void updateAs(Predictor& pr, int y) {
  updateBit<LEVEL, false>(pr, Contexts(pr.z.h), pr.c8, pr.hmap4, y, NotChosen());
  pr.advance(y);
}

// Whether a caller's coding functor knows the byte it codes (compression):
// then code.partialAfter(bit) is the partial byte after bit number bit.
template <typename CodeBit, typename = void>
struct KnowsByte : std::false_type {};
template <typename CodeBit>
struct KnowsByte<CodeBit, std::void_t<decltype(std::declval<const CodeBit&>().partialAfter(0))>>
    : std::true_type {};

// The partial byte c8 after bit y, number bit. Where the byte is known the
// partial byte is a shift of it, which needs no register to carry it from
// bit to bit.
template <typename CodeBit>
VESK_INLINE int partialAfter(const CodeBit& code, int bit, int c8, int y) {
  if constexpr (KnowsByte<CodeBit>::value)
    return code.partialAfter(bit);
  else
    return c8 * 2 + y;
}

// Bit number bit (7 first) of codeByteAs. Where the bit position is a
// constant, the nibble's first bits, the switch to the second nibble and the
// caller's guesses cost no branch; in decoding, a branch on the partial byte
// would wait for the bit the whole prediction chain computes, so none tests
// it. chosen notes what the prediction chose for the training.
template <int LEVEL, bool WIDE, typename CodeBit, typename Guess, typename C>
VESK_INLINE void codeBitWith(Predictor& pr, const Contexts& h, int bit, int& c8, int& hmap4,
                             CodeBit& code, Guess& guess, C& chosen) {
  guess(bit, c8);
  constexpr bool HISTORY = !AsksForMatchHistory<Guess>::value;
  constexpr bool LINES = !AskedForLines<Guess>::value;
  constexpr bool SECOND = AsksForSecondNibble<Guess>::value;
  const bool lines = LINES && !(bit == 7 && askedForFirstNibble(guess));
  const int p =
      (bit & 3) == 3
          ? predictBit<LEVEL, true, C, HISTORY, LINES, SECOND>(pr, h, c8, hmap4, chosen, lines)
          : predictBit<LEVEL, false, C, HISTORY, LINES, SECOND>(pr, h, c8, hmap4, chosen);
  if constexpr (C::HELD) chosen.squashed = p;
  const int y = code(bit, U32(p) * 2 + 1);
  updateBit<LEVEL, WIDE, C::HELD && KnowsByte<CodeBit>::value>(pr, h, c8, hmap4, y, chosen);
  c8 = partialAfter(code, bit, c8, y);
  hmap4 = stepHmap4(hmap4, y, bit == 4);
}

// The same with the byte's HeldChosen, where the loop keeps one (HeldFor),
// or else with a Chosen of the bit's own (ChosenFor).
template <int LEVEL, bool WIDE, typename CodeBit, typename Guess, typename H>
VESK_INLINE void codeBitAs(Predictor& pr, const Contexts& h, int bit, int& c8, int& hmap4,
                           CodeBit& code, Guess& guess, H& held) {
  if constexpr (H::HELD) {
    codeBitWith<LEVEL, WIDE>(pr, h, bit, c8, hmap4, code, guess, held);
  } else {
    ChosenFor<LEVEL, WIDE> chosen;
    codeBitWith<LEVEL, WIDE>(pr, h, bit, c8, hmap4, code, guess, chosen);
  }
}

// hmap4 before bit number bit (7 first) of a byte, from the partial byte c8:
// the first nibble's node is c8 itself; in the second, with n of its bits
// known, the first nibble behind a leading 1 in bits 4..8 and the node 1
// followed by those n bits.
VESK_INLINE int hmap4Before(int bit, int c8) {
  if (bit >= 4) return c8;
  const int n = 3 - bit;
  return (c8 >> n) << 4 | 1 << n | (c8 & ((1 << n) - 1));
}

// With the bit positions constants, hmap4 is found from c8 at each bit, a
// mask and an or where the components read only its node (and those fold
// into the address of the node), rather than carried from bit to bit in a
// register of its own.
template <int LEVEL, bool WIDE, typename CodeBit, typename Guess, typename C, int... K>
VESK_INLINE void codeBitsAs(Predictor& pr, const Contexts& h, int& c8, int& hmap4, CodeBit& code,
                            Guess& guess, C& chosen, std::integer_sequence<int, K...>) {
  ((hmap4 = hmap4Before(7 - K, c8),
    codeBitAs<LEVEL, WIDE>(pr, h, 7 - K, c8, hmap4, code, guess, chosen)),
   ...);
}

// codeByteAs without the context program: the bits of one byte under the
// contexts h (those the machine holds, or an exact copy of them), for a
// caller that leaves the machine to be brought up to date otherwise.
template <int LEVEL, bool UNROLLED, bool WIDE, typename CodeBit, typename Guess>
VESK_INLINE int codeByteWith(Predictor& pr, const Contexts& h, CodeBit& code, Guess& guess) {
  assert(pr.c8 == 1 && pr.hmap4 == 1);
  int c8 = 1, hmap4 = 1;
  // Held for the byte, written out or not: every bit after a nibble's first
  // finds there the bucket row that bit set, and the states and predictions
  // it trains on, in place of the records' fields, which any store to a
  // table may have changed as far as the compiler knows.
  HeldFor<LEVEL, WIDE> chosen;
  if constexpr (UNROLLED) {
    codeBitsAs<LEVEL, WIDE>(pr, h, c8, hmap4, code, guess, chosen,
                            std::make_integer_sequence<int, 8>());
  } else {
    // The first bit apart, where the partial byte and the node are the
    // constant 1: its bucket addresses, mixer rows and guesses fold. The
    // second nibble's first bit apart as well, so that each loop holds the
    // bits of one nibble that look up nothing, and its tests of the bit
    // position leave out what cannot happen in that nibble.
    codeBitAs<LEVEL, WIDE>(pr, h, 7, c8, hmap4, code, guess, chosen);
    for (int bit = 6; bit >= 4; --bit)
      codeBitAs<LEVEL, WIDE>(pr, h, bit, c8, hmap4, code, guess, chosen);
    codeBitAs<LEVEL, WIDE>(pr, h, 3, c8, hmap4, code, guess, chosen);
    for (int bit = 2; bit >= 0; --bit)
      codeBitAs<LEVEL, WIDE>(pr, h, bit, c8, hmap4, code, guess, chosen);
  }
  leaveHeldStates<LEVEL>(pr, chosen, std::make_integer_sequence<int, BuiltinLayout<LEVEL>::n>());
  return c8 - 256;
}

// The eight bits of one byte, fused with the coder: the partial byte lives in
// registers and the context program runs once at the end. UNROLLED makes
// eight copies of a bit's code with the bit position a constant in each,
// which suits a model of few components: level 1 decoding, where the code
// is small and waits for the coded bit, and level 1 compression, which
// saves the bit loop's tests (coder.cpp); at levels 2 and 3 the eight
// copies outgrow the instruction cache.
// code(bit, p) codes bit number bit (7 first) under the coder's 16-bit
// probability p and returns its value. Before each bit, guess(bit, c8) is
// told the partial byte so far, for a caller that does not know the byte and
// wants to ask for lines that the values it can still take will need.
// Returns the byte. Precondition: the Predictor is at a byte boundary
// (c8 == hmap4 == 1), where it is left again.
template <int LEVEL, bool UNROLLED, bool WIDE, typename CodeBit, typename Guess>
VESK_INLINE int codeByteAs(Predictor& pr, CodeBit code, Guess guess) {
  const int c = codeByteWith<LEVEL, UNROLLED, WIDE>(pr, Contexts(pr.z.h), code, guess);
  runProgramAs<LEVEL>(pr.z, c);
  return c;
}

}  // namespace libvesk

#endif  // LIBVESK_BUILTIN_PATHS_H
