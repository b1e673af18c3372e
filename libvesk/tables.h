// Squash, stretch and the bit-history state table.
//
// squash maps the stretched domain (-2048..2047) to a 15-bit probability
// (0..32767); stretch maps back (to -710..710). The state table gives each of the
// 255 one-byte bit-history states its counts of zeros and ones and its successor
// after a 0 or a 1. All three are generated, never stored; compressor and
// decompressor must generate identical tables, which the construction checks.
#ifndef LIBVESK_TABLES_H
#define LIBVESK_TABLES_H

#include "libvesk/libvesk.h"

namespace libvesk {

class StateTable {
 public:
  StateTable();
  // Successor of state after bit y.
  int next(int state, int y) const { return ns[state * 4 + y]; }
  // ((2*n1 + 1) << 22) / (n0 + n1 + 1): a probability scaled by 2^23.
  int initial_probability(int state) const {
    return ((ns[state * 4 + 3] * 2 + 1) << 22) / (ns[state * 4 + 2] + ns[state * 4 + 3] + 1);
  }
  int n0(int state) const { return ns[state * 4 + 2]; }
  int n1(int state) const { return ns[state * 4 + 3]; }

 private:
  U8 ns[1024];  // per state: next on 0, next on 1, n0, n1
};

// The conversion tables and the state table, built and self-checked together.
class Tables {
 public:
  Tables();
  // x in -2048..2047.
  int squash(int x) const { return squashTable[x + 2048]; }
  // p in 0..32767.
  int stretch(int p) const { return stretchTable[p]; }
  StateTable st;

 private:
  U16 squashTable[4096];
  short stretchTable[32768];
};

}  // namespace libvesk

#endif  // LIBVESK_TABLES_H
