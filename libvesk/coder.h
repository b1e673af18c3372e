// Encoder and Decoder: binary arithmetic coding with 32-bit registers.
//
// Each byte is coded as a not-end flag (probability 0, costing one value of the
// range) and then its 8 bits, most significant first, each under the
// Predictor's probability; the end of a segment is the flag alone. The range
// [low, high] is inclusive. A bit of value 1 takes the lower part, up to mid:
//
//   mid = low + (r >> 16) * p + (((r & 0xFFFF) * p) >> 16),  r = high - low
//
// in 32-bit arithmetic, with p/65536 the probability of a 1. The two 16x16-bit
// products keep mid inside 32 bits without a wider multiply, and
// low <= mid < high always holds. Bytes leave the encoder once low and high
// agree on them, so no carry is ever propagated into bytes already written.
// Every shift of low that would leave it 0 sets it to 1 instead; this is part
// of the format (the decoder repeats it to stay in step).
//
// Invariants between calls: high > low > 0. Because low never becomes 0, the
// coded bytes never contain four zeros in a row, which is what lets the four
// zero bytes after a segment's data mark its end. The Decoder keeps
// low <= curr <= high inside a segment and curr == 0 at a segment boundary.
//
// The end code is a 1 under p = 0: it narrows the range to the single value
// low, so its renormalisation writes all four bytes of low and leaves
// high = 0xFFFFFFFF. The decoder's four renormalisations after it read exactly
// the four bytes of the end-of-segment marker, which brings curr back to 0.
//
// BitEncoder and BitDecoder hold the registers and the per-bit arithmetic; the
// Encoder and Decoder add the block's Predictor and code whole bytes. Nothing
// here owns its stream. One coder is used by one thread at a time.
#ifndef LIBVESK_CODER_H
#define LIBVESK_CODER_H

#include <cassert>

#include "libvesk/compiler.h"
#include "libvesk/libvesk.h"
#include "libvesk/predictor.h"

namespace libvesk {

// Split point of the range [low, high] for probability p (0..65535) of a 1.
// The two 16x16-bit products of the definition are one 32x16-bit product
// shifted: r * p = (r >> 16) * p * 65536 + (r & 0xFFFF) * p, whose first
// term is a multiple of 65536, so (r * p) >> 16 in 64 bits is exactly the
// sum of the two terms (and below 2^32). One multiply in place of two.
inline U32 splitRange(U32 low, U32 high, U32 p) {
  const U32 r = high - low;
  return low + U32((static_cast<unsigned long long>(r) * p) >> 16);
}

// The range after a bit coded with split point mid: [low, mid] for a 1,
// [mid + 1, high] for a 0. The bit is the data's, which the processor cannot
// predict, and GCC and clang branch on it: in a simulation of the branch
// predictor, 3.3 branches a byte of level 1 compression missed with the
// branch, 0.8 without. On x86-64 the ends are chosen by conditional moves
// instead.
VESK_INLINE void selectRange(bool y, U32 mid, U32& low, U32& high) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  const U32 above = mid + 1;
  U32 h = high, l = low;  // plain locals, which the compiler keeps in registers
  __asm__("testb %2, %2\n\tcmovnel %3, %0\n\tcmovel %4, %1"
          : "+r"(h), "+r"(l)
          : "q"(y), "r"(mid), "r"(above)
          : "cc");
  high = h;
  low = l;
#else
  if (y)
    high = mid;
  else
    low = mid + 1;
#endif
}

class BitEncoder {
 public:
  // Codes bit y with p/65536 the probability of a 1 (p in 0..65535).
  // Preconditions: out is set, y is 0 or 1.
  void encodeBit(int y, U32 p) {
    assert(out != nullptr && (y == 0 || y == 1) && p <= 65535);
    U32 mid = splitRange(low, high, p);
    if (y)
      high = mid;
    else
      low = mid + 1;
    if ((high ^ low) < 0x1000000) renormalise();
  }

