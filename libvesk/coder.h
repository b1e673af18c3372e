// Encoder and Decoder: binary arithmetic coding with 32-bit registers.
//
// Each byte is coded as a not-end flag (probability 0, costing one value of the
// range) and then its 8 bits, most significant first, each under the
// Predictor's probability; the end of a segment is the flag alone. The range
// [low, high] is inclusive. A bit of value 1 takes the lower part, up to mid.
// Bytes leave the encoder once low and high agree on them, so no carry is ever
// propagated into bytes already written.
//
// Invariants between calls: high > low > 0. Because low never becomes 0, the
// coded bytes never contain four zeros in a row, which is what lets the four
// zero bytes after a segment's data mark its end. The Decoder keeps
// low <= curr <= high inside a segment and curr == 0 at a segment boundary.
#ifndef LIBVESK_CODER_H
#define LIBVESK_CODER_H

#include "libvesk/libvesk.h"
#include "libvesk/predictor.h"

namespace libvesk {

class Encoder {
 public:
  explicit Encoder(VESKL& z) : pr(z) {}
  // Codes bit y with p/65536 the probability of a 1 (p in 0..65535).
  void encodeBit(int y, U32 p);
  // c in 0..255 codes a byte; -1 codes the end of the segment.
  void encodeByte(int c);

  Writer* out = nullptr;
  U32 low = 1, high = 0xFFFFFFFF;
  Predictor pr;
};

class Decoder {
 public:
  explicit Decoder(VESKL& z) : pr(z) {}
  // Errors: "archive corrupted", "unexpected end of file".
  int decodeBit(U32 p);
  // A byte 0..255, or -1 once the end of the segment is decoded.
  // Errors: those of decodeBit, "decoding end of stream".
  int decodeByte();
  // Passes over the rest of the segment's coded data and its end marker without
  // decoding; returns the byte after the marker (-1 at the end of input).
  int skipSegment();

  Reader* in = nullptr;
  U32 low = 1, high = 0xFFFFFFFF, curr = 0;
  Predictor pr;
};

}  // namespace libvesk

#endif  // LIBVESK_CODER_H
