// Generation of squash, stretch and the bit-history state table.
//
// squash(x) = 32768 / (1 + e^(-x/64)), truncated; stretch(p) is the nearest
// integer to 64 ln((p + 0.5) / (32767.5 - p)), halves rounded up. Both are
// evaluated in IEEE double precision; the results are part of the format, so
// the constructor verifies them against two checksums and stops the process if
// the floating-point environment produced anything else.
//
// The state table. A bit history is summarised by a pair of counts (n0 zeros,
// n1 ones). Pairs are bounded: with y the smaller count, y <= 5 and the larger
// count at most 20, 48, 15, 8, 6, 5 for y = 0..5. Each allowed pair owns one
// state, or two when both counts are non-zero and their sum is below 18; the
// two states of a pair share their record and differ only in the last bit that
// led into them (the first is entered after a 0, the last after a 1). States
// are numbered by increasing total, and within a total by increasing n1, so a
// higher state number tends to mean a longer history. Observing a bit adds one
// to its count and discounts the opposite count (counts above 2 shrink toward
// small values, so the history favours recent bits); a pair that leaves the
// bounds is pulled back by reducing the larger count, scaling it down while the
// smaller one is 2 or more.
#include "libvesk/tables.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace libvesk {

void fatalCheck(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "libvesk: %s:%d: internal check failed: %s\n", file, line, condition);
  std::abort();
}

namespace {

constexpr int N = 50;  // every count stays below this

// How many states the pair (x, y) owns: 0, 1 or 2.
int numStates(int x, int y) {
  if (x < y) return numStates(y, x);
  static const int bound[6] = {20, 48, 15, 8, 6, 5};
  if (y < 0 || y > 5 || x > bound[y]) return 0;
  if (y == 0) return 1;
  return x + y < 18 ? 2 : 1;
}

// The number of the thresholds 1, 2, 3, 4, 5, 7, 8 that x reaches.
int discount(int x) {
  static const int threshold[7] = {1, 2, 3, 4, 5, 7, 8};
  int d = 0;
  for (int t : threshold) d += x >= t;
  return d;
}

// The count pair that follows (n0, n1) after bit y, in place.
void nextState(int& n0, int& n1, int y) {
  // large and small name the counts by their size before the bit; the roles
  // stay fixed below even where small overtakes large.
  const bool zerosLarger = n0 >= n1;
  int& large = zerosLarger ? n0 : n1;
  int& small = zerosLarger ? n1 : n0;
  const int b = zerosLarger ? y : 1 - y;  // 1: the bit is the one small counts
  if (b) {
    ++small;
    large = discount(large);
  } else {
    ++large;
    small = discount(small);
  }
  while (numStates(large, small) == 0) {
    if (small < 2) {
      --large;
    } else {
      large = (large * (small - 1) + small / 2) / small;
      --small;
    }
  }
}

}  // namespace

StateTable::StateTable() {
  for (U8& x : ns) x = 0;

  // First state and number of states of every pair.
  int first[N][N] = {};
  int count[N][N] = {};
  int state = 0;
  for (int total = 0; total < N; ++total) {
    for (int n1 = 0; n1 <= total; ++n1) {
      const int n0 = total - n1;
      const int k = numStates(n0, n1);
      first[n0][n1] = state;
      count[n0][n1] = k;
      state += k;
    }
  }
  VESK_CHECK(state == 255);

  for (int n0 = 0; n0 < N; ++n0) {
    for (int n1 = 0; n1 < N; ++n1) {
      for (int k = 0; k < count[n0][n1]; ++k) {
        const int s = first[n0][n1] + k;
        int s0 = n0, s1 = n1;
        nextState(s0, s1, 0);
        VESK_CHECK(s0 >= 0 && s0 < N && s1 >= 0 && s1 < N);
        ns[s * 4] = U8(first[s0][s1]);
        s0 = n0, s1 = n1;
        nextState(s0, s1, 1);
        VESK_CHECK(s0 >= 0 && s0 < N && s1 >= 0 && s1 < N);
        ns[s * 4 + 1] = U8(first[s0][s1] + count[s0][s1] - 1);
        ns[s * 4 + 2] = U8(n0);
        ns[s * 4 + 3] = U8(n1);
      }
    }
  }
}

Tables::Tables() {
  // Adding 100000 makes the value positive, so truncating it is a floor;
  // the rounding is then to the nearest integer with halves going up.
  for (int p = 0; p < 32768; ++p) {
    const double x = std::log((p + 0.5) / (32767.5 - p)) * 64.0 + 0.5 + 100000.0;
    stretchTable[p] = short(int(x) - 100000);
  }
  for (int x = -2048; x < 2048; ++x)
    squashTable[x + 2048] = U16(32768.0 / (std::exp(x * -0.015625) + 1.0));

  U32 stsum = 0, sqsum = 0;
  for (int p = 32767; p >= 0; --p) stsum = stsum * 3 + U32(stretch(p));
  for (int x = 2047; x >= -2048; --x) sqsum = sqsum * 3 + U32(squash(x));
  VESK_CHECK(stsum == 3887533746u);
  VESK_CHECK(sqsum == 2278286169u);
}

}  // namespace libvesk