  Writer* out = nullptr;
  U32 low = 1, high = 0xFFFFFFFF;

 private:
  friend class HeldEncoder;

  // Writes the top byte while the range's ends agree on it. Out of line: it
  // runs about once per coded byte, and the bits' loops stay small.
  VESK_NOINLINE void renormalise() {
    do {
      out->put(int(high >> 24));
      high = high << 8 | 255;
      low = low << 8;
      if (low == 0) low = 1;
    } while ((high ^ low) < 0x1000000);
  }
};

// A BitEncoder's registers held in locals while the bits of a byte are
// coded. A store to a model table is a store of a byte, which as far as the
// compiler knows may change the encoder's fields, so with the fields the
// range was loaded and stored again at every bit. The registers are the
// encoder's again for each renormalisation and after release().
class HeldEncoder {
 public:
  explicit HeldEncoder(BitEncoder& coder) : e(coder), low(coder.low), high(coder.high) {}

  // BitEncoder::encodeBit on the held registers, the new range chosen by
  // selectRange.
  VESK_INLINE void encodeBit(int y, U32 p) {
    assert((y == 0 || y == 1) && p <= 65535);
    selectRange(y, splitRange(low, high, p), low, high);
    renormaliseIfDone();
  }

  // encodeBit(0, 0), the flag in front of each byte: under p = 0 the split
  // point is low itself, so a 0 takes low + 1 .. high.
  VESK_INLINE void encodeNotEnd() {
    ++low;
    renormaliseIfDone();
  }

  // Gives the registers back to the encoder.
  VESK_INLINE void release() const {
    e.low = low;
    e.high = high;
  }

 private:
  VESK_INLINE void renormaliseIfDone() {
    if ((high ^ low) < 0x1000000) {
      release();
      e.renormalise();
      low = e.low;
      high = e.high;
    }
  }

  BitEncoder& e;
  U32 low, high;
};

class BitDecoder {
 public:
  // Decodes a bit coded with p/65536 the probability of a 1, in any sequence
  // of bits: the range is checked first.
  // Errors: "archive corrupted" (curr outside the range), "unexpected end of
  // file" (the input ends while renormalising).
  int decodeBit(U32 p) {
    checkRange();
    return decodeByteBit(p, true);
  }

  // Decodes the flag in front of each byte (1: the end of the segment),
  // coded with probability 0; the first decoding of a segment. Errors as for
  // decodeBit.
  int decodeFlag() {
    checkRange();
    // Under p = 0 the split point is low itself, so the flag is 1 only when
    // curr is low. Otherwise, the usual case, the range becomes low + 1 ..
    // high, and only a renormalisation can leave curr outside it (it then
    // checks the range itself).
    if (VESK_LIKELY(curr != low)) {
      ++low;
      if ((high ^ low) < 0x1000000) renormalise(false);
      return 0;
    }
    const int y = decodeByteBit(0, true);
    // After the end code, curr is 0 at the marker: the next segment starts.
    if (!y) checkRange();
    return y;
  }

