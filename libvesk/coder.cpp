// Byte-level coding: the not-end flag, then 8 bits under the model's
// probabilities. See coder.h for the registers and their invariants.
//
// The Predictor gives 15-bit probabilities; the coder uses 2p + 1, an odd value
// in 1..65535, so neither bit value is ever impossible. The end code uses p = 0
// directly, so it costs the model nothing and is not reported to it.
#include "libvesk/coder.h"

#include "libvesk/builtin/paths.h"

namespace libvesk {

namespace {

// A byte of a built-in model's block, coded with the model's fused loop.
template <int LEVEL>
VESK_INLINE void encodeByteAs(Encoder& e, int c) {
  codeByteAs<LEVEL>(e.pr, [&e, c](int bit, U32 p) {
    const int y = (c >> bit) & 1;
    e.encodeBit(y, p);
    return y;
  });
}

template <int LEVEL>
VESK_INLINE int decodeByteAs(Decoder& d) {
  return codeByteAs<LEVEL>(d.pr, [&d](int, U32 p) { return d.decodeBit(p); });
}

// Each fused loop is built twice: for the instruction set every x86-64 has,
// and for one with 256-bit integer vectors, where the mixers' lanes (lanes.h)
// take eight weights per instruction. Both compile the same source, so they
// compute the same; the wider one is taken when the processor has it.
template <int LEVEL>
void encodeBase(Encoder& e, int c) {
  encodeByteAs<LEVEL>(e, c);
}
template <int LEVEL>
int decodeBase(Decoder& d) {
  return decodeByteAs<LEVEL>(d);
}
#if VESK_WIDE_VECTORS
template <int LEVEL>
VESK_WIDE void encodeWide(Encoder& e, int c) {
  encodeByteAs<LEVEL>(e, c);
}
template <int LEVEL>
VESK_WIDE int decodeWide(Decoder& d) {
  return decodeByteAs<LEVEL>(d);
}
#else
template <int LEVEL>
void encodeWide(Encoder& e, int c) {
  encodeBase<LEVEL>(e, c);
}
template <int LEVEL>
int decodeWide(Decoder& d) {
  return decodeBase<LEVEL>(d);
}
#endif

}  // namespace

void Encoder::encodeByte(int c) {
  assert(c >= -1 && c <= 255);
  if (c < 0) {
    encodeBit(1, 0);
    return;
  }
  encodeBit(0, 0);
  switch (pr.path) {
    case 1: return pr.wide ? encodeWide<1>(*this, c) : encodeBase<1>(*this, c);
    case 2: return pr.wide ? encodeWide<2>(*this, c) : encodeBase<2>(*this, c);
    case 3: return pr.wide ? encodeWide<3>(*this, c) : encodeBase<3>(*this, c);
  }
  for (int i = 7; i >= 0; --i) {
    int y = (c >> i) & 1;
    encodeBit(y, U32(pr.predict()) * 2 + 1);
    pr.update(y);
  }
}

int Decoder::decodeByte() {
  if (curr == 0) {
    // A segment starts: load the first four coded bytes. An end of input ORs in
    // all ones; the next renormalisation then finds the input exhausted.
    for (int i = 0; i < 4; ++i) curr = curr << 8 | U32(in->get());
  }
  if (decodeBit(0)) {
    // The end code's four renormalisations have read the end-of-segment marker.
    if (curr != 0) error("decoding end of stream");
    return -1;
  }
  switch (pr.path) {
    case 1: return pr.wide ? decodeWide<1>(*this) : decodeBase<1>(*this);
    case 2: return pr.wide ? decodeWide<2>(*this) : decodeBase<2>(*this);
    case 3: return pr.wide ? decodeWide<3>(*this) : decodeBase<3>(*this);
  }
  int c = 1;
  while (c < 256) {
    c = c * 2 + decodeBit(U32(pr.predict()) * 2 + 1);
    pr.update(c & 1);
  }
  return c - 256;
}

int Decoder::skipSegment() {
  int c;
  if (curr == 0) {
    // Nothing of this segment has been read, so the window is empty and would
    // look like the marker at once. The coded data may begin with zero bytes
    // (an empty later segment can be 00 00 00 01), but it always holds a
    // non-zero byte: its final four bytes are a value of low, never 0. So skip
    // to the first non-zero byte and start the window there.
    do {
      c = in->get();
    } while (c == 0);
    curr = U32(c);
  }
  // Shift the coded bytes through curr until four zeros in a row empty it: the
  // first such run is the end-of-segment marker (possibly with the coder's
  // final zero bytes in front of it).
  while (curr != 0) {
    c = in->get();
    if (c < 0) break;
    curr = curr << 8 | U32(c);
  }
  // Pass over whatever zeros remain of the marker.
  do {
    c = in->get();
  } while (c == 0);
  return c;
}

}  // namespace libvesk
