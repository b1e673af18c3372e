// The interleaved loop of decodePair (together.h): per built-in level, built
// for base and for wide vectors like the single-stream loops of coder.cpp,
// and made of the same component steps (binding.h) and trainings
// (updateBit, paths.h).
#include "libvesk/builtin/together.h"

#include <cassert>
#include <utility>

#include "libvesk/builtin/lookahead.h"
#include "libvesk/builtin/models.h"
#include "libvesk/builtin/paths.h"

namespace libvesk {

namespace {

// How a level's pairs are decoded: part of the level's policy record.
constexpr const BuiltinPolicy::Pairs& pairPolicy(int level) { return builtinPolicy(level).pairs; }

// One stream's guesses of the lines its next bits will need, as the
// level's pair policy says.
template <int LEVEL>
using PairGuess =
    DecodingGuess<LEVEL, pairPolicy(LEVEL).guessSecondNibble, pairPolicy(LEVEL).guessNextByte>;

// The state of an interleaved byte: both streams' predictors, contexts,
// partial bytes, bit decoders and guesses.
template <int LEVEL, bool WIDE, typename CodeA, typename CodeB>
struct PairByte {
  Predictor& pa;
  Predictor& pb;
  const Contexts& ha;
  const Contexts& hb;
  int& c8a;
  int& h4a;
  int& c8b;
  int& h4b;
  CodeA& codeA;
  CodeB& codeB;
  PairGuess<LEVEL>& ga;
  PairGuess<LEVEL>& gb;

