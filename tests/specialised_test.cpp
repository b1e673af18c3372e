// The code specialised for the built-in models against the generic code: the
// compiled context programs against the interpreter after every byte, the
// specialised predictors against the generic loops at every bit, the fused
// coding loops of the encoder and decoder against the generic ones after every
// byte, and whole archives made and read through either path. Every built-in
// level of the registry is covered, whatever their number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "libvesk/builtin/models.h"
#include "libvesk/builtin/paths.h"
#include "libvesk/builtin/specialised.h"
#include "libvesk/coder.h"
#include "libvesk/format.h"
#include "libvesk/libvesk.h"
#include "libvesk/predictor.h"
#include "libvesk/vm.h"
#include "support/archive_builder.h"
#include "support/testutil.h"

namespace {

using libvesk::U32;
using libvesk::U8;
using libvesk::VESKL;
using vesktest::Bytes;
using vesktest::VectorReader;
using vesktest::VectorWriter;

// Sets one of the library's switches for the lifetime of the object, then
// restores it.
template <bool (*GET)(), void (*SET)(bool)>
class Switch {
 public:
  explicit Switch(bool on) : was(GET()) { SET(on); }
  ~Switch() { SET(was); }

 private:
  bool was;
};
typedef Switch<libvesk::specialisedCode, libvesk::setSpecialisedCode> SpecialisedCode;
typedef Switch<libvesk::wideVectorCode, libvesk::setWideVectorCode> WideVectorCode;

// The description of a built-in level, with hh and hm replaced when given.
Bytes description(int level, int hh = -1, int hm = -1) {
  Bytes b = vesktest::builtinDescription(level);
  if (hh >= 0) b[2] = U8(hh);
  if (hm >= 0) b[3] = U8(hm);
  return b;
}

void load(VESKL& z, const Bytes& d) {
  VectorReader in(d);
  z.read(&in);
  z.inith();
}

// Text with words, punctuation and repeats, then every byte value: reaches
// both branches of level 3's letter test and every value of m.
Bytes sampleInput() {
  std::string s;
  for (int i = 0; i < 40; ++i)
    s += "The quick brown fox, number " + std::to_string(i * 7919 % 1000) + "; jumps!\n";
  Bytes b(s.begin(), s.end());
  for (int c = 0; c < 256; ++c) b.push_back(U8(c));
  for (int i = 0; i < 700; ++i) b.push_back(U8(i * 37 + (i >> 3)));
  return b;
}

void expectSameMachine(const VESKL& x, const VESKL& y, size_t at) {
  ASSERT_EQ(x.a, y.a) << "after byte " << at;
  ASSERT_EQ(x.b, y.b) << "after byte " << at;
  ASSERT_EQ(x.c, y.c) << "after byte " << at;
  ASSERT_EQ(x.d, y.d) << "after byte " << at;
  ASSERT_EQ(x.f, y.f) << "after byte " << at;
  ASSERT_EQ(x.m.size(), y.m.size());
  ASSERT_EQ(x.h.size(), y.h.size());
  ASSERT_EQ(0, std::memcmp(&x.m[0], &y.m[0], size_t(x.m.size()))) << "m after byte " << at;
  ASSERT_EQ(0, std::memcmp(&x.h[0], &y.h[0], 4 * size_t(x.h.size()))) << "h after byte " << at;
  ASSERT_EQ(0, std::memcmp(&x.r[0], &y.r[0], 4 * 256)) << "r after byte " << at;
}

struct ProgramCase {
  int level, hh, hm;  // -1: the built-in size
};

void PrintTo(const ProgramCase& c, std::ostream* os) {
  *os << "level " << c.level << " hh " << c.hh << " hm " << c.hm;
}

// Every level of the registry as it stands, then the given cases with other
// memory sizes.
std::vector<ProgramCase> everyLevelAnd(std::vector<ProgramCase> resized) {
  std::vector<ProgramCase> cases;
  for (int level = 1; level <= libvesk::BUILTIN_LEVELS; ++level) cases.push_back({level, -1, -1});
  cases.insert(cases.end(), resized.begin(), resized.end());
  return cases;
}

class CompiledProgram : public ::testing::TestWithParam<ProgramCase> {};

// Smaller and larger memories than the built-in ones: the compiled code must
// wrap its accesses by the actual sizes, as the interpreter does.
INSTANTIATE_TEST_SUITE_P(
    Levels, CompiledProgram,
    ::testing::ValuesIn(everyLevelAnd({{2, -1, 4}, {1, 0, 0}, {3, 2, 3}, {3, 7, 12}})));

TEST_P(CompiledProgram, LeavesWhatTheInterpreterLeavesAfterEveryByte) {
  const ProgramCase& p = GetParam();
  VESKL compiled, interpreted;
  load(compiled, description(p.level, p.hh, p.hm));
  load(interpreted, description(p.level, p.hh, p.hm));
  ASSERT_EQ(compiled.builtin, p.level);
  ASSERT_TRUE(compiled.compiled || !libvesk::specialisedCode());
  compiled.compiled = libvesk::specialisedCode();
  interpreted.compiled = false;
  const Bytes input = sampleInput();
  for (size_t i = 0; i < input.size(); ++i) {
    compiled.run(input[i]);
    interpreted.run(input[i]);
    expectSameMachine(compiled, interpreted, i);
  }
}

// A Predictor on its own machine, for one description.
struct Model {
  explicit Model(const Bytes& d) : pr(z) {
    VectorReader in(d);
    z.read(&in);
    pr.init();
  }
  VESKL z;
  libvesk::Predictor pr;
};

class SpecialisedPredictor : public ::testing::TestWithParam<ProgramCase> {};

INSTANTIATE_TEST_SUITE_P(Levels, SpecialisedPredictor,
                         ::testing::ValuesIn(everyLevelAnd({{2, -1, 4}, {3, 2, 3}})));

// The input of the differential tests: the sample, then a long repeat, which
// keeps a match alive past its longest length.
Bytes differentialInput() {
  Bytes input = sampleInput();
  for (int i = 0; i < 300; ++i) input.push_back(input[size_t(i)]);
  return input;
}

void expectSameModel(const libvesk::Predictor& x, const libvesk::Predictor& y, size_t at) {
  ASSERT_EQ(x.c8, y.c8) << "after byte " << at;
  ASSERT_EQ(x.hmap4, y.hmap4) << "after byte " << at;
  for (int j = 0; j < x.z.header[6]; ++j) {
    const libvesk::Component &s = x.comp[j], &g = y.comp[j];
    ASSERT_EQ(x.p[j], y.p[j]) << "p of component " << j << " after byte " << at;
    ASSERT_EQ(s.cxt, g.cxt) << "component " << j << " after byte " << at;
    ASSERT_EQ(s.a, g.a) << "component " << j << " after byte " << at;
    ASSERT_EQ(s.b, g.b) << "component " << j << " after byte " << at;
    ASSERT_EQ(s.c, g.c) << "component " << j << " after byte " << at;
    ASSERT_EQ(s.limit, g.limit) << "component " << j << " after byte " << at;
  }
  expectSameMachine(x.z, y.z, at);
}

// The same bits through both paths: the same probability before every bit,
// and the same contexts and MATCH state after every byte.
TEST_P(SpecialisedPredictor, PredictsWhatTheGenericCodePredictsAtEveryBit) {
  const ProgramCase& c = GetParam();
  const SpecialisedCode on(true);
  Model special(description(c.level, c.hh, c.hm)), generic(description(c.level, c.hh, c.hm));
  ASSERT_EQ(special.pr.path, c.level);
  generic.pr.path = 0;
  generic.z.compiled = false;
  const Bytes input = differentialInput();
  for (size_t i = 0; i < input.size(); ++i) {
    for (int k = 7; k >= 0; --k) {
      const int y = (input[i] >> k) & 1;
      ASSERT_EQ(special.pr.predict(), generic.pr.predict()) << "byte " << i << " bit " << k;
      special.pr.update(y);
      generic.pr.update(y);
    }
    expectSameMachine(special.z, generic.z, i);
  }
  for (int j = 0; j < special.z.header[6]; ++j) {
    const libvesk::Component &s = special.pr.comp[j], &g = generic.pr.comp[j];
    EXPECT_EQ(s.a, g.a) << "component " << j;
    EXPECT_EQ(s.b, g.b) << "component " << j;
    EXPECT_EQ(s.limit, g.limit) << "component " << j;
  }
}

// The bytes of the model's tables and of its machine's memories.
double bytesHeld(const Model& m) {
  double bytes = 4.0 * m.z.h.size() + m.z.m.size();
  for (int j = 0; j < m.z.header[6]; ++j) {
    const libvesk::Component& cr = m.pr.comp[j];
    bytes += 4.0 * cr.cm.size() + cr.ht.size() + 2.0 * cr.a16.size();
  }
  return bytes;
}

// The specialised code pads its mixers' rows to whole vectors of eight
// weights, so a block holds more than its description's memory estimate;
// the whole megabytes that planning counts for it must still cover what
// either path allocates.
TEST(SpecialisedPredictor, TablesFitInTheMegabytesPlannedForTheirLevel) {
  for (int level = 1; level <= libvesk::BUILTIN_LEVELS; ++level) {
    for (bool special : {false, true}) {
      const SpecialisedCode on(special);
      Model m(description(level));
      ASSERT_EQ(m.pr.path, special ? level : 0);
      for (int j = 0, cp = 7; j < m.z.header[6]; cp += libvesk::COMPSIZE[m.z.header[cp]], ++j) {
        if (m.z.header[cp] != libvesk::MIX) continue;
        const libvesk::Component& mix = m.pr.comp[j];
        const int rows = 1 << m.z.header[cp + 1], inputs = m.z.header[cp + 3];
        EXPECT_EQ(mix.stride, special ? (inputs + 7) / 8 * 8 : inputs) << "component " << j;
        EXPECT_EQ(mix.cm.size(), mix.stride * rows) << "component " << j;
      }
      const double planned = int((m.z.memory() + 999999.5) / 1000000) * 1e6;
      EXPECT_LE(bytesHeld(m), planned) << "level " << level << " specialised " << special;
    }
  }
}

// An Encoder and a Decoder on their own machines, for one description.
struct Coders {
  explicit Coders(const Bytes& d) : enc(ze), dec(zd) {
    for (VESKL* z : {&ze, &zd}) {
      VectorReader in(d);
      z->read(&in);
    }
    enc.pr.init();
    dec.pr.init();
    enc.out = &coded;
  }
  // Takes the generic loops and the interpreter from now on.
  void generic() {
    enc.pr.path = dec.pr.path = 0;
    ze.compiled = zd.compiled = false;
  }
  VESKL ze, zd;
  libvesk::Encoder enc;
  libvesk::Decoder dec;
  VectorWriter coded;
};

class FusedLoops : public ::testing::TestWithParam<ProgramCase> {};

// Other sizes copy the machine without the built-in sizes' fast path; the
// last case's memories are too large for the lookahead's copy, so its
// compression runs the machine itself.
INSTANTIATE_TEST_SUITE_P(Levels, FusedLoops,
                         ::testing::ValuesIn(everyLevelAnd({{2, -1, 4}, {3, 2, 3}, {3, 11, 13}})));

// The coder's fused loops themselves, as compression and decompression run
// them (the level's unrolling, speculation, guesses and lookahead, both builds),
// against the generic loops: the same coder registers and the same model
// state after every byte. The registers pin down every bit's probability: at
// each bit the range spans at least 2^24, so a different probability moves
// the bound that the bit keeps.
TEST_P(FusedLoops, CodeWhatTheGenericLoopsCodeAfterEveryByte) {
  const ProgramCase& c = GetParam();
  const Bytes d = description(c.level, c.hh, c.hm);
  const Bytes input = differentialInput();
  for (bool wide : {false, true}) {
    const SpecialisedCode on(true);
    const WideVectorCode vectors(wide);
    Coders fused(d), generic(d);
    ASSERT_EQ(fused.enc.pr.path, c.level);
    ASSERT_EQ(fused.dec.pr.path, c.level);
    generic.generic();

    // Compression: byte by byte, then in runs long enough for the lookahead.
    size_t at = 0;
    for (; at < input.size() / 2; ++at) {
      fused.enc.encodeBytes(&input[at], 1);
      generic.enc.encodeByte(input[at]);
      ASSERT_EQ(fused.enc.low, generic.enc.low) << "after byte " << at << " wide " << wide;
      ASSERT_EQ(fused.enc.high, generic.enc.high) << "after byte " << at << " wide " << wide;
      expectSameModel(fused.enc.pr, generic.enc.pr, at);
    }
    for (size_t run = 1; at < input.size(); at += run, run = run % 37 + 5) {
      run = std::min(run, input.size() - at);
      fused.enc.encodeBytes(&input[at], int(run));
      for (size_t k = 0; k < run; ++k) generic.enc.encodeByte(input[at + k]);
      ASSERT_EQ(fused.enc.low, generic.enc.low) << "after byte " << at + run - 1;
      ASSERT_EQ(fused.enc.high, generic.enc.high) << "after byte " << at + run - 1;
      expectSameModel(fused.enc.pr, generic.enc.pr, at + run - 1);
    }
    ASSERT_EQ(fused.coded.bytes, generic.coded.bytes) << "wide " << wide;

    // Decompression of what both wrote.
    generic.enc.encodeByte(-1);
    Bytes coded = generic.coded.bytes;
    coded.insert(coded.end(), 4, 0);
    VectorReader fusedIn(coded), genericIn(coded);
    fused.dec.in = &fusedIn;
    generic.dec.in = &genericIn;
    for (size_t i = 0; i < input.size(); ++i) {
      ASSERT_EQ(fused.dec.decodeByte(), input[i]) << "byte " << i << " wide " << wide;
      ASSERT_EQ(generic.dec.decodeByte(), input[i]) << "byte " << i;
      ASSERT_EQ(fused.dec.low, generic.dec.low) << "after byte " << i;
      ASSERT_EQ(fused.dec.high, generic.dec.high) << "after byte " << i;
      ASSERT_EQ(fused.dec.curr, generic.dec.curr) << "after byte " << i;
      expectSameModel(fused.dec.pr, generic.dec.pr, i);
    }
    EXPECT_EQ(fused.dec.decodeByte(), -1);
  }
}

Bytes compress(const Bytes& input, int level) {
  VectorReader in(input);
  VectorWriter out;
  libvesk::compressStream(&in, &out, level);
  return out.bytes;
}

Bytes decompress(const Bytes& archive) {
  VectorReader in(archive);
  VectorWriter out;
  libvesk::decompressStream(&in, &out);
  return out.bytes;
}

// Through the generic code, the specialised code built for every processor,
// and (where the processor has them) its build for wide vectors.
TEST(SpecialisedArchives, AreTheGenericArchivesAndDecodeThroughEitherPath) {
  Bytes input = sampleInput();
  for (int i = 0; i < 3; ++i) input.insert(input.end(), input.begin(), input.begin() + 2000);
  for (int level = 1; level <= libvesk::BUILTIN_LEVELS; ++level) {
    Bytes generic;
    {
      const SpecialisedCode off(false);
      generic = compress(input, level);
      EXPECT_EQ(decompress(generic), input) << "level " << level;
    }
    for (bool wide : {false, true}) {
      const SpecialisedCode on(true);
      const WideVectorCode vectors(wide);
      EXPECT_EQ(compress(input, level), generic) << "level " << level << " wide " << wide;
      EXPECT_EQ(decompress(generic), input) << "level " << level << " wide " << wide;
    }
  }
}

// Level 3 with the CONST value changed by one: no longer the built-in model,
// so the generic code runs, and still codes correctly.
TEST(SpecialisedArchives, OneDifferingByteTakesTheGenericPath) {
  Bytes d = description(3);
  ASSERT_EQ(d[7], libvesk::CONST);
  d[8] = U8(d[8] + 1);
  const SpecialisedCode on(true);
  Model m(d);
  EXPECT_EQ(m.z.builtin, 0);
  EXPECT_EQ(m.pr.path, 0);
  EXPECT_FALSE(m.z.compiled);

  const Bytes input = sampleInput();
  VectorReader in(input);
  VectorWriter out;
  libvesk::Compressor c;
  c.setOutput(&out);
  c.setInput(&in);
  c.beginBlock(reinterpret_cast<const char*>(d.data()));
  c.beginSegment();
  c.writePostProcessing();
  c.compress();
  c.finishSegment();
  c.finishBlock();
  EXPECT_EQ(decompress(out.bytes), input);
}

// Blocks of levels 1, 3, a non-built-in model and 2 in one stream: each block
// is recognised afresh and decodes through its own path.
TEST(SpecialisedArchives, ConsecutiveBlocksTakeTheirOwnPaths) {
  const SpecialisedCode on(true);
  Bytes custom = description(2);
  custom[custom.size() - 4] = 7;  // shl 7 instead of shl 8 for the mixer's context
  ASSERT_EQ(custom[custom.size() - 5], 207);
  const Bytes input = sampleInput();
  const Bytes* models[] = {nullptr, nullptr, &custom, nullptr};
  const int levels[] = {1, 3, 0, 2};
  Bytes archive;
  for (int b = 0; b < 4; ++b) {
    VectorReader in(input);
    VectorWriter out;
    libvesk::Compressor c;
    c.setOutput(&out);
    c.setInput(&in);
    if (models[b])
      c.beginBlock(reinterpret_cast<const char*>(models[b]->data()));
    else
      c.beginBlock(levels[b]);
    c.beginSegment();
    c.writePostProcessing();
    c.compress();
    c.finishSegment();
    c.finishBlock();
    archive.insert(archive.end(), out.bytes.begin(), out.bytes.end());
  }
  VectorReader in(archive);
  libvesk::Decompressor d;
  d.setInput(&in);
  for (int b = 0; b < 4; ++b) {
    ASSERT_TRUE(d.seekBlock()) << "block " << b;
    EXPECT_EQ(d.builtinModel(), levels[b]) << "block " << b;
    VectorWriter out;
    d.setOutput(&out);
    ASSERT_TRUE(d.nextSegment());
    d.readSegmentComment();
    d.decompress();
    d.readSegmentTrailer();
    EXPECT_FALSE(d.nextSegment());
    EXPECT_EQ(out.bytes, input) << "block " << b;
  }
  EXPECT_FALSE(d.seekBlock());
}

#ifdef VESK_LANES
// The ISSE weight steps in lanes against the scalar steps, over the values
// where the arithmetic could go wrong: the clamps at both ends, the largest
// inputs and errors of both signs, and rounding of negative steps. A group
// of three leaves its fourth lanes' memory alone.
TEST(IsseLanes, TrainAsTheScalarStepsDo) {
  const int weights[] = {0, 1, -1, 65536, 524287, -524288, 524000, -524000, 300000, -7};
  const int inputs[] = {0, 1, -1, 2047, -2048, 1000, -999};
  const int errors[] = {0, 1, -1, 15, -16, -17, 32767, -32767, 12345, -4097};
  int checked = 0;
  for (int w0 : weights)
    for (int w1 : weights)
      for (int x : inputs)
        for (int e : errors) {
          // Three ISSEs with different values; the fourth pair is a sentinel.
          U32 mem[4][2] = {{U32(w0), U32(w1)},
                           {U32(w1), U32(w0)},
                           {U32(-w0), U32(w1 / 3)},
                           {0xDEADBEEF, 0xFEEDFACE}};
          U32* const w[3] = {mem[0], mem[1], mem[2]};
          const int pj[3] = {x, -x, x / 2};
          const int err[3] = {e, -e, e / 2};
          U32 expect[3][2];
          for (int k = 0; k < 3; ++k) {
            expect[k][0] = U32(libvesk::trainedWeight(int(mem[k][0]), pj[k], err[k]));
            expect[k][1] = U32(libvesk::clamp19(int(mem[k][1]) + ((err[k] + 16) >> 5)));
          }
          libvesk::trainIsseGroup<3, 0>(w, pj, err);
          for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(mem[k][0], expect[k][0]) << w0 << " " << w1 << " " << x << " " << e;
            ASSERT_EQ(mem[k][1], expect[k][1]) << w0 << " " << w1 << " " << x << " " << e;
          }
          ASSERT_EQ(mem[3][0], 0xDEADBEEFu);
          ASSERT_EQ(mem[3][1], 0xFEEDFACEu);
          ++checked;
        }
  EXPECT_EQ(checked, 10 * 10 * 7 * 10);
}