  // Decodes one of the eight bits that follow decodeFlag() (last: the eighth)
  // under probability p. Errors as for decodeBit.
  //
  // Choosing the half that holds curr keeps low <= curr <= high, and so does
  // shifting all three while they agree on their top byte, except where
  // low's shift leaves 0 and low becomes 1: only a renormalisation can leave
  // curr outside the range. The range is therefore checked after a
  // renormalisation, not on every bit, and the error comes at the same bit as
  // from a check at the start of the next one (decodeBit's): nothing that
  // anyone sees happens in between while the next bit belongs to the same
  // byte. After the last bit the byte is delivered first, so there the check
  // is left to the flag that follows.
  //
  // The bit is known only at the end of the model's long prediction. BRANCH
  // false selects the new range without a branch, so nothing after it waits
  // for a mispredicted branch on the bit; true branches on it instead, with
  // the bit a constant on each side, so that the processor goes on into the
  // next bit with the bit it guessed. That pays when a bit's work is short
  // enough for the processor to hold the next one as well.
  template <bool BRANCH = false>
  VESK_INLINE int decodeByteBit(U32 p, bool last) {
    assert(in != nullptr && p <= 65535);
    assert(curr >= low && curr <= high);
    const U32 mid = splitRange(low, high, p);
    int y;
    if constexpr (BRANCH) {
      if (curr <= mid) {
        VESK_KEEP_BRANCH();
        high = mid;
        y = 1;
      } else {
        VESK_KEEP_BRANCH();
        low = mid + 1;
        y = 0;
      }
    } else {
      // Which half holds curr, selected by masks: the mask is all ones
      // for a 0 (the upper half).
      y = curr <= mid;
      const U32 zero = U32(y) - 1;
      high = mid ^ ((mid ^ high) & zero);
      low = low ^ ((low ^ (mid + 1)) & zero);
    }
    if ((high ^ low) < 0x1000000) renormalise(last);
    return y;
  }

  Reader* in = nullptr;
  U32 low = 1, high = 0xFFFFFFFF, curr = 0;

 private:
  VESK_INLINE void checkRange() const {
    if (VESK_UNLIKELY(curr < low || curr > high)) error("archive corrupted");
  }

  // Shifts a byte of input into curr while the range's ends agree on their
  // top byte, then checks the range unless last (see decodeByteBit). Out of
  // line: it runs about once per coded byte, and the bits' loops stay small.
  VESK_NOINLINE void renormalise(bool last) {
    do {
      high = high << 8 | 255;
      low = low << 8;
      if (low == 0) low = 1;
      int c = in->get();
      if (c < 0) error("unexpected end of file");
      curr = curr << 8 | U32(c);
    } while ((high ^ low) < 0x1000000);
    if (!last) checkRange();
  }
};

class Encoder : public BitEncoder {
 public:
  explicit Encoder(VESKL& z) : pr(z) {}
  // c in 0..255 codes a byte; -1 codes the end of the segment (the model is
  // not consulted for it). Precondition: the Predictor was initialised for the
  // block.
  void encodeByte(int c);
  // Codes the n bytes at data, as n calls of encodeByte would. For a
  // built-in model it also prefetches what the model will need a few bytes
  // ahead, so callers that hold their input should prefer it.
  void encodeBytes(const U8* data, int n);

  Predictor pr;
};

class Decoder : public BitDecoder {
 public:
  explicit Decoder(VESKL& z) : pr(z) {}
  // A byte 0..255, or -1 once the end of the segment is decoded.
  // Errors: those of decodeBit, "decoding end of stream" (the four bytes after
  // the end code are not the zero marker).
  int decodeByte();
  // Decodes up to n bytes into out, as n calls of decodeByte would, counting
  // them in got, which is right also when an error is thrown. True once the
  // end of the segment is decoded: got then counts the bytes before it.
  bool decodeBytes(U8* out, int n, int& got);
  // The start of a byte, before its eight bits: loads the first coded bytes
  // at a segment's start and decodes the not-end flag; true once the end of
  // the segment is decoded (decodeByte's -1). Errors as for decodeByte.
  bool startByte() {
    if (curr == 0) {
      // A segment starts: load the first four coded bytes. An end of input
      // ORs in all ones; the next renormalisation then finds the input
      // exhausted.
      for (int i = 0; i < 4; ++i) curr = curr << 8 | U32(in->get());
    }
    if (decodeFlag()) {
      // The end code's four renormalisations have read the end-of-segment
      // marker.
      if (curr != 0) error("decoding end of stream");
      return true;
    }
    return false;
  }
  // Passes over the rest of the segment's coded data and its end marker without
  // decoding; returns the byte after the marker (-1 at the end of input). The
  // registers and the model are left as they were, so the block's coding run
  // cannot be followed any further.
  int skipSegment();

  Predictor pr;
};

}  // namespace libvesk

#endif  // LIBVESK_CODER_H
