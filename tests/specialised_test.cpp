// The code specialised for the built-in models against the generic code: the
// compiled context programs against the interpreter, after every byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libvesk/builtin/models.h"
#include "libvesk/vm.h"
#include "support/testutil.h"

namespace {

using libvesk::U32;
using libvesk::U8;
using libvesk::VESKL;
using vesktest::Bytes;
using vesktest::VectorReader;

// The description of a built-in level, with hh and hm replaced when given.
Bytes description(int level, int hh = -1, int hm = -1) {
  const char* d = libvesk::builtinModel(level);
  Bytes b(d, d + (d[0] & 255) + 256 * (d[1] & 255) + 2);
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

class CompiledProgram : public ::testing::TestWithParam<ProgramCase> {};

// Smaller and larger memories than the built-in ones: the compiled code must
// wrap its accesses by the actual sizes, as the interpreter does.
INSTANTIATE_TEST_SUITE_P(Levels, CompiledProgram,
                         ::testing::Values(ProgramCase{1, -1, -1}, ProgramCase{2, -1, -1},
                                           ProgramCase{3, -1, -1}, ProgramCase{2, -1, 4},
                                           ProgramCase{1, 0, 0}, ProgramCase{3, 2, 3},
                                           ProgramCase{3, 7, 12}));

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

}  // namespace
