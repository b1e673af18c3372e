// The Predictor: building components from a description, their first
// predictions and training steps, the partial-byte state, the bucket lookup and
// the determinism of whole models.
//
// Models are small descriptions built here: hh = hm = ph = pm = 0, the given
// component records, and a context program that is just halt (every context
// stays 0) unless a test needs the last byte as its context.
#include "libvesk/predictor.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "libvesk/builtin/models.h"
#include "libvesk/components.h"
#include "libvesk/format.h"
#include "support/archive_builder.h"
#include "support/testutil.h"

namespace {

using libvesk::Array;
using libvesk::Component;
using libvesk::MemoryReader;
using libvesk::Predictor;
using libvesk::U16;
using libvesk::U32;
using libvesk::U8;
using libvesk::VESKL;
using vesktest::Bytes;
using vesktest::errorOf;

const Bytes HALT = {56};            // halt
const Bytes LAST_BYTE = {112, 56};  // mov hd,a; halt: h[0] = the byte just coded

// A description in stream form with the given component records.
Bytes description(const Bytes& comps, const Bytes& code = HALT) {
  return vesktest::Description().sizes(0, 0, 0, 0).records(comps).program(code).bytes();
}

// A machine with a description loaded and a Predictor bound to it.
struct Model {
  explicit Model(const Bytes& desc) {
    const std::string s(desc.begin(), desc.end());
    MemoryReader in(s.data());
    z.read(&in);
    pr.reset(new Predictor(z));
  }
  explicit Model(const char* stream) {
    MemoryReader in(stream);
    z.read(&in);
    pr.reset(new Predictor(z));
  }
  // Predicts and trains one bit; returns the prediction.
  int bit(int y) {
    const int p = pr->predict();
    pr->update(y);
    return p;
  }
  void byte(int c) {
    for (int k = 7; k >= 0; --k) bit((c >> k) & 1);
  }
  Component& comp(int i) { return pr->comp[i]; }