  // Bit number bit (7 first) of both bytes: what codeBitAs (paths.h) does
  // for each stream, with the two predictions computed component by component,
  // A's and B's steps side by side, so that the two dependent chains from
  // the contexts to the coded bits run at the same time; then each stream
  // trains on its bit.
  VESK_INLINE void bit(int k) {
    ga(pa, ha, k, c8a);
    gb(pb, hb, k, c8b);
    int p[2];
    ChosenFor<LEVEL, WIDE> chosenA, chosenB;
    if ((k & 3) == 3)
      predictPair<true>(p, chosenA, chosenB,
                        std::make_integer_sequence<int, BuiltinLayout<LEVEL>::n>());
    else
      predictPair<false>(p, chosenA, chosenB,
                         std::make_integer_sequence<int, BuiltinLayout<LEVEL>::n>());
    const int ya = codeA(k, U32(p[0]) * 2 + 1);
    const int yb = codeB(k, U32(p[1]) * 2 + 1);
    updateBit<LEVEL, WIDE>(pa, ha, h4a, ya, chosenA);
    updateBit<LEVEL, WIDE>(pb, hb, h4b, yb, chosenB);
    c8a = c8a * 2 + ya;
    c8b = c8b * 2 + yb;
    h4a = stepHmap4(h4a, ya, k == 4);
    h4b = stepHmap4(h4b, yb, k == 4);
  }
  // predictAll (paths.h) of both streams, component by component.
  template <bool LOOKUP, typename C, int... I>
  VESK_INLINE void predictPair(int* p, C& chosenA, C& chosenB, std::integer_sequence<int, I...>) {
    if constexpr (LOOKUP) {
      // The guesses ask for the MATCH history at bit 5.
      static_assert(PairGuess<LEVEL>::ASKS_FOR_MATCH_HISTORY, "bit 5 asks for the history");
      (prefetchNibbleLines<LEVEL, I, false>(pa, ha, c8a), ...);
      (prefetchNibbleLines<LEVEL, I, false>(pb, hb, c8b), ...);
    }
    ((predictStep<LEVEL, I, LOOKUP>(pa, ha, c8a, h4a, chosenA),
      predictStep<LEVEL, I, LOOKUP>(pb, hb, c8b, h4b, chosenB)),
     ...);
    constexpr int last = BuiltinLayout<LEVEL>::n - 1;
    p[0] = pa.tables.squash(pa.p[last]);
    p[1] = pb.tables.squash(pb.p[last]);
  }
};

// The eight bits of a byte of each stream, without the context programs.
// Both predictors are at a byte boundary and stay there; a failure is kept
// in the decoder's fault (the byte returned is then garbage). Throws
// nothing: a bit step of a built-in model has no failure of its own.
template <int LEVEL, bool WIDE>
VESK_INLINE void decodeBytePair(Decoder& da, Decoder& db, int& ca, int& cb) {
  Predictor& pa = da.pr;
  Predictor& pb = db.pr;
  assert(pa.c8 == 1 && pa.hmap4 == 1 && pb.c8 == 1 && pb.hmap4 == 1);
  const Contexts ha(pa.z.h), hb(pb.z.h);
  int c8a = 1, h4a = 1, c8b = 1, h4b = 1;
  auto codeA = [&da](int k, U32 p) { return da.decodeByteBit<false, true>(p, k == 0); };
  auto codeB = [&db](int k, U32 p) { return db.decodeByteBit<false, true>(p, k == 0); };
  PairGuess<LEVEL> ga(pa), gb(pb);
  PairByte<LEVEL, WIDE, decltype(codeA), decltype(codeB)> byte{pa,  pb,  ha,    hb,    c8a, h4a,
                                                               c8b, h4b, codeA, codeB, ga,  gb};
  for (int k = 7; k >= 0; --k) byte.bit(k);
  ca = c8a - 256;
  cb = c8b - 256;
}

// Runs f on stream s, keeping what it throws in s's fault.
template <typename F>
void kept(PairStream& s, F&& f) {
  try {
    f();
  } catch (...) {
    s.dec.fault = std::current_exception();
  }
}

// Feeds the bytes that s holds to its post-processor. A failure there is
// kept like any other, after the bytes decoded before it, which the
// post-processor has then taken as far as it could.
void feedHeld(PairStream& s) {
  if (s.held == 0) return;
  kept(s, [&s] { s.pp.feed(s.span, size_t(s.held)); });
  s.held = 0;
}

// Starts a byte of s: true when its bits follow, false when the segment
// ended (fed to the post-processor) or s failed.
bool startByte(PairStream& s) {
  bool bits = false;
  kept(s, [&s, &bits] {
    if (s.dec.startByte()) {
      feedHeld(s);
      if (s.failed()) return;
      s.pp.feed(-1);
      s.ended = true;
    } else {
      bits = true;
    }
  });
  return bits;
}

// Delivers byte c of s to its post-processor, in the span it holds, and
// counts it.
void deliver(PairStream& s, int c) {
  s.span[s.held++] = U8(c);
  if (s.n > 0) --s.n;
  if (s.held == PairStream::SPAN) feedHeld(s);
}

// Finishes the byte that startByte began, alone.
void finishAlone(PairStream& s) {
  int c = 0;
  kept(s, [&s, &c] { c = s.dec.decodeBits(); });
  if (!s.failed()) deliver(s, c);
}

// The end of an interleaved byte for one stream: its context program and
// the delivery, unless the byte failed.
template <int LEVEL>
void finishPaired(PairStream& s, int c) {
  if (s.failed()) return;
  kept(s, [&s, c] { runProgramAs<LEVEL>(s.dec.pr.z, c); });
  if (!s.failed()) deliver(s, c);
}

template <int LEVEL, bool WIDE>
VESK_INLINE void pairLoop(PairStream& a, PairStream& b) {
  for (;;) {
    if (!startByte(a)) return;  // b is between two bytes
    if (!startByte(b)) {
      finishAlone(a);
      return;
    }
    int ca, cb;
    decodeBytePair<LEVEL, WIDE>(a.dec, b.dec, ca, cb);
    finishPaired<LEVEL>(a, ca);
    finishPaired<LEVEL>(b, cb);
    if (a.failed() || b.failed() || a.done() || b.done()) return;
  }
}

template <int LEVEL>
void pairBase(PairStream& a, PairStream& b) {
  pairLoop<LEVEL, false>(a, b);
}
#if VESK_WIDE_VECTORS
template <int LEVEL>
VESK_WIDE void pairWide(PairStream& a, PairStream& b) {
  pairLoop<LEVEL, true>(a, b);
}
#else
template <int LEVEL>
void pairWide(PairStream& a, PairStream& b) {
  pairBase<LEVEL>(a, b);
}
#endif

}  // namespace

bool pairable(const Predictor& a, const Predictor& b) {
  if (a.path == 0 || a.path != b.path || a.wide != b.wide) return false;
  return withLevel(a.path,
                   [](auto level) { return pairPolicy(decltype(level)::value).interleave; });
}

void decodePair(PairStream& a, PairStream& b) {
  assert(pairable(a.dec.pr, b.dec.pr));
  assert(!a.failed() && !b.failed() && !a.done() && !b.done());
  withLevel(a.dec.pr.path, [&a, &b](auto level) {
    constexpr int L = decltype(level)::value;
    if constexpr (pairPolicy(L).interleave) {
      a.dec.pr.wide ? pairWide<L>(a, b) : pairBase<L>(a, b);
    } else {
      impossibleLevel(L);  // pairable() refuses it
    }
  });
  feedHeld(a);
  feedHeld(b);
}

}  // namespace libvesk
