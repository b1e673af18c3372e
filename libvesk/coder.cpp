// Byte-level coding: the not-end flag, then 8 bits under the model's
// probabilities. See coder.h for the registers and their invariants.
//
// The Predictor gives 15-bit probabilities; the coder uses 2p + 1, an odd value
// in 1..65535, so neither bit value is ever impossible. The end code uses p = 0
// directly, so it costs the model nothing and is not reported to it.
#include "libvesk/coder.h"

#include "libvesk/builtin/lookahead.h"
#include "libvesk/builtin/paths.h"

namespace libvesk {

namespace {

// Whether compression writes out the eight bits of a byte, each with its
// bit position a constant: that takes the nibble tests, the choice of the
// prediction with and without bucket lookup and the moves of the partial
// byte out of the loop (level 1: 15% fewer instructions a byte), but makes
// eight copies of a bit's code. Only a model of few components stays
// small enough for the instruction cache that way (level 1's unrolled loop
// takes 12.8 kB; levels 2 and 3 would take 49 and 102 kB).
template <int LEVEL>
constexpr bool unrolledEncoding() {
  return BuiltinLayout<LEVEL>::n <= 4;
}

// Compression knows every byte, so it guesses nothing. With AHEAD the
// lookahead has asked for the lines of the byte's nibbles already.
template <bool AHEAD>
struct NoGuess {
  static constexpr bool ASKED_FOR_LINES = AHEAD;
  VESK_INLINE void operator()(int, int) {}
};

// Codes the bits of byte c for a fused loop whose bits are written out: the
// partial byte after each bit is a shift of c (partialAfter).
struct ByteCode {
  HeldEncoder& held;
  int marked;  // c with the leading 1 of the partial byte: 256 + c
  VESK_INLINE int partialAfter(int bit) const { return marked >> bit; }
  VESK_INLINE int operator()(int bit, U32 p) {
    const int y = partialAfter(bit) & 1;
    held.encodeBit(y, p);
    return y;
  }
};

// A byte of a built-in model's block, coded with the model's fused loop under
// the contexts h; the machine is left as it was. AHEAD: the lookahead has
// named the byte's lines.
template <int LEVEL, bool WIDE, bool AHEAD>
VESK_INLINE void encodeByteWith(Encoder& e, const Contexts& h, int c) {
  NoGuess<AHEAD> guess;
  if constexpr (unrolledEncoding<LEVEL>()) {
    // The range held in registers for the byte and chosen by conditional
    // moves (HeldEncoder); in the loops of levels 2 and 3 those raised the
    // instructions by 1-2%.
    HeldEncoder held(e);
    held.encodeNotEnd();
    ByteCode code{held, c | 256};
    codeByteWith<LEVEL, true, WIDE>(e.pr, h, code, guess);
    held.release();
  } else {
    e.encodeBit(0, 0);  // not the end of the segment
    auto code = [&e, c](int bit, U32 p) {
      const int y = (c >> bit) & 1;
      e.encodeBit(y, p);
      return y;
    };
    codeByteWith<LEVEL, false, WIDE>(e.pr, h, code, guess);
  }
}

// The same under the machine's contexts, running its program after the byte.
template <int LEVEL, bool WIDE>
VESK_INLINE void encodeByteAs(Encoder& e, int c) {
  encodeByteWith<LEVEL, WIDE, false>(e, Contexts(e.pr.z.h), c);
  e.pr.z.run(U32(c));
}

// n bytes, with the lookahead asking for the lines of byte t + LOOKAHEAD
// while byte t is coded (not worth starting for a run shorter than that).
//
// The lookahead's copy of the machine runs the context program on every byte
// anyway, so the model takes its contexts from it instead of running the
// program a second time: a ring keeps the copy's contexts after each byte
// until the model has coded the next one, and at the end the copy's state
// (registers, memories and the credit of n runs) becomes the machine's,
// exactly what n runs of its own would have left.
template <int LEVEL, bool WIDE>
VESK_INLINE void encodeBytesAs(Encoder& e, const U8* data, int n) {
  constexpr int LOOKAHEAD = builtinPolicy(LEVEL).lookahead;
  using Ahead = Lookahead<LEVEL>;
  VESKL& z = e.pr.z;
  if (!(LOOKAHEAD > 0 && n > LOOKAHEAD && Ahead::fits(z))) {
    for (int t = 0; t < n; ++t) encodeByteAs<LEVEL, WIDE>(e, data[t]);
    return;
  }
  // Slots for the contexts of data[t] .. data[t + LOOKAHEAD].
  constexpr int RING = LOOKAHEAD < 4 ? 4 : LOOKAHEAD < 8 ? 8 : 16;
  static_assert(LOOKAHEAD < RING, "the ring holds every byte the copy is ahead");
  alignas(64) U32 ring[RING][Ahead::MAX_WORDS];
  Ahead ahead;
  ahead.start(z);
  ahead.copyContexts(ring[0]);
  const U32 mask = ahead.contextMask();
  int stepped = 0;  // the lookahead holds the contexts of data[stepped]
  // Ahead by all but one byte before the first, naming the lines of the
  // bytes it passes: then each byte's turn takes one step, without a loop
  // around it, and every byte's lines have been named before its turn.
  for (;;) {
    ahead.prefetch(e.pr, data[stepped]);
    if (stepped == LOOKAHEAD - 1) break;
    ahead.step(data[stepped++]);
    ahead.copyContexts(ring[stepped % RING]);
  }
  // Before byte t is coded the copy steps over byte t + LOOKAHEAD - 1 and
  // names the lines of byte t + LOOKAHEAD, while there is one; its last
  // step, over data[n - 1], comes after the loop. Every index is t's: a
  // second counter carried through the loop cost instructions a byte.
  const int last = n - LOOKAHEAD;
  for (int t = 0; t < n; ++t) {
    if (t < last) {
      ahead.step(data[t + LOOKAHEAD - 1]);
      ahead.copyContexts(ring[(t + LOOKAHEAD) % RING]);
      ahead.prefetch(e.pr, data[t + LOOKAHEAD]);
    }
    encodeByteWith<LEVEL, WIDE, true>(e, Contexts(ring[t % RING], mask), data[t]);
  }
  ahead.step(data[n - 1]);
  ahead.storeInto(z, n);
}

// How decoding brings the machine up to date after a byte: as runProgramAs
// does, checking the machine each byte (a single byte's call), or, in a
// span of bytes checked once, the compiled run whose credit the span adds
// at its end, or the machine's own run.
enum class ProgramRun { CHECKED, COMPILED, INTERPRETED };

template <int LEVEL, ProgramRun RUN>
VESK_INLINE void runProgramAfter(VESKL& z, int c) {
  if constexpr (RUN == ProgramRun::CHECKED)
    runProgramAs<LEVEL>(z, c);
  else if constexpr (RUN == ProgramRun::COMPILED)
    runCompiledAs<LEVEL>(z, c);
  else
    z.run(U32(c));
}

// Decoding cannot know the byte, so it guesses as the level's policy says
// (models.h): at bit 5 it asks for the second-nibble lines of the four first
// nibbles still possible (in the tables too large for the caches), and
// before the last one, two or three bits for the next byte's first-nibble
// lines under the values the byte can still take. Where the policy says so
// it speculates: the bits are unrolled and decoded with a branch on the bit,
// so that the processor goes on into the next bit, and the next byte, under
// a guessed value.
//
// Where the policy guesses the next byte one bit before the end, the lines
// of its tables too large for the caches are asked for a bit earlier: a
// round trip to memory takes about two bits of level 2.
template <int LEVEL>
using GuessOf =
    DecodingGuess<LEVEL, builtinPolicy(LEVEL).guessSecondNibble, builtinPolicy(LEVEL).guessNextByte,
                  builtinPolicy(LEVEL).guessNextByte == 1 ? 2 : builtinPolicy(LEVEL).guessNextByte,
                  builtinPolicy(LEVEL).matchHistoryBit>;

// The contexts of machine z as the components read them. In a span whose
// machine runs the compiled program (COMPILED), h has the built-in size
// (runsCompiledAs), and that size's mask, a constant, folds into the
// address of every context.
template <int LEVEL, ProgramRun RUN>
VESK_INLINE Contexts contextsOf(const VESKL& z) {
  if constexpr (RUN == ProgramRun::COMPILED) {
    constexpr int WORDS = 1 << BuiltinLayout<LEVEL>::byte(2);
    assert(z.h.size() == WORDS);
    return Contexts(z.h.begin(), U32(WORDS - 1));
  } else {
    return Contexts(z.h);
  }
}

// One byte with the guess made for its block (a span's bytes share one).
template <int LEVEL, bool WIDE, ProgramRun RUN>
VESK_INLINE int decodeByteAs(Decoder& d, GuessOf<LEVEL>& guess) {
  constexpr bool SPECULATE = builtinPolicy(LEVEL).speculate;
  Predictor& pr = d.pr;
  const Contexts h = contextsOf<LEVEL, RUN>(pr.z);
  static_assert(AsksForMatchHistory<BoundGuess<GuessOf<LEVEL>>>::value,
                "the guess asks for the history");
  auto code = [&d](int bit, U32 p) { return d.decodeByteBit<SPECULATE>(p, bit == 0); };
  BoundGuess<GuessOf<LEVEL>> bound{guess, pr, h};
  const int c = codeByteWith<LEVEL, SPECULATE, WIDE>(pr, h, code, bound);
  runProgramAfter<LEVEL, RUN>(pr.z, c);
  return c;
}

// Up to n bytes of a built-in model's block into out, each behind its
// not-end flag; got counts them as they come. With RUN COMPILED the runs of
// the context program are credited at the end of the span (and by
// Decoder::decodeBytes where an error ends it), not once a byte.
template <int LEVEL, bool WIDE, ProgramRun RUN>
VESK_INLINE bool decodeBytesRunning(Decoder& d, U8* out, int n, int& got) {
  GuessOf<LEVEL> guess(d.pr);
  for (; got < n; ++got) {
    if (d.startByte()) break;
    out[got] = U8(decodeByteAs<LEVEL, WIDE, RUN>(d, guess));
  }
  if constexpr (RUN == ProgramRun::COMPILED) d.pr.z.creditRuns(got);
  return got < n;
}

// The same, with the machine's program compiled (runsCompiledAs) or not, as
// the caller found once for the span.
template <int LEVEL, bool WIDE>
VESK_INLINE bool decodeBytesAs(Decoder& d, U8* out, int n, int& got, bool compiled) {
  if (VESK_LIKELY(compiled))
    return decodeBytesRunning<LEVEL, WIDE, ProgramRun::COMPILED>(d, out, n, got);
  return decodeBytesRunning<LEVEL, WIDE, ProgramRun::INTERPRETED>(d, out, n, got);
}

// Each fused loop is built twice: for the instruction set every x86-64 has,
// and for one with 256-bit integer vectors, where the mixers' lanes (lanes.h)
// take eight weights per instruction, the ISSEs, ICMs, MIX2s and SSEs train
// in lanes, and mixers keep their inputs in lanes from prediction to
// training (paths.h; with 128-bit vectors that cost more than it saved, so
// the base build trains them one by one). Both compute the same; the wider
// one is taken when the processor has it.
template <int LEVEL>
void encodeBase(Encoder& e, const U8* data, int n) {
  encodeBytesAs<LEVEL, false>(e, data, n);
}
template <int LEVEL>
int decodeBase(Decoder& d) {
  GuessOf<LEVEL> guess(d.pr);
  return decodeByteAs<LEVEL, false, ProgramRun::CHECKED>(d, guess);
}
template <int LEVEL>
VESK_NOINLINE bool decodeSpanBase(Decoder& d, U8* out, int n, int& got, bool compiled) {
  return decodeBytesAs<LEVEL, false>(d, out, n, got, compiled);
}
#if VESK_WIDE_VECTORS
template <int LEVEL>
VESK_WIDE void encodeWide(Encoder& e, const U8* data, int n) {
  encodeBytesAs<LEVEL, true>(e, data, n);
}
template <int LEVEL>
VESK_WIDE int decodeWide(Decoder& d) {
  GuessOf<LEVEL> guess(d.pr);
  return decodeByteAs<LEVEL, true, ProgramRun::CHECKED>(d, guess);
}
template <int LEVEL>
VESK_WIDE VESK_NOINLINE bool decodeSpanWide(Decoder& d, U8* out, int n, int& got, bool compiled) {
  return decodeBytesAs<LEVEL, true>(d, out, n, got, compiled);
}
#else
template <int LEVEL>
void encodeWide(Encoder& e, const U8* data, int n) {
  encodeBase<LEVEL>(e, data, n);
}
template <int LEVEL>
int decodeWide(Decoder& d) {
  return decodeBase<LEVEL>(d);
}
template <int LEVEL>
bool decodeSpanWide(Decoder& d, U8* out, int n, int& got, bool compiled) {
  return decodeSpanBase<LEVEL>(d, out, n, got, compiled);
}
#endif

}  // namespace

void Encoder::encodeByte(int c) {
  assert(c >= -1 && c <= 255);
  if (c < 0) {
    encodeBit(1, 0);
    return;
  }
  if (pr.path != 0) {
    const U8 byte = U8(c);
    encodeBytes(&byte, 1);  // takes the level's fused loop, never back here
    return;
  }
  encodeBit(0, 0);
  for (int i = 7; i >= 0; --i) {
    int y = (c >> i) & 1;
    encodeBit(y, U32(pr.predict()) * 2 + 1);
    pr.update(y);
  }
}

void Encoder::encodeBytes(const U8* data, int n) {
  assert(n >= 0);
  if (pr.path != 0) {
    withLevel(pr.path, [&](auto level) {
      constexpr int L = decltype(level)::value;
      pr.wide ? encodeWide<L>(*this, data, n) : encodeBase<L>(*this, data, n);
    });
    return;
  }
  for (int t = 0; t < n; ++t) encodeByte(data[t]);
}

namespace {

// The bits of a byte after its flag, inlined into decodeByte and
// decodeBytes.
VESK_INLINE int decodeBitsOf(Decoder& d) {
  Predictor& pr = d.pr;
  if (pr.path != 0) {
    return withLevel(pr.path, [&d, &pr](auto level) {
      constexpr int L = decltype(level)::value;
      return pr.wide ? decodeWide<L>(d) : decodeBase<L>(d);
    });
  }
  int c = 1;
  while (c < 256) {
    c = c * 2 + d.decodeByteBit(U32(pr.predict()) * 2 + 1, c >= 128);
    pr.update(c & 1);
  }
  return c - 256;
}

}  // namespace

int Decoder::decodeByte() {
  if (startByte()) return -1;
  return decodeBitsOf(*this);
}

bool Decoder::decodeBytes(U8* out, int n, int& got) {
  assert(n >= 0);
  got = 0;
  // The level is chosen once for the span, not once a byte, and so is how
  // the context program runs.
  if (pr.path != 0) {
    return withLevel(pr.path, [&](auto level) {
      constexpr int L = decltype(level)::value;
      const bool compiled = runsCompiledAs<L>(pr.z);
      try {
        return pr.wide ? decodeSpanWide<L>(*this, out, n, got, compiled)
                       : decodeSpanBase<L>(*this, out, n, got, compiled);
      } catch (...) {
        // The runs after the bytes decoded before the error.
        if (compiled) pr.z.creditRuns(got);
        throw;
      }
    });
  }
  for (; got < n; ++got) {
    if (startByte()) return true;
    out[got] = U8(decodeBitsOf(*this));
  }
  return false;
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