  VESKL z;
  std::unique_ptr<Predictor> pr;
};

std::unique_ptr<Model> initialised(const Bytes& comps, const Bytes& code = HALT) {
  std::unique_ptr<Model> m(new Model(description(comps, code)));
  m->pr->init();
  return m;
}

TEST(Predictor, DtFollowsItsFormula) {
  Model m(description({1, 128}));
  EXPECT_EQ(m.pr->dt[0], 87380);
  EXPECT_EQ(m.pr->dt[1], 52428);
  EXPECT_EQ(m.pr->dt[2], 37448);
  EXPECT_EQ(m.pr->dt[255], 510);
  EXPECT_EQ(m.pr->dt[1023], 126);
  EXPECT_EQ(m.pr->c8, 1);
  EXPECT_EQ(m.pr->hmap4, 1);
}

struct InitCase {
  const char* what;
  Bytes comps;
  const char* message;  // "" when the description is accepted
};

TEST(Predictor, InitChecksEveryComponent) {
  const InitCase cases[] = {
      {"no components", {}, "n must be 1..255 components"},
      {"MIX2 first: k is checked before j", {6, 0, 0, 0, 16, 0}, "MIX2 k >= i"},
      {"MIX2 j not before it", {1, 128, 6, 0, 1, 0, 16, 0}, "MIX2 j >= i"},
      {"MIX2 inputs before it", {1, 128, 1, 128, 6, 0, 1, 0, 16, 0}, ""},
      {"MIX first", {7, 0, 0, 1, 16, 0}, "MIX j >= i"},
      {"MIX of no inputs", {1, 128, 7, 0, 0, 0, 16, 0}, "MIX m not in 1..i-j"},
      {"MIX reaching itself", {1, 128, 1, 128, 7, 0, 1, 2, 16, 0}, "MIX m not in 1..i-j"},
      {"MIX j + m = i", {1, 128, 1, 128, 7, 0, 0, 2, 16, 0}, ""},
      {"ISSE first", {8, 0, 0}, "ISSE j >= i"},
      {"ISSE j = i", {1, 128, 8, 0, 1}, "ISSE j >= i"},
      {"SSE first", {9, 0, 0, 0, 0}, "SSE j >= i"},
      {"SSE start above limit*4", {1, 128, 9, 0, 0, 5, 1}, "SSE start > limit*4"},
      {"SSE start = limit*4", {1, 128, 9, 0, 0, 4, 1}, ""},
      {"AVG inputs are not checked", {5, 200, 3, 128}, ""},
  };
  for (const InitCase& c : cases) {
    Model m(description(c.comps));
    EXPECT_EQ(errorOf([&] { m.pr->init(); }), c.message) << c.what;
  }
}

TEST(Predictor, InitAcceptsTheMostComponents) {
  Bytes comps;
  for (int i = 0; i < 255; ++i) comps.insert(comps.end(), {1, U8(i)});
  auto m = initialised(comps);
  EXPECT_EQ(m->pr->p[254], (254 - 128) * 4);
  EXPECT_EQ(m->pr->predict(), m->pr->tables.squash(504));
}

TEST(Predictor, InitRejectsAnUnknownTypeCode) {
  for (U8 t : {U8(0), U8(10)}) {
    Model m(description({1, 128}));
    m.z.header[7] = t;  // reading the description would have refused this code
    EXPECT_EQ(errorOf([&] { m.pr->init(); }), "unknown component type") << int(t);
  }
}

TEST(Predictor, ComponentsStartFromTheirInitialValues) {
  // 0-2 CONST, 3 CM, 4 ICM, 5 MIX2, 6 ISSE, 7 SSE (start 32), 8 MATCH.
  auto m = initialised(
      {1, 0, 1, 128, 1, 255, 2, 3, 7, 3, 2, 6, 3, 0, 1, 16, 0, 8, 1, 0, 9, 2, 0, 32, 255, 4, 3, 5});
  const Predictor& pr = *m->pr;
  EXPECT_EQ(pr.p[0], -512);
  EXPECT_EQ(pr.p[1], 0);
  EXPECT_EQ(pr.p[2], 508);

  const Component& cm = pr.comp[3];
  ASSERT_EQ(cm.cm.size(), 8);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(cm.cm[k], 0x80000000u);
  EXPECT_EQ(cm.limit, 28);

  const Component& icm = pr.comp[4];
  ASSERT_EQ(icm.cm.size(), 256);
  for (int s = 0; s < 256; ++s) EXPECT_EQ(icm.cm[s], U32(pr.tables.st.initial_probability(s)));
  ASSERT_EQ(icm.ht.size(), 64 << 2);
  for (int k = 0; k < icm.ht.size(); ++k) ASSERT_EQ(icm.ht[k], 0) << k;

  const Component& mix2 = pr.comp[5];
  EXPECT_EQ(mix2.c, 8);
  ASSERT_EQ(mix2.a16.size(), 8);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(mix2.a16[k], 32768);

  const Component& isse = pr.comp[6];
  ASSERT_EQ(isse.cm.size(), 512);
  ASSERT_EQ(isse.ht.size(), 64 << 1);
  const int bias[][2] = {{0, 0},       {1, -71680},    {2, 71680},
                         {20, 144384}, {253, -227328}, {254, 227328}};
  for (auto b : bias) {
    EXPECT_EQ(isse.cm[2 * b[0]], 32768u) << "state " << b[0];
    EXPECT_EQ(int(isse.cm[2 * b[0] + 1]), b[1]) << "state " << b[0];
  }

  const Component& sse = pr.comp[7];
  const int row[32] = {0,     0,     0,     0,     0,     0,     2,     6,     18,    49,    133,
                       360,   960,   2485,  5977,  12371, 20396, 26790, 30282, 31807, 32407, 32634,
                       32718, 32749, 32761, 32765, 32767, 32767, 32767, 32767, 32767, 32767};
  ASSERT_EQ(sse.cm.size(), 32 << 2);
  for (int e = 0; e < sse.cm.size(); ++e) {
    EXPECT_EQ(int(sse.cm[e] >> 17), row[e % 32]) << "entry " << e;
    EXPECT_EQ(sse.cm[e] & 0x1FFFF, 32u) << "entry " << e;
  }
  EXPECT_EQ(sse.limit, 1020);

  const Component& match = pr.comp[8];
  EXPECT_EQ(match.cm.size(), 8);
  EXPECT_EQ(match.ht.size(), 32);
}

TEST(Predictor, MixWeightsStartAtAnEvenShare) {
  Bytes comps;
  for (int i = 0; i < 16; ++i) comps.insert(comps.end(), {1, 128});
  const int ms[] = {1, 7, 15, 16};
  for (int m : ms) comps.insert(comps.end(), {7, 1, 0, U8(m), 16, 255});
  auto model = initialised(comps);
  for (int k = 0; k < 4; ++k) {
    const Component& mix = model->comp(16 + k);
    EXPECT_EQ(mix.c, 2);
    ASSERT_EQ(mix.cm.size(), 2 * ms[k]);
    for (int t = 0; t < mix.cm.size(); ++t) EXPECT_EQ(mix.cm[t], U32(65536 / ms[k]));
  }
  EXPECT_EQ(model->comp(17).cm[0], 9362u);
  EXPECT_EQ(model->comp(18).cm[0], 4369u);
  EXPECT_EQ(model->comp(19).cm[0], 4096u);
}

struct FirstCase {
  const char* what;
  Bytes comps;
  int p;  // the last component's first prediction, stretched
};

// Hand-computed from the component formulas; CONST 0, 128, 255 give -512, 0, 508.
TEST(Predictor, FirstPredictionOfEachComponent) {
  const FirstCase cases[] = {
      {"CONST 128", {1, 128}, 0},
      {"CONST 255", {1, 255}, 508},
      {"fresh CM", {2, 4, 1}, 0},
      {"fresh ICM: state 0 gives stretch(16384)", {3, 4}, 0},
      {"MATCH without a match", {4, 4, 8}, 0},
      {"AVG 64/256 of -512 and 508", {1, 0, 1, 255, 5, 0, 1, 64}, 253},
      {"MIX2 halfway between -512 and 508, floored", {1, 0, 1, 255, 6, 0, 0, 1, 16, 0}, -2},
      {"MIX of one input, weight 1.0", {1, 255, 7, 0, 0, 1, 16, 0}, 508},
      {"MIX of two inputs, weights 0.5", {1, 0, 1, 255, 7, 0, 0, 2, 16, 0}, -2},
      {"ISSE on a fresh bucket halves its input", {1, 0, 8, 2, 0}, -256},
      {"ISSE on 508", {1, 255, 8, 2, 0}, 254},
  };
  for (const FirstCase& c : cases) {
    auto m = initialised(c.comps);
    const int n = m->z.header[6];
    EXPECT_EQ(m->pr->predict(), m->pr->tables.squash(c.p)) << c.what;
    EXPECT_EQ(m->pr->p[n - 1], c.p) << c.what;
  }
}

TEST(Predictor, ConstPredictsTheSameAtEveryBit) {
  auto m = initialised({1, 128});
  for (int k = 0; k < 24; ++k) EXPECT_EQ(m->bit(k % 3 == 0), 16384) << "bit " << k;
}

struct CounterCase {
  int limit;
  int y;
  U32 after;
};

TEST(Predictor, CmCounterAfterOneUpdate) {
  const CounterCase cases[] = {
      {1, 1, 0xD553A801u}, {1, 0, 0x2AAB0001u}, {0, 1, 0xD553A800u}, {255, 1, 0xD553A801u}};
  for (const CounterCase& c : cases) {
    auto m = initialised({2, 0, U8(c.limit)});
    m->bit(c.y);
    EXPECT_EQ(m->comp(0).cm[0], c.after) << "limit " << c.limit << " y " << c.y;
  }
}

TEST(Predictor, CmCountStopsAtItsLimit) {
  auto m = initialised({2, 0, 1});  // limit 4
  for (int k = 0; k < 12; ++k) m->bit(k & 1);
  EXPECT_EQ(m->comp(0).cm[0] & 1023, 4u);
}

TEST(Predictor, CmContextIsTheHashXorTheNibbleNode) {
  auto m = initialised({2, 8, 1}, LAST_BYTE);
  m->byte(0x41);
  EXPECT_EQ(m->z.h(0), 0x41u);  // the context program ran with the byte
  m->pr->predict();
  EXPECT_EQ(m->comp(0).cxt, 0x41 ^ 1);
}

TEST(Predictor, IcmTrainsItsNodeAndTheStateProbability) {
  // From state 0 (probability 2^22) the node moves to next(0, y) and the
  // probability by (e - 16384) >> 2: +4095 for a 1, -4096 for a 0.
  const int cases[][3] = {{1, 2, 4194304 + 4095}, {0, 1, 4194304 - 4096}};
  for (auto c : cases) {
    auto m = initialised({3, 0});
    m->bit(c[0]);
    EXPECT_EQ(m->comp(0).ht[1], c[1]);
    EXPECT_EQ(int(m->comp(0).cm[0]), c[2]);
  }
}

TEST(Predictor, IcmSwitchesBucketAtEachNibble) {
  // 16 buckets. First nibble: context 0 + 16 * c8 = 16, bucket 0, check byte 1.
  // Second nibble after 1011: context 16 * 27 = 432, candidates 0, 16, 32 with
  // check byte 27; bucket 0 is taken and used more (node 1 in state 2), the
  // other two tie, so bucket 32 is claimed.
  auto m = initialised({3, 2});
  Component& icm = m->comp(0);
  const int bits[] = {1, 0, 1, 1};
  for (int y : bits) {
    m->bit(y);
    EXPECT_EQ(icm.c, 0);
  }
  const U8 first[16] = {1, 2, 0, 1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 2, 0, 0};
  for (int k = 0; k < 16; ++k) EXPECT_EQ(icm.ht[k], first[k]) << "byte " << k;
  m->pr->predict();
  EXPECT_EQ(icm.c, 32);
  EXPECT_EQ(icm.ht[32], 27);
  EXPECT_EQ(icm.cxt, 0);
}

TEST(Predictor, IsseTrainsBothWeightsAndItsNode) {
  // CONST 255 (508) through a fresh ISSE predicts 254; squash(254) = 32160,
  // so err = 607: w0 += (508 * 607 + 4096) >> 13 = 38, w1 += (607 + 16) >> 5 = 19.
  auto m = initialised({1, 255, 8, 0, 0});
  EXPECT_EQ(m->bit(1), 32160);
  EXPECT_EQ(m->comp(1).cm[0], 32806u);
  EXPECT_EQ(m->comp(1).cm[1], 19u);
  EXPECT_EQ(m->comp(1).ht[1], 2);
  // The rest of the byte trains only state 0's pair; at the next byte node 1 is
  // in state 2, whose untouched pair (32768, 71680) gives (32768 * 508 +
  // 71680 * 64) >> 16 = 324.
  for (int k = 1; k < 8; ++k) m->bit(1);
  m->pr->predict();
  EXPECT_EQ(m->comp(1).cxt, 2);
  EXPECT_EQ(m->pr->p[1], 324);
}

TEST(Predictor, Mix2TrainsItsWeight) {
  // p = -2, squash(-2) = 16128; rate 16: err = ((e - 16128) * 16) >> 5, and the
  // weight moves by ((-512 - 508) * err + 4096) >> 13.
  const int cases[][2] = {{1, 31732}, {0, 33772}};
  for (auto c : cases) {
    auto m = initialised({1, 0, 1, 255, 6, 0, 0, 1, 16, 0});
    m->bit(c[0]);
    EXPECT_EQ(m->comp(2).a16[0], c[1]) << "y " << c[0];
  }
}

TEST(Predictor, Mix2WeightStaysWithinItsRange) {
  const int cases[][2] = {{1, 0}, {0, 65535}};
  for (auto c : cases) {
    auto m = initialised({1, 0, 1, 255, 6, 0, 0, 1, 255, 0});
    for (int k = 0; k < 20000; ++k) m->bit(c[0]);
    EXPECT_EQ(m->comp(2).a16[0], c[1]) << "y " << c[0];
  }
}

TEST(Predictor, ClampsKeepTheirRangeAndLeaveItsValues) {
  struct Clamp {
    int (*limit)(int);
    int lo, hi;
  };
  const Clamp clamps[] = {{libvesk::clamp12, -2048, 2047}, {libvesk::clamp19, -524288, 524287}};
  for (const Clamp& c : clamps) {
    for (int v : {c.lo, c.lo + 1, -1, 0, 1, c.hi - 1, c.hi}) EXPECT_EQ(c.limit(v), v);
    for (int v : {c.lo - 1, 2 * c.lo - 1, INT_MIN}) EXPECT_EQ(c.limit(v), c.lo) << v;
    for (int v : {c.hi + 1, 2 * c.hi + 2, INT_MAX}) EXPECT_EQ(c.limit(v), c.hi) << v;
  }
}

TEST(Predictor, MixTrainsItsWeights) {
  // CONST 255 (508) with weight 65536 gives 508; squash(508) = 32756.
  // y = 0, rate 16: err = -32756, weight += (508 * err + 4096) >> 13 = -2031.
  // y = 1: err = 11, weight += (508 * 11 + 4096) >> 13 = 1.
  const int cases[][2] = {{0, 65536 - 2031}, {1, 65537}};
  for (auto c : cases) {
    auto m = initialised({1, 255, 7, 0, 0, 1, 16, 0});
    m->bit(c[0]);
    EXPECT_EQ(int(m->comp(1).cm[0]), c[1]) << "y " << c[0];
  }
}

TEST(Predictor, MixersSelectTheirWeightsByContextAndPartialByte) {
  // MIX of CONSTs: sizebits 8 mask 255, sizebits 8 mask 15 and sizebits 2
  // mask 255, weight sets m = 2 apart; MIX2: sizebits 8 with mask 255 and 0.
  auto m = initialised({1, 0, 1, 255, 7,   8, 0, 2, 16, 255, 7,   8, 0, 2, 16, 15, 7,
                        2, 0, 2, 16,  255, 6, 8, 0, 1,  16,  255, 6, 8, 0, 1,  16, 0});
  const int byte = 0xB6;
  for (int k = 7; k >= 0; --k) {
    const int c8 = m->pr->c8;
    m->pr->predict();
    EXPECT_EQ(m->comp(2).cxt, c8 * 2);
    EXPECT_EQ(m->comp(3).cxt, (c8 & 15) * 2);
    EXPECT_EQ(m->comp(4).cxt, (c8 & 3) * 2);
    EXPECT_EQ(m->comp(5).cxt, c8);
    EXPECT_EQ(m->comp(6).cxt, 0);
    m->pr->update((byte >> k) & 1);
  }
}

TEST(Predictor, PartialByteStateRunsThroughTheNibbles) {
  // 0xB2 = 1011 0010. hmap4: 1b, 1bb, 1bbb, then (16 + 1011) * 16 + 1, 1b...
  auto m = initialised({1, 128}, LAST_BYTE);
  const int c8s[8] = {3, 6, 13, 27, 54, 108, 217, 1};
  const int hmap4s[8] = {3, 6, 13, 433, 434, 436, 441, 1};
  for (int k = 0; k < 8; ++k) {
    m->bit((0xB2 >> (7 - k)) & 1);
    EXPECT_EQ(m->pr->c8, c8s[k]) << "bit " << k;
    EXPECT_EQ(m->pr->hmap4, hmap4s[k]) << "bit " << k;
    EXPECT_EQ(m->z.h(0), k < 7 ? 0u : 0xB2u) << "bit " << k;
  }
}

// MATCH with a pointer table of 16 entries and a history of 256 bytes; every
// context is 0, so the table remembers the position after the last byte.
const Bytes MATCH_ONLY = {4, 4, 8};

TEST(Predictor, MatchOfLengthOnePredictsItsBit) {
  auto m = initialised(MATCH_ONLY);
  Component& mc = m->comp(0);
  m->byte(0xC1);
  EXPECT_EQ(mc.a, 0);  // 0xC1 differs from the empty history before it
  m->byte(0xC1);
  EXPECT_EQ(mc.a, 1);
  EXPECT_EQ(mc.b, 1);
  EXPECT_EQ(mc.cxt, 2048);
  m->pr->predict();
  EXPECT_EQ(mc.c, 1);
  EXPECT_EQ(m->pr->p[0], m->pr->tables.stretch(30720));
  // The next byte starts with 0: the match is lost, and MATCH says nothing.
  m->pr->update(0);
  EXPECT_EQ(mc.a, 0);
  m->pr->predict();
  EXPECT_EQ(m->pr->p[0], 0);
}

TEST(Predictor, MatchGrowsByteByByte) {
  auto m = initialised(MATCH_ONLY);
  Component& mc = m->comp(0);
  for (int c : {'Z', 'A', 'A'}) m->byte(c);
  EXPECT_EQ(mc.a, 1);
  m->byte('A');
  EXPECT_EQ(mc.a, 2);
  EXPECT_EQ(mc.cxt, 1024);
  for (int k = 0; k < 300; ++k) m->byte('A');
  EXPECT_EQ(mc.a, 255);
  EXPECT_EQ(mc.cxt, 8);
  m->pr->predict();  // 'A' starts with a 0
  EXPECT_EQ(m->pr->p[0], m->pr->tables.stretch(8));
}

TEST(Predictor, MatchSearchCountsEqualBytesBackwardsUpTo255) {
  // The first zero byte equals the zeros of the empty history behind it.
  auto m = initialised(MATCH_ONLY);
  m->byte(0);
  EXPECT_EQ(m->comp(0).a, 255);
  EXPECT_EQ(m->comp(0).b, 1);
}

TEST(Predictor, MatchRefusesADistanceOfTheWholeBuffer) {
  // Context 250 recurs exactly 256 bytes later; with a 256-byte history that
  // distance would compare every byte with itself.
  auto m = initialised({4, 8, 8}, LAST_BYTE);
  Bytes s = {250, 251};
  U32 x = 7;
  while (s.size() < 256) {
    x = x * 1103515245u + 12345u;
    s.push_back(U8(1 + (x >> 16) % 200));
  }
  s.insert(s.end(), {250, 252});
  for (size_t k = 0; k + 1 < s.size(); ++k) m->byte(s[k]);
  ASSERT_EQ(m->comp(0).a, 0);
  m->byte(s.back());
  EXPECT_EQ(m->comp(0).b, 256);
  EXPECT_EQ(m->comp(0).a, 0);
}

TEST(Predictor, MatchIndexesItsTableWithTheContextBeforeTheByte) {
  // The context is the previous byte: the position after 'B' is filed under
  // 'A', the context 'B' was coded in, not under 'B' itself.
  auto m = initialised({4, 8, 8}, LAST_BYTE);
  m->byte('A');
  m->byte('B');
  const Component& mc = m->comp(0);
  EXPECT_EQ(mc.cm[0], 1u);
  EXPECT_EQ(mc.cm['A'], 2u);
  EXPECT_EQ(mc.cm['B'], 0u);
}

struct SseCase {
  int pj;
  int lo, f;  // entries of the row interpolated and the weight of the upper
  int trained;
};

TEST(Predictor, SseInterpolatesAndTrainsTheNearerEntry) {
  const SseCase cases[] = {
      {-2000, 0, 0, 0}, {-992, 0, 0, 0},   {-961, 0, 31, 0},   {-960, 0, 32, 1},
      {0, 15, 32, 16},  {991, 30, 63, 31}, {2000, 30, 63, 31},
  };
  for (const SseCase& c : cases) {
    auto m = initialised({1, 128, 9, 1, 0, 32, 255});
    Predictor& pr = *m->pr;
    pr.p[0] = c.pj;  // stands in for an input of any value
    pr.predict();
    // Row 1 (context 0 + c8 1), entries lo and lo + 1 of the initial row.
    const int a = pr.tables.squash(c.lo * 64 - 992), b = pr.tables.squash(c.lo * 64 - 928);
    EXPECT_EQ(pr.p[1], pr.tables.stretch((a * 128 * (64 - c.f) + b * 128 * c.f) >> 13))
        << "pj " << c.pj;
    EXPECT_EQ(pr.comp[1].cxt, 32 + c.trained) << "pj " << c.pj;
    pr.update(1);
    EXPECT_EQ(pr.comp[1].cm[32 + c.trained] & 1023, 33u) << "pj " << c.pj;
  }
}

struct FindCase {
  const char* what;
  int d0, d1, d2;  // priorities (byte 1) of the three candidates
  int chosen;      // 0, 1 or 2
};

TEST(Predictor, FindReplacesTheLeastUsedCandidate) {
  const FindCase cases[] = {
      {"all equal: the first", 5, 5, 5, 0},
      {"d0 > d1 = d2: the third", 9, 4, 4, 2},
      {"d1 lowest", 9, 3, 4, 1},
      {"d2 lowest", 9, 4, 3, 2},
      {"d0 lowest", 3, 4, 4, 0},
      {"d0 ties d2 below d1", 3, 4, 3, 0},
  };
  // 4 buckets (bucket bits 2): context 0x1C7 has candidates 0x70 & 48 = 48,
  // 32 and 16, and check byte 0x1C7 >> 2 = 0x71.
  const U32 cxt = 0x1C7;
  const int candidate[3] = {48, 32, 16};
  for (const FindCase& c : cases) {
    Array<U8> ht(64);
    for (int k = 0; k < 64; ++k) ht[k] = U8(k | 0x80);  // no check byte matches
    ht[candidate[0] + 1] = U8(c.d0);
    ht[candidate[1] + 1] = U8(c.d1);
    ht[candidate[2] + 1] = U8(c.d2);
    const int h = libvesk::find(ht, 2, cxt);
    EXPECT_EQ(h, candidate[c.chosen]) << c.what;
    EXPECT_EQ(ht[h], 0x71) << c.what;
    for (int k = 1; k < 16; ++k) EXPECT_EQ(ht[h + k], 0) << c.what;
    EXPECT_EQ(ht[0], 0x80) << c.what;  // the group's fourth bucket is never touched
  }
}

TEST(Predictor, FindReturnsTheBucketWithTheCheckByte) {
  for (int k : {0, 1, 2}) {
    Array<U8> ht(64);
    const int candidate[3] = {48, 32, 16};
    ht[candidate[k]] = 0x71;
    ht[candidate[k] + 5] = 42;
    EXPECT_EQ(libvesk::find(ht, 2, 0x1C7), candidate[k]);
    EXPECT_EQ(ht[candidate[k] + 5], 42);  // found, not cleared
  }
}

// Deterministic input with repeats, so that every kind of component has
// something to learn.
Bytes sampleText(size_t n) {
  const std::string words[] = {"the ", "model ", "predicts ", "each ", "bit ",
                               "of ",  "a ",     "byte\n",    "and ",  "learns "};
  Bytes out;
  U32 x = 12345;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    const std::string& w = words[(x >> 16) % 10];
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(n);
  return out;
}

TEST(Predictor, BuiltInModelsAreDeterministicAndReinitialiseCleanly) {
  const Bytes data = sampleText(2000);
  for (int level = 1; level <= libvesk::BUILTIN_LEVELS; ++level) {
    Model a(libvesk::builtinModel(level)), b(libvesk::builtinModel(level));
    a.pr->init();
    b.pr->init();
    std::vector<int> first;
    long long cost[2] = {0, 0};  // sum of predictions for the wrong bit, per half
    for (size_t i = 0; i < data.size(); ++i) {
      for (int k = 7; k >= 0; --k) {
        const int y = (data[i] >> k) & 1;
        const int pa = a.pr->predict(), pb = b.pr->predict();
        ASSERT_EQ(pa, pb) << "level " << level << " byte " << i << " bit " << 7 - k;
        first.push_back(pa);
        cost[i * 2 >= data.size()] += y ? 32768 - pa : pa;
        a.pr->update(y);
        b.pr->update(y);
      }
    }
    EXPECT_LT(cost[1] * 3, cost[0] * 2) << "level " << level << " does not learn";

    // A new block starts from nothing: the same input gives the same predictions.
    a.pr->init();
    size_t at = 0;
    for (size_t i = 0; i < data.size(); ++i)
      for (int k = 7; k >= 0; --k) {
        ASSERT_EQ(a.pr->predict(), first[at++]) << "level " << level << " byte " << i;
        a.pr->update((data[i] >> k) & 1);
      }
  }
}

}  // namespace
