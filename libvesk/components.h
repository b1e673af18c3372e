// The prediction and training step of every component type, each written once.
//
// Every function works on one Component record and takes the component's
// parameters as plain arguments: the generic Predictor passes the bytes of the
// description's record, code for a fixed component list passes constants, and
// after inlining both compile from the same arithmetic. Nothing here allocates,
// dispatches virtually or reads outside an array: hashed indices use masked
// access, and the others are bounded by checks that init made on the
// description.
//
// Arguments named hi are the component's context z.h(i); pj, pk and pi are the
// stretched predictions p[j], p[k] and the component's own p[i]; in points at
// p[j], the first of a mixer's m inputs. Every predict function returns the new
// p[i] in -2048..2047 and leaves in the record what the matching update needs.
// The functions read the shared tables and write only the record they are
// given, so components of different Predictors never interact.
#ifndef LIBVESK_COMPONENTS_H
#define LIBVESK_COMPONENTS_H

#include <cassert>
#include <cstring>

#include "libvesk/compiler.h"
#include "libvesk/lanes.h"
#include "libvesk/predictor.h"

namespace libvesk {

// Index helpers (bucketGroup, mixerRow, sseRow), used by the prefetching as
// well, so that it asks for the very lines the components will touch.

// Byte index in ht of the first candidate bucket for context cxt; with the
// other two it lies in one aligned group of four buckets, one cache line.
VESK_INLINE int bucketGroup(int bucketbits, U32 cxt) {
  return int(cxt * 16 & ((U32(16) << bucketbits) - 16));
}

// Row of a MIX or MIX2 table (2^sizebits rows) selected by context hi and
// the partial byte c8 under mask. A MIX row holds m weights.
VESK_INLINE U32 mixerRow(int sizebits, U32 hi, int c8, int mask) {
  return (hi + U32(c8 & mask)) & ((1u << sizebits) - 1);
}

// First of the 32 entries of the SSE row of context hi and partial byte c8
// (unmasked: the table's access masks it).
VESK_INLINE U32 sseRow(U32 hi, int c8) { return (hi + U32(c8)) * 32; }

// Byte index of the 16-byte bucket of ht that belongs to context cxt, claiming
// one of its three candidates if none does. ht holds 16 << bucketbits bytes,
// so the index is masked by bucketbits alone (a constant for a fixed model).
//
// The three candidates for a context form one aligned group of four buckets,
// one cache line of ht. A bucket's byte 0 is its check byte, taken from the
// context bits just above those that select the bucket; bytes 1..15 are the
// states of the nibble's 15 nodes. When no candidate carries the check byte,
// the one whose first node has the lowest state is replaced (states grow with
// the length of the history, so that bucket has been used least); ties go to
// h0 first, then to h2 before h1.
VESK_INLINE int find(Array<U8>& ht, int bucketbits, U32 cxt) {
  assert(ht.size() == 16 << bucketbits);
  U8* const t = ht.begin();
  const int chk = int(cxt >> bucketbits) & 255;
  const int h0 = bucketGroup(bucketbits, cxt);
  const int h1 = h0 ^ 16, h2 = h0 ^ 32;
  if (t[h0] == chk) return h0;
  if (t[h1] == chk) return h1;
  if (t[h2] == chk) return h2;
  const int d0 = t[h0 + 1], d1 = t[h1 + 1], d2 = t[h2 + 1];
  const int h = d0 <= d1 && d0 <= d2 ? h0 : d1 < d2 ? h1 : h2;
  // The bucket cleared as a whole, then given its check byte.
  std::memset(t + h, 0, 16);
  t[h] = U8(chk);
  return h;
}

// Asks for the cache line of the candidates that find() will look at.
VESK_INLINE void prefetchBucket(const Array<U8>& ht, int bucketbits, U32 cxt) {
  VESK_PREFETCH(ht.begin() + bucketGroup(bucketbits, cxt));
}

// Limits v to the stretched domain -2048..2047.
// Values rarely lie outside, so the test is a branch that is predicted
// and leaves v's own chain of arithmetic alone, not two conditional moves
// on it.
VESK_INLINE int clamp12(int v) {
  if (VESK_LIKELY(U32(v) + 2048 < 4096)) return v;
  return v < 0 ? -2048 : 2047;
}

// The target of training: 32767 for a 1, 0 for a 0.
VESK_INLINE int target(int y) { return 32767 * y; }

// True at the first bit of each nibble, where ICM and ISSE switch buckets.
VESK_INLINE bool nibbleStart(int c8) { return c8 == 1 || (c8 & 0xF0) == 16; }

// The partial byte after bit y: c8 gains the bit; hmap4, the node within the
// current nibble's tree in its low 4 bits (1, 1b, 1bb, 1bbb), starts afresh
// at the second nibble with the first nibble behind a leading 1 in bits 4..8.
// A complete byte (c8 >= 256) is the caller's business. firstNibbleDone:
// bit y was the fourth of the byte (c8 is now 16..31), which code that knows
// the bit position passes as a constant.
VESK_INLINE int stepHmap4(int hmap4, int y, bool firstNibbleDone) {
  if (firstNibbleDone) return (hmap4 & 15) << 5 | y << 4 | 1;
  return (hmap4 & 0x1F0) | (((hmap4 & 15) * 2 + y) & 15);
}
VESK_INLINE int nextHmap4(int hmap4, int c8, int y) {
  return stepHmap4(hmap4, y, c8 >= 16 && c8 < 32);
}

// An adaptive probability counter of CM and SSE: the probability of a 1 in
// bits 31..10, the number of updates in bits 9..0. It moves toward the target
// by about 1/(count + 1.5) of the distance and counts up to limit. All of it is
// modulo 2^32: the product can exceed the signed range.
VESK_INLINE void trainCounter(U32& t, int y, int limit, const int* dt) {
  const int count = int(t & 1023);
  const U32 delta = U32(target(y) - int(t >> 17)) * U32(dt[count]);
  t += (delta & 0xFFFFFC00u) + U32(count < limit);
}

// CM: a direct table of counters, one per context and bit position.
VESK_INLINE int predictCm(Component& cr, const Tables& tb, U32 hi, int hmap4) {
  cr.cxt = int(hi ^ U32(hmap4));
  return tb.stretch(int(cr.cm(U32(cr.cxt)) >> 17));
}

// CM and SSE share one training rule on the entry that predict chose.
VESK_INLINE void updateCm(Component& cr, const int* dt, int y) {
  trainCounter(cr.cm(U32(cr.cxt)), y, cr.limit, dt);
}

// The prediction of an ICM from the probability entry t of its node's state
// (one entry per state, so no mask).
VESK_INLINE int icmPrediction(const U32& t, const Tables& tb) { return tb.stretch(int(t >> 8)); }

// ICM: a bit-history state per context and node, mapped to an adaptive
// probability per state. bucketbits is sizebits + 2.
// lookup is true at the first bit of a nibble (nibbleStart(c8)), where the
// component switches buckets; code for a fixed bit position passes a constant.
VESK_INLINE int predictIcm(Component& cr, const Tables& tb, int bucketbits, U32 hi, int c8,
                           int hmap4, bool lookup) {
  if (lookup) cr.c = find(cr.ht, bucketbits, hi + 16 * U32(c8));
  cr.cxt = cr.ht[cr.c + (hmap4 & 15)];
  return icmPrediction(cr.cm[cr.cxt], tb);
}

// The training of an ICM on the node and the probability entry t of its
// state that predict chose.
VESK_INLINE void updateIcmAt(U8& node, U32& t, const Tables& tb, int y) {
  node = U8(tb.st.next(node, y));
  t += U32((target(y) - int(t >> 8)) >> 2);
}

VESK_INLINE void updateIcm(Component& cr, const Tables& tb, int hmap4, int y) {
  U8& node = cr.ht[cr.c + (hmap4 & 15)];
  assert(node == cr.cxt);
  updateIcmAt(node, cr.cm[cr.cxt], tb, y);
}

// MATCH: predicts the bit that followed the last occurrence of the context,
// with a confidence that grows with the length of the match.
VESK_INLINE int predictMatch(Component& cr, const Tables& tb) {
  if (cr.a == 0) return 0;
  assert(cr.a > 0 && cr.a <= 255);
  const U32 pos = U32(cr.limit >> 3);
  cr.c = (cr.ht(pos - U32(cr.b)) >> (7 - (cr.limit & 7))) & 1;
  return tb.stretch((cr.cxt * (1 - 2 * cr.c)) & 32767);
}

// The end of a byte: a new match is looked for (or the current one grows),
// and the pointer for context hi moves to the new position.
VESK_INLINE void endMatchByte(Component& cr, U32 hi) {
  const U32 pos = U32(cr.limit >> 3);
  if (cr.a == 0) {
    cr.b = int(pos - cr.cm(hi));
    // A distance of a whole buffer would compare every byte with itself.
    if ((cr.b & (cr.ht.size() - 1)) != 0) {
      const U32 b = U32(cr.b);
      while (cr.a < 255 && cr.ht(pos - U32(cr.a) - 1) == cr.ht(pos - U32(cr.a) - b - 1)) ++cr.a;
    }
  } else if (cr.a < 255) {
    ++cr.a;
  }
  cr.cm(hi) = pos;
  if (cr.a > 0) cr.cxt = 2048 / cr.a;
}

// hi is the context the pointer table is indexed with: the one computed after
// the previous byte, since the context program for the byte this bit may
// complete has not run yet.
//
// The bit counter limit is a signed 32-bit count that wraps, and byte
// positions are limit >> 3 with an arithmetic shift; every index is masked,
// so only the low bits of positions and distances ever matter.
VESK_INLINE void updateMatch(Component& cr, U32 hi, int y) {
  if (cr.a != 0 && cr.c != y) cr.a = 0;
  U8& last = cr.ht(U32(cr.limit >> 3));
  last = U8(last * 2 + y);
  cr.limit = int(U32(cr.limit) + 1);
  if ((cr.limit & 7) != 0) return;
  endMatchByte(cr, hi);
}

// updateMatch for code that knows the partial byte c8 (before bit y): the
// newest history entry, which updateMatch builds bit by bit, is stored once,
// whole, at the end of the byte. Until then nothing reads it: a match's
// distance is never a multiple of the buffer's size.
VESK_INLINE void updateMatchOfByte(Component& cr, U32 hi, int c8, int y) {
  if (cr.a != 0 && cr.c != y) cr.a = 0;
  const U32 at = U32(cr.limit >> 3);
  cr.limit = int(U32(cr.limit) + 1);
  if ((cr.limit & 7) != 0) return;
  cr.ht(at) = U8(c8 * 2 + y);
  endMatchByte(cr, hi);
}

// AVG: a fixed weighting of two predictions, weight/256 on the first.
VESK_INLINE int predictAvg(int pj, int pk, int weight) {
  return (pj * weight + pk * (256 - weight)) >> 8;
}

// MIX2: an adaptive weighting of two predictions, the weight (0..65535, scaled
// by 65536, on pj) selected by context. The table has 2^sizebits weights.
VESK_INLINE int predictMix2(Component& cr, int sizebits, U32 hi, int c8, int mask, int pj, int pk) {
  cr.cxt = int(mixerRow(sizebits, hi, c8, mask));
  const int w = cr.a16[cr.cxt];
  // w * pj + (65536 - w) * pk, with one product (neither form overflows).
  return (w * (pj - pk) + pk * 65536) >> 16;
}

VESK_INLINE void updateMix2(Component& cr, const Tables& tb, int pi, int pj, int pk, int rate,
                            int y) {
  const int err = ((target(y) - tb.squash(pi)) * rate) >> 5;
  int w = cr.a16[cr.cxt] + (((pj - pk) * err + 4096) >> 13);
  if (w < 0) w = 0;
  if (w > 65535) w = 65535;
  cr.a16[cr.cxt] = U16(w);
}

// MIX: a context-selected row of m weights (signed 16.16) over the m
// predictions in[0..m-1]. The table has 2^sizebits rows, cr.stride weights
// apart. M, when not 0, is m fixed at compile time, for code specialised to a
// model, whose rows are padded (mixerRowStride).
//
// mixerRowStart: the index in cr.cm of the first weight of the row that
// context hi and partial byte c8 select.
template <int M = 0>
VESK_INLINE U32 mixerRowStart(const Component& cr, int sizebits, U32 hi, int c8, int mask) {
  assert(M == 0 || cr.stride == mixerRowStride(M, true));
  const U32 stride = M > 0 ? U32(mixerRowStride(M, true)) : U32(cr.stride);
  return mixerRow(sizebits, hi, c8, mask) * stride;
}

template <int M = 0>
VESK_INLINE int predictMix(Component& cr, int sizebits, U32 hi, int c8, int mask, const int* in,
                           int m) {
  assert(M == 0 || M == m);
  cr.cxt = int(mixerRowStart<M>(cr, sizebits, hi, c8, mask));
  const U32* w = &cr.cm[cr.cxt];
  int s;
  if constexpr (M > 0)
    s = mixDot<M>(w, in);
  else
    s = mixDot(w, in, m);
  return clamp12(s >> 8);
}

#ifdef VESK_LANES
// predictMix for M inputs (1..16) that the caller holds in lanes (mixDotOf),
// the input of lane LAST given apart as last and lane LAST of in zero: the
// products of the other lanes and their sum do not wait for it, and it joins
// the sum with one product. The sum is the same, in any order (it never
// overflows).
template <int M, int LAST>
VESK_INLINE int predictMixOfSplit(Component& cr, int sizebits, U32 hi, int c8, int mask,
                                  const I32x8* in, int last) {
  static_assert(LAST >= 0 && LAST < M, "a lane of the mixer");
  cr.cxt = int(mixerRowStart<M>(cr, sizebits, hi, c8, mask));
  const U32* const w = &cr.cm[cr.cxt];
  return clamp12((mixDotOf<M>(w, in) + (int(w[LAST]) >> 8) * last) >> 8);
}

// updateMix for such inputs.
template <int M>
VESK_INLINE void updateMixOf(Component& cr, const Tables& tb, int pi, const I32x8* in, int rate,
                             int y) {
  const int err = ((target(y) - tb.squash(pi)) * rate) >> 4;
  assert(cr.cxt + cr.stride <= cr.cm.size());
  mixTrainOf<M>(&cr.cm[cr.cxt], in, err);
}
#endif

template <int M = 0>
VESK_INLINE void updateMix(Component& cr, const Tables& tb, int pi, const int* in, int m, int rate,
                           int y) {
  assert(M == 0 || M == m);
  const int err = ((target(y) - tb.squash(pi)) * rate) >> 4;
  assert(cr.cxt + m <= cr.cm.size());
  U32* w = &cr.cm[cr.cxt];
  if constexpr (M > 0)
    mixTrain<M>(w, in, err);
  else
    mixTrain(w, in, m, err);
}

// The prediction of an ISSE from the weight pair w of its node's state.
VESK_INLINE int issePrediction(const U32* w, int pj) {
  return clamp12((int(w[0]) * pj + int(w[1]) * 64) >> 16);
}

// ISSE: refines the prediction pj by a pair of weights selected by the
// bit-history state of the context: p = (w0 * pj + w1 * 64) >> 16.
// bucketbits is sizebits + 2; lookup as for predictIcm.
VESK_INLINE int predictIsse(Component& cr, int bucketbits, U32 hi, int c8, int hmap4, int pj,
                            bool lookup) {
  if (lookup) cr.c = find(cr.ht, bucketbits, hi + 16 * U32(c8));
  cr.cxt = cr.ht[cr.c + (hmap4 & 15)];
  return issePrediction(&cr.cm[2 * cr.cxt], pj);
}

// The training of an ISSE on the weight pair w and the node that predict
// chose for the state cxt.
VESK_INLINE void updateIsseAt(U32* w, U8& node, int cxt, const Tables& tb, int pi, int pj, int y) {
  const int err = target(y) - tb.squash(pi);
  w[0] = U32(trainedWeight(int(w[0]), pj, err));
  w[1] = U32(clamp19(int(w[1]) + ((err + 16) >> 5)));
  assert(node == cxt);
  node = U8(tb.st.next(cxt, y));
}

VESK_INLINE void updateIsse(Component& cr, const Tables& tb, int pi, int pj, int hmap4, int y) {
  updateIsseAt(&cr.cm[2 * cr.cxt], cr.ht[cr.c + (hmap4 & 15)], cr.cxt, tb, pi, pj, y);
}

// SSE: a row of 32 counters per context spanning the stretched range
// -992..992 in steps of 64; the prediction interpolates between the two
// entries around pj, and the nearer of them is trained (by updateCm).
VESK_INLINE int predictSse(Component& cr, const Tables& tb, U32 hi, int c8, int pj) {
  U32 cxt = sseRow(hi, c8);
  int q = pj + 992;
  if (q < 0) q = 0;
  if (q > 1983) q = 1983;
  const int f = q & 63;
  cxt += U32(q >> 6);
  // Entries cxt and cxt + 1 lie in one row of 32 (q >> 6 is at most 30), and
  // the table holds whole rows, so both are found from one masked index.
  assert((cxt & 31) < 31 && cr.cm.size() % 32 == 0);
  const U32* const pair = &cr.cm(cxt);
  const U32 lo = pair[0] >> 10, up = pair[1] >> 10;
  // lo * (64 - f) + up * f, with one product: modulo 2^32 the two are equal,
  // and the value lies below 2^28.
  const int pr = tb.stretch(int((lo * 64 + (up - lo) * U32(f)) >> 13));
  cr.cxt = int(cxt + U32(f >> 5));
  return pr;
}

VESK_INLINE void updateSse(Component& cr, const int* dt, int y) { updateCm(cr, dt, y); }

}  // namespace libvesk

#endif  // LIBVESK_COMPONENTS_H
