// Decoding two blocks of the same built-in model on one thread, the bits of
// their bytes interleaved.
//
// One stream's byte is a long chain of dependent steps: the model's
// prediction waits on the bit before it, and (level 1) the first bucket of a
// byte waits on a memory round trip that its context, known only at the end
// of the byte before, starts. Two independent streams decoded bit by bit in
// one body (bit 7 of A, bit 7 of B, bit 6 of A, ...) give the processor the
// other stream's work to do while one waits. Each stream computes exactly
// what it computes alone: the two share nothing but the thread.
//
// The byte boundaries stay those of Decompressor::decompress, per stream:
// the not-end flag and the segment's first coded bytes, the end of the
// segment, the post-processor (fed spans of bytes, as decompress feeds it),
// the count of bytes. A failure of one stream
// inside an interleaved byte (damaged or cut coded data, a throwing Reader)
// is kept in its decoder's fault while the byte is finished, so that the
// other stream's byte completes and is delivered; at a byte boundary each
// stream's work runs alone, its failure kept likewise. Nothing here throws:
// the caller (decompressTogether) raises what was kept.
//
// The streams' objects are owned by their Decompressors; the call uses
// them on the calling thread alone.
#ifndef LIBVESK_BUILTIN_TOGETHER_H
#define LIBVESK_BUILTIN_TOGETHER_H

#include "libvesk/coder.h"
#include "libvesk/postprocessor.h"

namespace libvesk {

// One of the two streams of decodePair: its decoder, its post-processor and
// what is left to do. Its decoded bytes gather in span and go to the
// post-processor together, when it is full, before the end of the segment
// is fed, and before decodePair returns.
struct PairStream {
  static constexpr int SPAN = 4096;
  PairStream(Decoder& d, PostProcessor& p, int count) : dec(d), pp(p), n(count) {}
  Decoder& dec;
  PostProcessor& pp;
  int n;               // bytes still to deliver; negative: all up to the end
  bool ended = false;  // the end of the segment was decoded and fed
  int held = 0;        // bytes in span not yet fed
  U8 span[SPAN];
  bool done() const { return ended || n == 0; }
  bool failed() const { return bool(dec.fault); }
};

// Whether decodePair serves the pair: both blocks take the same built-in
// model's specialised code, in the same build, and that model's pairs
// gain from it.
bool pairable(const Predictor& a, const Predictor& b);

// Decodes bytes of both streams, interleaved, until one of them is done or
// has failed (its dec.fault set); the other is then at a byte boundary, its
// bytes so far delivered. Never throws. Preconditions: pairable, both
// streams healthy, not done, between two bytes of a segment, their
// post-processors past the selection (PASS or RUN).
void decodePair(PairStream& a, PairStream& b);

}  // namespace libvesk

#endif  // LIBVESK_BUILTIN_TOGETHER_H
