// The mixers' inner loops over several 32-bit lanes at once.
//
// A MIX weighs m predictions with m weights (the dot product) and after every
// bit moves each weight by its input times the error, within the weight's
// range. Both loops are plain integer arithmetic on independent lanes, so
// doing eight or four lanes at a time with the compiler's vector types gives
// exactly the scalar results: the same products, the same arithmetic shifts,
// the same clamps, and a sum whose order does not matter because it never
// overflows (|weight >> 8| <= 2048, |input| <= 2047, m <= 255). The compiler
// lowers the vector types to the widest instructions the function is built
// for; without vector types the scalar loops remain.
#ifndef LIBVESK_LANES_H
#define LIBVESK_LANES_H

#include <cstring>
#include <utility>

#include "libvesk/compiler.h"
#include "libvesk/libvesk.h"

namespace libvesk {

// Limits a mixer or ISSE weight to -524288..524287.
// Weights rarely reach the limits, so the test is a predicted branch.
VESK_INLINE int clamp19(int v) {
  if (VESK_LIKELY(U32(v) + 524288 < 1048576)) return v;
  return v < 0 ? -524288 : 524287;
}

// The weights from one MIX row to the next. The generic code keeps a row's m
// weights together; the code specialised to a model pads every row to whole
// vectors of eight weights, so that on a table aligned to 64 bytes each
// vector of a row lies within one cache line and is read and written with
// one load and one store (a row of seven at a stride of seven crosses a line
// in three cases of eight, and takes two overlapping loads and stores). The
// padding lanes are read and written with the row, but the mixer's inputs
// there are zero whenever it predicts, so whatever they hold adds nothing to
// its sum: the predictions, and the archive, do not depend on the layout.
constexpr int mixerRowStride(int m, bool padded) { return padded ? (m + 7) / 8 * 8 : m; }

// The new value of weight w after a step with input x and error err.
VESK_INLINE int trainedWeight(int w, int x, int err) {
  return clamp19(w + ((x * err + 4096) >> 13));
}

// Vector types and __builtin_shufflevector (GCC 12, any clang); other
// compilers keep the scalar loops.
#if defined(__has_builtin)
#if __has_builtin(__builtin_shufflevector)
#define VESK_LANES 1
#endif
#endif

#ifdef VESK_LANES

typedef int I32x4 __attribute__((vector_size(16)));
typedef int I32x8 __attribute__((vector_size(32)));

// The vector type of N lanes. Vectors never cross a function boundary here
// (everything is inlined into its caller), so the calling convention for
// vector arguments, which depends on the instruction set, does not matter.
template <int N>
struct Lanes;
template <>
struct Lanes<4> {
  typedef I32x4 Vector;
};
template <>
struct Lanes<8> {
  typedef I32x8 Vector;
};

// The sum over the first C of N lanes of (w >> 8) * x; the lanes beyond C
// hold zeros and add nothing.
template <int N, int C = N>
VESK_INLINE int lanesDot(const U32* w, const int* in) {
  typedef typename Lanes<N>::Vector V;
  V vw{}, vx{};
  std::memcpy(&vw, w, 4 * C);
  std::memcpy(&vx, in, 4 * C);
  const V prod = (vw >> 8) * vx;
  int s = 0;
  for (int i = 0; i < N; ++i) s += prod[i];
  return s;
}

// trainedWeight() in every lane: the weights w trained with the inputs x.
template <typename V>
VESK_INLINE void trainLanes(V& w, const V& x, int err) {
  const V lo = V{} - 524288, hi = V{} + 524287;
  w += (x * err + 4096) >> 13;
  w = w < lo ? lo : w;
  w = w > hi ? hi : w;
}

// The first C of N weights trained as trainedWeight() does; only those C are
// written back.
template <int N, int C = N>
VESK_INLINE void lanesTrain(U32* w, const int* in, int err) {
  typedef typename Lanes<N>::Vector V;
  V vw{}, vx{};
  std::memcpy(&vw, w, 4 * C);
  std::memcpy(&vx, in, 4 * C);
  trainLanes(vw, vx, err);
  std::memcpy(w, &vw, 4 * C);
}
#endif

// The sum over t < m of (int(w[t]) >> 8) * in[t].
VESK_INLINE int mixDot(const U32* w, const int* in, int m) {
  int t = 0, s = 0;
#ifdef VESK_LANES
  for (; t + 8 <= m; t += 8) s += lanesDot<8>(w + t, in + t);
  if (t + 4 <= m) {
    s += lanesDot<4>(w + t, in + t);
    t += 4;
  }
#endif
  for (; t < m; ++t) s += (int(w[t]) >> 8) * in[t];
  return s;
}

// Trains the m weights w[t] with the inputs in[t] and the error err.
VESK_INLINE void mixTrain(U32* w, const int* in, int m, int err) {
  int t = 0;
#ifdef VESK_LANES
  for (; t + 8 <= m; t += 8) lanesTrain<8>(w + t, in + t, err);
  if (t + 4 <= m) {
    lanesTrain<4>(w + t, in + t, err);
    t += 4;
  }
#endif
  for (; t < m; ++t) w[t] = U32(trainedWeight(int(w[t]), in[t], err));
}

#ifdef VESK_LANES
// Eight weights of a padded row (mixerRowStride) from w into v, and back: one
// vector load or store, within one cache line.
VESK_INLINE void loadWeights(I32x8& v, const U32* w) { std::memcpy(&v, w, 32); }
VESK_INLINE void storeWeights(U32* w, const I32x8& v) { std::memcpy(w, &v, 32); }

// Lanes 0..C-1 of an eight-lane vector read from src[0..C-1], the others
// zero, for 4 < C < 8: two four-lane loads, the second ending at src[C-1],
// joined in registers. Filling a zeroed vector through memory instead would
// make the processor wait for the partial stores before it can load the
// whole vector again. Nothing beyond src[C-1] is read.
template <int C>
VESK_INLINE void loadPartial(I32x8& v, const void* src) {
  static_assert(C > 4 && C < 8, "a partly filled upper half");
  I32x4 lo, hi;
  std::memcpy(&lo, src, 16);
  std::memcpy(&hi, static_cast<const char*>(src) + 4 * (C - 4), 16);
  // hi holds src[C-4..C-1]; move src[4..C-1] down to its first lanes.
  const I32x4 upper = __builtin_shufflevector(hi, I32x4{}, 8 - C, 9 - C, 10 - C, 11 - C);
  v = __builtin_shufflevector(lo, upper, 0, 1, 2, 3, 4, 5, 6, 7);
}

// The sum of the eight lanes of v, halving the vector twice before the last
// two lanes are added.
VESK_INLINE int sumLanes(const I32x8& v) {
  typedef int I32x2 __attribute__((vector_size(8)));
  I32x4 lo, hi;
  std::memcpy(&lo, &v, 16);
  std::memcpy(&hi, reinterpret_cast<const char*>(&v) + 16, 16);
  const I32x4 four = lo + hi;
  I32x2 a, b;
  std::memcpy(&a, &four, 8);
  std::memcpy(&b, reinterpret_cast<const char*>(&four) + 8, 8);
  const I32x2 two = a + b;
  return two[0] + two[1];
}

// Lanes 0..C-1 of v from in[0..C-1], the others zero, each lane read on its
// own. A mixer's inputs are the predictions its components have just
// stored one by one; a vector load across those stores would wait until all
// of them reached the cache, while single reads take each value from its
// store, or after inlining from the register that still holds it.
template <int C, int... K>
VESK_INLINE void gatherLanes(I32x8& v, const int* in, std::integer_sequence<int, K...>) {
  v = I32x8{(K < C ? in[K] : 0)...};
}

// Adds (w >> 8) * x over C <= 8 lanes to acc, w eight weights of a padded
// row (mixerRowStride): the lanes from C on have input zero.
template <int C>
VESK_INLINE void addProducts(I32x8& acc, const U32* w, const int* in) {
  I32x8 vw, vx;
  gatherLanes<C>(vx, in, std::make_integer_sequence<int, 8>());
  loadWeights(vw, w);
  acc += (vw >> 8) * vx;
}
#endif

#ifdef VESK_LANES
// Lanes 0..C-1 of v from in[0..C-1] for C <= 8, the others zero, nothing
// beyond in[C - 1] read.
template <int C>
VESK_INLINE void loadInputs(I32x8& v, const int* in) {
  if constexpr (C > 4 && C < 8) {
    loadPartial<C>(v, in);
  } else {
    v = I32x8{};
    std::memcpy(&v, in, 4 * C);
  }
}

// The number of eight-lane vectors that M inputs take.
template <int M>
constexpr int inputVectors() {
  static_assert(M >= 1 && M <= 16, "one or two vectors");
  return (M + 7) / 8;
}

// The same for 1..16 inputs already in lanes, x[0] and for more than eight
// x[1] (the lanes from M on zero), over the padded row w: one vector of
// weights for each vector of inputs.
template <int M>
VESK_INLINE int mixDotOf(const U32* w, const I32x8* x) {
  I32x8 w0;
  loadWeights(w0, w);
  if constexpr (inputVectors<M>() == 1) {
    return sumLanes((w0 >> 8) * x[0]);
  } else {
    I32x8 w1;
    loadWeights(w1, w + 8);
    return sumLanes((w0 >> 8) * x[0] + (w1 >> 8) * x[1]);
  }
}

// mixTrain<M> for such inputs: the padded row trained and written back
// whole, its first M weights as mixTrain<M> trains them.
template <int M>
VESK_INLINE void mixTrainOf(U32* w, const I32x8* x, int err) {
  I32x8 w0;
  loadWeights(w0, w);
  trainLanes(w0, x[0], err);
  storeWeights(w, w0);
  if constexpr (inputVectors<M>() == 2) {
    I32x8 w1;
    loadWeights(w1, w + 8);
    trainLanes(w1, x[1], err);
    storeWeights(w + 8, w1);
  }
}
#endif

// The same for a count M fixed at compile time, over a padded row
// (mixerRowStride): vectors of eight lanes, the last one's inputs partly
// filled, summed lane by lane before one horizontal sum.
template <int M>
VESK_INLINE int mixDot(const U32* w, const int* in) {
#ifdef VESK_LANES
  constexpr int whole = M / 8 * 8, rest = M - whole;
  I32x8 acc{};
  for (int t = 0; t < whole; t += 8) addProducts<8>(acc, w + t, in + t);
  if constexpr (rest > 0) addProducts<rest>(acc, w + whole, in + whole);
  return sumLanes(acc);
#else
  return mixDot(w, in, M);
#endif
}

// mixTrain for such a row: the padding lanes, whose inputs are zero, keep
// their weights.
template <int M>
VESK_INLINE void mixTrain(U32* w, const int* in, int err) {
#ifdef VESK_LANES
  constexpr int whole = M / 8 * 8, rest = M - whole;
  for (int t = 0; t < whole; t += 8) lanesTrain<8>(w + t, in + t, err);
  if constexpr (rest > 0) {
    I32x8 vw, vx;
    loadWeights(vw, w + whole);
    loadInputs<rest>(vx, in + whole);
    trainLanes(vw, vx, err);
    storeWeights(w + whole, vw);
  }
#else
  mixTrain(w, in, M, err);
#endif
}

}  // namespace libvesk

#endif  // LIBVESK_LANES_H
