// The compile-time analysis of how a context program's contexts depend on
// its input byte (builtin/slopes.h), which lets the decoder's guesses of the
// next byte share one run of the program: every program it calls linear
// must give, from any state, the contexts of x + k as those of x plus k
// times the slopes; programs that mix the byte in otherwise must not be
// called linear.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "libvesk/builtin/models.h"
#include "libvesk/builtin/slopes.h"
#include "libvesk/instructions.h"
#include "libvesk/libvesk.h"

namespace {

using libvesk::InputSlopes;
using libvesk::MachineState;
using libvesk::U32;
using libvesk::U8;

// A program with h of 2^HH words and m of 2^HM bytes, as the analysis reads
// a description.
template <int HH, int HM, U8... CODE>
struct Program {
  static constexpr U8 bytes[sizeof...(CODE) + 1] = {CODE..., 0};
  static constexpr U8 byte(int k) { return k == 2 ? U8(HH) : k == 3 ? U8(HM) : U8(0); }
  static constexpr U8 code(int k) { return bytes[k]; }
  static std::vector<U8> program() { return {CODE...}; }
};

// Runs code (forward jumps only, as in the compiled programs) on s.
void runCode(const std::vector<U8>& code, MachineState& s) {
  for (size_t pc = 0; pc < code.size();) {
    const int op = code[pc];
    const U32 n = libvesk::instructionLength(op) > 1 ? code[pc + 1] : 0;
    size_t next = pc + size_t(libvesk::instructionLength(op));
    const libvesk::Action act = libvesk::execute(s, op, n);
    if (act == libvesk::HALT) return;
    if (act == libvesk::JUMP) next += size_t(int(n) - (n >= 128 ? 256 : 0));
    ASSERT_TRUE(act == libvesk::NEXT || act == libvesk::JUMP) << "opcode " << op;
    pc = next;
  }
}

// From a machine state (registers b, c, d, f and memories h, m), the
// contexts left by running code on x + k must be those left by x plus k
// times the slopes, for every even x + k within a byte.
void expectLinearFrom(const std::vector<U8>& code, const InputSlopes& slopes, U32 b, U32 c, U32 d,
                      int f, const std::vector<U32>& h, const std::vector<U8>& m,
                      const char* where) {
  for (int x = 0; x < 256; x += 8) {
    std::vector<U32> base;
    for (int k = 0; k < 8; ++k) {
      std::vector<U32> hk = h;
      std::vector<U8> mk = m;
      MachineState s{U32(x + k),        b,      c, d, f, mk.data(), U32(m.size() - 1), hk.data(),
                     U32(h.size() - 1), nullptr};
      runCode(code, s);
      if (k == 0) base = hk;
      for (size_t i = 0; i < h.size(); ++i)
        ASSERT_EQ(hk[i], base[i] + U32(k) * slopes.slope[i])
            << where << ": word " << i << " for byte " << x + k;
    }
  }
}

template <typename P>
void expectLinearOnRandomStates(const char* name) {
  constexpr InputSlopes slopes = libvesk::inputSlopesOf<P>();
  ASSERT_TRUE(slopes.linear) << name;
  const unsigned seed = unsigned(::testing::UnitTest::GetInstance()->random_seed());
  std::mt19937 rng(seed);
  auto next = [&rng] { return U32(rng()); };
  for (int t = 0; t < 20; ++t) {
    std::vector<U32> h(size_t(1) << P::byte(2));
    std::vector<U8> m(size_t(1) << P::byte(3));
    for (U32& w : h) w = next();
    for (U8& v : m) v = U8(next());
    const U32 b = next(), c = next(), d = next();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    expectLinearFrom(P::program(), slopes, b, c, d, int(next() & 1), h, m, name);
  }
}

// The built-in programs as the decoder sees them: on the states that real
// input leaves, every level called linear gives every guess from one run.
// Levels 1 and 2 hash the byte in with hashm alone, so they are linear;
// level 3 branches on whether the byte is a letter, so it is not.
TEST(InputSlopes, BuiltinProgramsGiveEveryGuessFromOneRun) {
  EXPECT_TRUE(libvesk::inputSlopes<1>().linear);
  EXPECT_TRUE(libvesk::inputSlopes<2>().linear);
  EXPECT_FALSE(libvesk::inputSlopes<3>().linear);
  // Level 2's contexts: byte orders 1 to 5 hashed from the new byte on,
  // order 7, and the byte shifted left by 8; word 0 is never written.
  constexpr InputSlopes two = libvesk::inputSlopes<2>();
  const U32 k = 773;
  const U32 expected[8] = {
      0, k, k * k, k * k * k, k * k * k * k, k * k * k * k * k, k * k * k * k * k * k * k, 256};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(two.slope[i], expected[i]) << "word " << i;

  for (int level = 1; level <= libvesk::BUILTIN_LEVELS; ++level) {
    libvesk::withLevel(level, [](auto l) {
      constexpr int L = decltype(l)::value;
      using Layout = libvesk::BuiltinLayout<L>;
      constexpr InputSlopes slopes = libvesk::inputSlopes<L>();
      if constexpr (slopes.linear) {
        std::vector<U8> code;
        for (int i = 0; i < Layout::codeLength; ++i) code.push_back(Layout::code(i));
        std::vector<U32> h(size_t(1) << Layout::byte(2));
        std::vector<U8> m(size_t(1) << Layout::byte(3));
        U32 b = 0, c = 0, d = 0;
        int f = 0;
        for (int i = 0; i < 3000; ++i) {
          const int byte = (i * 7 + (i >> 4) * 13) & 255;
          if (i % 97 == 0) expectLinearFrom(code, slopes, b, c, d, f, h, m, "built-in");
          MachineState s{U32(byte),         b,      c, d, f, m.data(), U32(m.size() - 1), h.data(),
                         U32(h.size() - 1), nullptr};
          runCode(code, s);
          b = s.b;
          c = s.c;
          d = s.d;
          f = s.f;
        }
      }
    });
  }
}

// Programs the analysis must follow: the byte through registers, swaps,
// subtraction, not, a constant shift and multiplication, a cell written and
// read back at the same address by two registers of one origin, words of h
// that the run does not touch, and a forward jump over a step that would
// spoil it.
TEST(InputSlopes, LinearProgramsAreRecognised) {
  // mov mb,a; clr a; clr d; hashm; mov hd,a; halt
  expectLinearOnRandomStates<Program<1, 2, 96, 4, 28, 59, 112, 56>>("hashm");
  // mov c,b; mov mb,a; mov a,mc; not a; shl 3; mul 5; sub b; mov d,1; swap hd;
  // dec d; mov hd,a: word 1 gets the result, word 0 the old word 1
  expectLinearOnRandomStates<
      Program<2, 2, 81, 96, 69, 3, 207, 3, 151, 5, 137, 95, 1, 48, 26, 112, 56>>("arithmetic");
  // mov d,1; swap c; mov hd,c; add hd; jmp +1; mul a (skipped); dec d; mov hd,a
  expectLinearOnRandomStates<Program<1, 0, 95, 1, 16, 114, 134, 63, 1, 144, 26, 112, 56>>("jump");
}

// Programs the analysis must not call linear, each for one reason.
template <typename P>
bool linear() {
  return libvesk::inputSlopesOf<P>().linear;
}

TEST(InputSlopes, NonlinearProgramsAreRefused) {
  struct Case {
    bool linear;
    const char* why;
  };
  const Case cases[] = {
      // Each program first clears d, so that the word it writes is known.
      // and 15: a bitwise step on the byte
      {linear<Program<1, 2, 28, 175, 15, 112, 56>>(), "and with a constant"},
      // inc a; mov mb,a; mov a,mb: x + 1 stored in a byte wraps at 255
      {linear<Program<1, 2, 28, 1, 96, 68, 112, 56>>(), "a byte of x + 1"},
      // mov mb,a; clr a; mov a,mc: b and c may name the same cell
      {linear<Program<1, 2, 28, 96, 4, 69, 112, 56>>(), "cells of two origins"},
      // mov b,a; mov mb,a: a cell addressed by x itself
      {linear<Program<1, 2, 28, 72, 96, 112, 56>>(), "an address that depends on x"},
      // gt 64; jif +1; inc a: a branch
      {linear<Program<1, 2, 28, 239, 64, 39, 1, 1, 112, 56>>(), "a conditional jump"},
      // mov d,b; mov hd,a: the word written is not known
      {linear<Program<1, 2, 89, 112, 56>>(), "a word of h at an unknown index"},
      // mul a: x squared
      {linear<Program<1, 2, 28, 144, 112, 56>>(), "a product of x with itself"},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.linear) << c.why;
}

}  // namespace