// Level 3's MIX2 and SSE steps in lanes against each record's own training,
// where lanes could go wrong and the coding tests rarely go: MIX2 weights
// pushed past both limits by the largest errors and input differences of
// either sign, and SSE counters at counts 0, 1, just below, at and beyond the
// count limit, with probabilities at both ends (the product then wraps).
TEST(Mix2AndSseLanes, TrainAsTheRecordsTrain) {
  constexpr int L = 3;
  constexpr libvesk::TypeList mix2s = libvesk::typeList<L, libvesk::MIX2>();
  constexpr libvesk::TypeList sses = libvesk::typeList<L, libvesk::SSE>();
  static_assert(mix2s.n == 3 && sses.n == 2, "the lists the lanes are built for");
  Model lanes(description(L)), records(description(L));
  const libvesk::Contexts h(lanes.z.h);
  const int weights[] = {0, 1, 100, 32768, 65534, 65535};
  const int inputs[] = {-2048, -2047, -1, 0, 1, 2046, 2047};
  const U32 counters[] = {0u,          1u,          1019u,       1020u,       1023u,
                          0xFFFFFC00u, 0xFFFFFFFFu, 0xFFFE03FBu, 0x00020001u, 0x8000FFFEu};
  int checked = 0, atZero = 0, atTop = 0;
  for (int y = 0; y < 2; ++y)
    for (int w = 0; w < 6; ++w)
      for (int a : inputs)
        for (int b : inputs)
          for (U32 t : counters) {
            for (Model* m : {&lanes, &records}) {
              libvesk::Predictor& pr = m->pr;
              // MIX2 17 weighs p[15] = a against p[16] = b and predicted b,
              // 19 weighs b against a and predicted a, 21 a against b.
              const int p[] = {a, b, b, a, a, b, b};
              for (int i = 15; i < 22; ++i) pr.p[i] = p[i - 15];
              for (int k = 0; k < mix2s.n; ++k) {
                libvesk::Component& cr = pr.comp[mix2s.at[k]];
                cr.cxt = cr.a16.size() > 1 ? 77 : 0;
                cr.a16[cr.cxt] = libvesk::U16(weights[(w + k) % 6]);
              }
              for (int k = 0; k < sses.n; ++k) {
                libvesk::Component& cr = pr.comp[sses.at[k]];
                cr.cxt = 32 * (k + 3) + (k == 0 ? 0 : 31);
                cr.cm[cr.cxt] = k == 0 ? t : ~t ^ 1023u;  // the same count
              }
            }
            libvesk::Chosen<L> chosen;
            libvesk::noteChosen<L, 17>(lanes.pr, 1, chosen);
            libvesk::noteChosen<L, 19>(lanes.pr, 1, chosen);
            libvesk::noteChosen<L, 21>(lanes.pr, 1, chosen);
            libvesk::noteChosen<L, 18>(lanes.pr, 1, chosen);
            libvesk::noteChosen<L, 20>(lanes.pr, 1, chosen);
            libvesk::updateMix2sInLanes<L>(lanes.pr, chosen, y,
                                           std::make_integer_sequence<int, 3>());
            libvesk::updateSsesInLanes<L>(lanes.pr, chosen, y,
                                          std::make_integer_sequence<int, 2>());
            libvesk::Predictor& pr = records.pr;
            libvesk::updateComponent<libvesk::MIX2>(pr, libvesk::BuiltinRecord<L, 17>(), 17, h, 1,
                                                    y);
            libvesk::updateComponent<libvesk::MIX2>(pr, libvesk::BuiltinRecord<L, 19>(), 19, h, 1,
                                                    y);
            libvesk::updateComponent<libvesk::MIX2>(pr, libvesk::BuiltinRecord<L, 21>(), 21, h, 1,
                                                    y);
            libvesk::updateComponent<libvesk::SSE>(pr, libvesk::BuiltinRecord<L, 18>(), 18, h, 1,
                                                   y);
            libvesk::updateComponent<libvesk::SSE>(pr, libvesk::BuiltinRecord<L, 20>(), 20, h, 1,
                                                   y);
            for (int i : {17, 19, 21}) {
              const libvesk::Component &x = lanes.pr.comp[i], &e = pr.comp[i];
              ASSERT_EQ(x.a16[x.cxt], e.a16[e.cxt])
                  << "MIX2 " << i << " y " << y << " weight " << weights[w] << " " << a << " " << b;
              atZero += e.a16[e.cxt] == 0;
              atTop += e.a16[e.cxt] == 65535;
            }
            for (int i : {18, 20}) {
              const libvesk::Component &x = lanes.pr.comp[i], &e = pr.comp[i];
              ASSERT_EQ(x.cm[x.cxt], e.cm[e.cxt]) << "SSE " << i << " y " << y << " counter " << t;
            }
            ++checked;
          }
  EXPECT_EQ(checked, 2 * 6 * 7 * 7 * 10);
  EXPECT_GT(atZero, 0);  // the limits were reached
  EXPECT_GT(atTop, 0);
}
#endif

}  // namespace
