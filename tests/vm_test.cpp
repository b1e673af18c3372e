// The VESKL machine: the register values the built-in programs leave, every
// opcode's semantics and length, the failures, and the execution credit.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "libvesk/builtin/models.h"
#include "libvesk/instructions.h"
#include "libvesk/vm.h"
#include "support/archive_builder.h"
#include "support/testutil.h"

namespace {

using libvesk::MemoryReader;
using libvesk::U32;
using libvesk::U8;
using libvesk::VESKL;
using vesktest::Bytes;
using vesktest::Description;
using vesktest::errorOf;
using vesktest::VectorReader;

// Loads code (its END byte appended here) as a description without components,
// with h of 2^hbits words and m of 2^mbits bytes for both programs, and
// prepares the machine for the context program.
void load(VESKL& z, const Bytes& code, int hbits = 1, int mbits = 2) {
  VectorReader in(Description().sizes(hbits, mbits, hbits, mbits).program(code).bytes());
  z.read(&in);
  z.inith();
}

void loadBuiltin(VESKL& z, int level) {
  MemoryReader in(libvesk::builtinModel(level));
  z.read(&in);
  z.inith();
}

TEST(VMTest, LevelOneAfterTwoBytes) {
  VESKL z;
  loadBuiltin(z, 1);
  z.run(97);
  EXPECT_EQ(Bytes(z.m.begin(), z.m.end()), (Bytes{97, 0, 0, 0}));
  EXPECT_EQ(z.h(0), 0x15B6A379u);
  EXPECT_EQ(z.h(1), 0x578160D1u);
  EXPECT_EQ(z.a, 0x578160D1u);
  EXPECT_EQ(z.b, 0xFFFFFFFDu);
  EXPECT_EQ(z.c, 0u);
  EXPECT_EQ(z.d, 1u);
  z.run(98);
  EXPECT_EQ(Bytes(z.m.begin(), z.m.end()), (Bytes{97, 98, 0, 0}));
  EXPECT_EQ(z.h(0), 0x15C0E677u);
  EXPECT_EQ(z.h(1), 0xE749AF9Fu);
  EXPECT_EQ(z.b, 0xFFFFFFFAu);
}

TEST(VMTest, LevelThreeAfterTwoBytes) {
  VESKL z;
  loadBuiltin(z, 3);
  z.run(97);
  z.run(98);
  const auto H = [](U32 x, U32 y) { return (x + y + 512) * 773; };
  EXPECT_EQ(z.h(9), (65u * 20 + 66) * 20);  // the word so far, folded to upper case
  EXPECT_EQ(z.h(10), 0x1493A7A3u);
  EXPECT_EQ(z.h(10), H(H(0, 65), 66));
  EXPECT_EQ(z.h(11), 470757u);
  EXPECT_EQ(z.h(12), 395776u);
  EXPECT_EQ(z.h(13), 395776u);
  EXPECT_EQ(z.h(14), 0x12423C00u);
  EXPECT_EQ(z.h(15), 50176u);
  EXPECT_EQ(z.h(20), 50176u);
  for (int i : {0, 1, 16, 17, 18, 19}) EXPECT_EQ(z.h(i), 0u) << "h[" << i << "]";
  for (int i = 21; i < 32; ++i) EXPECT_EQ(z.h(i), 0u) << "h[" << i << "]";
  // The byte hashes of the program: h[2] the last byte, h[3] the last two.
  EXPECT_EQ(z.h(2), H(0, 98));
  EXPECT_EQ(z.h(3), H(H(0, 98), 97));
  // From the listing: c counts the bytes, d ends at 20, a holds 98 << 9, and b
  // was last set to c - 431.
  EXPECT_EQ(z.a, 50176u);
  EXPECT_EQ(z.b, 2u - 431u);
  EXPECT_EQ(z.c, 2u);
  EXPECT_EQ(z.d, 20u);
  EXPECT_EQ(z.m(1), 97);
  EXPECT_EQ(z.m(2), 98);
}

// The machine state a small test program sees: m of 4 bytes and h of 2 words.
struct State {
  U32 a = 0, b = 0, c = 0, d = 0;
  int f = 0;
  U8 m[4] = {};
  U32 h[2] = {};
  bool operator==(const State& o) const {
    return a == o.a && b == o.b && c == o.c && d == o.d && f == o.f && m[0] == o.m[0] &&
           m[1] == o.m[1] && m[2] == o.m[2] && m[3] == o.m[3] && h[0] == o.h[0] && h[1] == o.h[1];
  }
};

std::ostream& operator<<(std::ostream& os, const State& s) {
  os << std::hex << "a=" << s.a << " b=" << s.b << " c=" << s.c << " d=" << s.d << " f=" << s.f
     << " m={" << int(s.m[0]) << "," << int(s.m[1]) << "," << int(s.m[2]) << "," << int(s.m[3])
     << "} h={" << s.h[0] << "," << s.h[1] << "}";
  return os << std::dec;
}

// Runs code followed by halt from the state before and returns the state after.
State runFrom(const Bytes& code, const State& before) {
  Bytes program = code;
  program.push_back(56);
  VESKL z;
  load(z, program);
  z.b = before.b;
  z.c = before.c;
  z.d = before.d;
  z.f = before.f;
  for (int i = 0; i < 4; ++i) z.m[i] = before.m[i];
  for (int i = 0; i < 2; ++i) z.h[i] = before.h[i];
  z.run(before.a);
  return State{z.a, z.b, z.c, z.d, z.f, {z.m[0], z.m[1], z.m[2], z.m[3]}, {z.h[0], z.h[1]}};
}

TEST(VMTest, InstructionSemantics) {
  // b, c and d beyond the sizes show that every access is masked: b = 6 and
  // c = 5 reach m[2] and m[1], d = 3 reaches h[1].
  const struct {
    const char* what;
    Bytes code;
    State before, after;
  } cases[] = {
      {"hashm from zero", {59}, {}, {395776}},
      {"hashm masked", {59}, {5, 6, 0, 0, 0, {0, 0, 7, 0}}, {405052, 6, 0, 0, 0, {0, 0, 7, 0}}},
      {"hashh", {60}, {2, 0, 0, 3, 0, {}, {0, 10}}, {2, 0, 0, 3, 0, {}, {0, 405052}}},
      {"div n by 0", {159, 0}, {7}, {0}},
      {"mod n by 0", {167, 0}, {7}, {0}},
      {"div b by 0", {153}, {7}, {0}},
      {"div n", {159, 2}, {7}, {3}},
      {"mod c", {162}, {7, 0, 4}, {3, 0, 4}},
      {"div a", {152}, {7}, {1}},
      {"div a of 0", {152}, {0}, {0}},
      {"mod a", {160}, {7}, {0}},
      {"div is unsigned", {159, 2}, {0xFFFFFFFE}, {0x7FFFFFFF}},
      {"shl 32 shifts by 0", {207, 32}, {5}, {5}},
      {"shl 33 shifts by 1", {207, 33}, {5}, {10}},
      {"shr 33 is logical", {215, 33}, {0x80000000}, {0x40000000}},
      {"shl a by its low bits", {200}, {33}, {66}},
      {"shr b", {209}, {0x80, 36}, {0x08, 36}},
      {"swap b", {8}, {1, 2}, {2, 1}},
      {"swap mb", {32}, {0x12345678, 1, 0, 0, 0, {0, 0x9A}}, {0x1234569A, 1, 0, 0, 0, {0, 0x78}}},
      {"swap mc", {40}, {0x1FF, 0, 5, 0, 0, {0, 3}}, {0x103, 0, 5, 0, 0, {0, 0xFF}}},
      {"swap hd", {48}, {1, 0, 0, 3, 0, {}, {0, 9}}, {9, 0, 0, 3, 0, {}, {0, 1}}},
      {"inc mb wraps", {33}, {0, 0, 0, 0, 0, {255}}, {}},
      {"dec mb wraps", {34}, {}, {0, 0, 0, 0, 0, {255}}},
      {"not mc", {43}, {0, 0, 0, 0, 0, {0x0F}}, {0, 0, 0, 0, 0, {0xF0}}},
      {"clr mb", {36}, {0, 0, 0, 0, 0, {9}}, {}},
      {"dec a wraps", {2}, {0}, {0xFFFFFFFF}},
      {"inc a wraps", {1}, {0xFFFFFFFF}, {0}},
      {"not a", {3}, {0xF0F0F0F0}, {0x0F0F0F0F}},
      {"inc hd", {49}, {0, 0, 0, 1, 0, {}, {0, 0xFFFFFFFF}}, {0, 0, 0, 1, 0, {}, {0, 0}}},
      {"not hd", {51}, {}, {0, 0, 0, 0, 0, {}, {0xFFFFFFFF, 0}}},
      {"clr b, c, d, hd",
       {12, 20, 28, 52},
       {1, 2, 3, 4, 0, {}, {5, 6}},
       {1, 0, 0, 0, 0, {}, {0, 6}}},
      {"gt is unsigned", {239, 0}, {0xFFFFFFFF}, {0xFFFFFFFF, 0, 0, 0, 1}},
      {"lt is unsigned", {231, 1}, {0xFFFFFFFF, 0, 0, 0, 1}, {0xFFFFFFFF}},
      {"eq a", {216}, {5}, {5, 0, 0, 0, 1}},
      {"lt a", {224}, {5, 0, 0, 0, 1}, {5}},
      {"gt a", {232}, {5, 0, 0, 0, 1}, {5}},
      {"eq mb", {220}, {7, 0, 0, 0, 0, {7}}, {7, 0, 0, 0, 1, {7}}},
      {"mov mb,hd keeps 8 bits",
       {102},
       {0, 0, 0, 0, 0, {}, {0x12345678}},
       {0, 0, 0, 0, 0, {0x78}, {0x12345678}}},
      {"mov hd,mb zero-extends", {116}, {0, 0, 0, 0, 0, {0xFF}}, {0, 0, 0, 0, 0, {0xFF}, {0xFF}}},
      {"mov mc,n", {111, 200}, {0, 0, 1}, {0, 0, 1, 0, 0, {0, 200}}},
      {"mov mb,a keeps 8 bits", {96}, {0x1234}, {0x1234, 0, 0, 0, 0, {0x34}}},
      {"mov a,mc", {69}, {0, 0, 2, 0, 0, {0, 0, 77}}, {77, 0, 2, 0, 0, {0, 0, 77}}},
      {"mov d,n; mov b,d; mov c,a", {95, 9, 75, 80}, {4}, {4, 9, 4, 9}},
      {"mov a,a and mov hd,hd", {64, 118}, {3, 0, 0, 0, 0, {}, {7}}, {3, 0, 0, 0, 0, {}, {7}}},
      {"mov mb,mb and mov mc,mc", {100, 109}, {0, 0, 1, 0, 0, {4, 5}}, {0, 0, 1, 0, 0, {4, 5}}},
      {"str then ldr", {55, 7, 4, 23, 7}, {42}, {0, 0, 42}},
      {"ldr of an unset register", {15, 200}, {0, 5}, {0, 0}},
      {"add a doubles", {128}, {3}, {6}},
      {"mul a squares", {144}, {0x10001}, {0x20001}},
      {"mul n wraps", {151, 2}, {0x80000000}, {0}},
      {"sub n wraps", {143, 1}, {0}, {0xFFFFFFFF}},
      {"sub a, xor a, andn a", {136, 3, 192, 3, 176}, {9}, {0}},
      {"and a, or a", {168, 184}, {9}, {9}},
      {"andn n", {183, 32}, {0x61}, {0x41}},
      {"or mb, xor hd, add d",
       {188, 198, 131},
       {0x10, 0, 0, 1, 0, {0x01}, {0, 0x100}},
       {0x112, 0, 0, 1, 0, {0x01}, {0, 0x100}}},
      {"jif not taken skips its operand", {39, 1, 1}, {0}, {1}},
      {"jif taken", {39, 1, 1}, {0, 0, 0, 0, 1}, {0, 0, 0, 0, 1}},
      {"jifnot taken", {47, 1, 1}, {0}, {0}},
      {"jifnot not taken", {47, 1, 1}, {0, 0, 0, 0, 1}, {1, 0, 0, 0, 1}},
      {"jmp forward", {63, 1, 1}, {0}, {0}},
      {"counted loop with jif back", {1, 231, 5, 39, 251}, {0}, {5}},
      {"ljmp 0 0 continues at the start", {1, 239, 3, 39, 3, 255, 0, 0}, {0}, {4, 0, 0, 0, 1}},
      {"out without output or sha1", {57}, {65}, {65}},
  };
  for (const auto& c : cases) EXPECT_EQ(runFrom(c.code, c.before), c.after) << c.what;
}

// Every opcode is valid or invalid exactly as the instruction grid says, and
// valid ones have the stated length: each program below halts only if the
// instruction took exactly that many bytes.
TEST(VMTest, EveryOpcodeHasItsValidityAndLength) {
  const auto invalid = [](int op) {
    if (op == 0 || (op >= 120 && op <= 127) || (op >= 240 && op <= 254)) return true;
    if (op < 56) return op % 8 == 5 || op % 8 == 6;
    return op == 58 || op == 61 || op == 62;
  };
  for (int op = 0; op < 256; ++op) {
    const Bytes code = op == 255     ? Bytes{255, 3, 0, 56}  // ljmp to the halt
                       : op % 8 == 7 ? Bytes{U8(op), 0, 56}
                                     // operand 0: a jump by 0 lands on the halt
                                     : Bytes{U8(op), 56};
    VESKL z;
    load(z, code);
    EXPECT_EQ(errorOf([&] { z.run(1); }), invalid(op) ? "VESKL execution error" : "")
        << "opcode " << op;
  }
}

// The compiled programs accept only the opcodes isPlainInstruction admits,
// on the promise that execute() then always just goes on: checked here over
// every opcode, with the flag both ways (it decides the conditional jumps).
TEST(VMTest, PlainInstructionsAreExactlyThoseThatAlwaysGoOn) {
  for (int op = 0; op < 256; ++op) {
    bool next = true;
    for (int f : {0, 1}) {
      U8 m[4] = {};
      U32 h[2] = {}, r[256] = {};
      libvesk::MachineState s{1, 2, 3, 0, f, m, 3, h, 1, r};
      next = next && libvesk::execute(s, op, 5) == libvesk::NEXT;
    }
    EXPECT_EQ(libvesk::isPlainInstruction(op), next) << "opcode " << op;
  }
}

TEST(VMTest, ExecutionErrors) {
  const struct {
    const char* what;
    Bytes code;
  } cases[] = {
      {"only the END byte", {}},
      {"opcode 5", {5, 56}},
      {"opcode 58", {58, 56}},
      {"opcode 120", {120, 56}},
      {"opcode 240", {240, 56}},
      {"running onto the END byte", {1}},
      {"ljmp to the END byte", {255, 4, 0, 56}},
      {"ljmp to hend", {255, 5, 0, 56}},
      {"ljmp far past hend", {255, 255, 255, 56}},
      {"jmp past the program", {63, 127, 56}},
      {"jmp back into the gap", {63, 128, 56}},
  };
  for (const auto& c : cases) {
    VESKL z;
    load(z, c.code);
    EXPECT_EQ(errorOf([&] { z.run(0); }), "VESKL execution error") << c.what;
  }
}

TEST(VMTest, FailedRunKeepsTheStateReached) {
  VESKL z;
  load(z, {9, 25, 0});
  EXPECT_EQ(errorOf([&] { z.run(3); }), "VESKL execution error");
  EXPECT_EQ(z.a, 3u);
  EXPECT_EQ(z.b, 1u);
  EXPECT_EQ(z.d, 1u);
}

TEST(VMTest, StateCarriesOverBetweenRunsButAIsTheInput) {
  VESKL z;
  // inc b; inc a; ldr c,0; inc c; swap c; str 0; swap c: b and r[0] count the runs.
  load(z, {9, 1, 23, 0, 17, 16, 55, 0, 16, 56});
  z.run(10);
  EXPECT_EQ(z.a, 11u);
  z.run(20);
  EXPECT_EQ(z.a, 21u);
  EXPECT_EQ(z.b, 2u);
  EXPECT_EQ(z.r[0], 2u);
  EXPECT_EQ(z.c, 2u);
  // inith starts the block over: memories and registers zero again.
  z.h(0) = 5;
  z.m(0) = 5;
  z.inith();
  EXPECT_EQ(z.b + z.c + z.d + z.r[0] + z.h(0) + z.m(0), 0u);
  EXPECT_EQ(z.f, 0);
}

TEST(VMTest, InitpUsesThePostProcessingSizes) {
  const Bytes d = Description().sizes(1, 2, 3, 4).program({56}).bytes();  // halt
  VESKL z;
  VectorReader in(d);
  z.read(&in);
  z.initp();
  EXPECT_EQ(z.h.size(), 8);
  EXPECT_EQ(z.m.size(), 16);
  EXPECT_EQ(z.r.size(), 256);
  z.inith();
  EXPECT_EQ(z.h.size(), 2);
  EXPECT_EQ(z.m.size(), 4);
}

TEST(VMTest, ClearForgetsEverything) {
  VESKL z;
  loadBuiltin(z, 2);
  z.run(1);
  z.clear();
  EXPECT_EQ(z.header.size() + z.m.size() + z.h.size() + z.r.size(), 0);
  EXPECT_EQ(z.cend + z.hbegin + z.hend + z.builtin + z.pc + z.f, 0);
  EXPECT_EQ(z.a + z.b + z.c + z.d, 0u);
}

TEST(VMTest, OutGoesToOutputAndSha1) {
  VESKL z;
  // out; inc b; inc a; out; halt
  const Bytes d = Description().sizes(0, 0, 0, 0).program({57, 9, 1, 57, 56}).bytes();
  VectorReader in(d);
  z.read(&in);
  z.initp();
  vesktest::VectorWriter out;
  libvesk::SHA1 sha;
  z.output = &out;
  z.sha1 = &sha;
  z.run(0x1FF);
  EXPECT_EQ(out.bytes, (Bytes{0xFF, 0x00}));
  EXPECT_EQ(sha.byteCount(), 2);
  EXPECT_EQ(z.a, 0x200u);
}

TEST(VMTest, LoopsThatNeverHaltFail) {
  const struct {
    const char* what;
    Bytes code;
  } cases[] = {
      {"jmp -2 onto itself", {63, 254}},
      {"ljmp onto itself", {255, 0, 0}},
      {"jif -2 with the flag set", {223, 0, 39, 254}},
      {"jifnot back to the start", {4, 47, 253}},
  };
  for (const auto& c : cases) {
    VESKL z;
    load(z, c.code);
    EXPECT_EQ(errorOf([&] { z.run(0); }), "VESKL execution limit exceeded") << c.what;
  }
}

TEST(VMTest, CreditStartsAtTwoToThe26WhateverTheMemoriesClaim) {
  // dec a; gt 0; jif -5 (back to dec a): each taken jump is charged its 5
  // bytes plus one. A fresh machine holds 2^26 of credit, so a start value of
  // N takes N - 1 jumps and passes while 6 (N - 1) fits, with 2-byte or with
  // 2^24-byte memories alike.
  const U32 last = (1u << 26) / 6 + 1;
  const Bytes code = {2, 239, 0, 39, 251, 56};
  for (int bits : {0, 24}) {
    VESKL z;
    load(z, code, 0, bits);
    EXPECT_EQ(errorOf([&] { z.run(last + 1); }), "VESKL execution limit exceeded") << bits;
    load(z, code, 0, bits);
    EXPECT_EQ(errorOf([&] { z.run(last); }), "") << bits;
  }
}

TEST(VMTest, CreditIsEarnedByTheBytesRunAndNotRefilledAtASegmentEnd) {
  // inc a; eq 0; jifnot +2; ldr a,0; dec a; gt 0; jif -5; halt
  // A data byte x takes x jumps back; the end of a segment (x = 0xFFFFFFFF)
  // takes r[0] - 1. Every jump costs 6, and every run earns 4096.
  const Bytes code = {1, 223, 0, 47, 2, 7, 0, 2, 239, 0, 39, 251, 56};
  const U32 full = (1u << 26) / 6;  // jumps that spend the ceiling but 4
  {
    VESKL z;
    load(z, code, 0, 0);
    z.r[0] = full;
    ASSERT_EQ(errorOf([&] { z.run(full); }), "");  // a fresh machine starts full
    // The end of a segment earns one run's credit, not a new sweep.
    EXPECT_EQ(errorOf([&] { z.run(0xFFFFFFFF); }), "VESKL execution limit exceeded");
  }
  VESKL z;
  load(z, code, 0, 0);
  ASSERT_EQ(errorOf([&] { z.run(full); }), "");
  // 600 jumps a byte (3600) stay within what a byte earns, for ever; each such
  // run saves 496, and what was saved pays for one longer run later.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(errorOf([&] { z.run(600); }), "") << i;
  const U32 saved = (4 + 1000 * 496 + 4096) / 6;
  ASSERT_EQ(errorOf([&] { z.run(saved); }), "");  // nothing left
  ASSERT_EQ(errorOf([&] { z.run(682); }), "");    // 4092 of the 4096 earned
  // 4 left and 4096 earned do not pay for 684 jumps (4104).
  EXPECT_EQ(errorOf([&] { z.run(684); }), "VESKL execution limit exceeded");
}

// creditRuns(n) stands for n runs that jump back nowhere (the compressor's
// lookahead makes them on a copy): the same credit as n such runs, capped
// alike. The loop program of the test above takes x jumps of 6 for input x,
// and none for 0.
TEST(VMTest, CreditOfRunsMadeElsewhereIsThatOfTheRuns) {
  const Bytes code = {1, 223, 0, 47, 2, 7, 0, 2, 239, 0, 39, 251, 56};
  const U32 full = (1u << 26) / 6;  // spends the ceiling but 4
  const struct {
    int runs;
    bool credited;  // by creditRuns, or by that many runs of input 0
    U32 passes;     // the most jumps the next run can pay for
  } cases[] = {
      {3, true, (4 + 3 * 4096 + 4096) / 6},
      {3, false, (4 + 3 * 4096 + 4096) / 6},
      {0, true, (4 + 4096) / 6},
      {1 << 30, true, full},
      {20000, true, full},
      {20000, false, full},
  };
  for (const auto& c : cases) {
    for (const U32 jumps : {c.passes, c.passes + 1}) {
      VESKL z;
      load(z, code, 0, 0);
      ASSERT_EQ(errorOf([&] { z.run(full); }), "");
      if (c.credited)
        z.creditRuns(c.runs);
      else
        for (int i = 0; i < c.runs; ++i) z.run(0);
      EXPECT_EQ(errorOf([&] { z.run(jumps); }),
                jumps == c.passes ? "" : "VESKL execution limit exceeded")
          << c.runs << " runs, credited " << c.credited << ", " << jumps << " jumps";
    }
  }
}

TEST(VMTest, SweepOfALargeMemoryCompletes) {
  // A post-processing style program that writes out every byte of a 2^20-byte
  // m in one run, twice. Its jumps back total 21 x 2^20 bytes a pass, which a
  // fresh machine's credit pays for twice over.
  Bytes code = {12, 68, 57, 9};     // clr b; loop: mov a,mb; out; inc b
  code.insert(code.end(), 10, 82);  // mov c,c: ten instructions of padding
  code.insert(code.end(),
              {65, 215, 20, 223, 0, 39, 236, 56});  // mov a,b; shr 20; eq 0; jif loop; halt
  VESKL z;
  VectorReader in(Description().sizes(0, 0, 0, 20).program(code).bytes());
  z.read(&in);
  z.initp();
  ASSERT_EQ(z.m.size(), 1 << 20);
  for (int i = 0; i < z.m.size(); ++i) z.m[i] = U8(i * 7 + (i >> 9));
  vesktest::VectorWriter out;
  z.output = &out;
  for (int pass = 0; pass < 2; ++pass) {
    out.bytes.clear();
    ASSERT_EQ(errorOf([&] { z.run(0); }), "") << "pass " << pass;
    ASSERT_EQ(out.bytes.size(), size_t(1) << 20);
    EXPECT_EQ(out.bytes, Bytes(z.m.begin(), z.m.end()));
  }
}

}  // namespace

TEST(VMTest, HostileArchiveCannotSpendASweepOnEveryByte) {
  // A 53-byte block: one CONST component, a 16 MB m, and a context program that
  // counts 2^26 down after every byte (mov a,32; shl 21; mov d,a; loop: dec d;
  // mov a,d; eq 0; jifnot loop; halt). Each run fits the credit ceiling, and
  // the confident model would decode a great many bytes from the few coded
  // ones; the credit stops it within the first bytes.
  const Bytes archive = {0x76, 0x53, 0x4B, 0x01, 0x01, 0x15, 0x00, 0x00, 0x18, 0x00, 0x00,
                         0x01, 0x01, 0xFF, 0x00, 0x47, 0x20, 0xCF, 0x15, 0x58, 0x1A, 0x43,
                         0xDF, 0x00, 0x2F, 0xFA, 0x38, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF,
                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xED,
                         0xC4, 0x42, 0x05, 0x00, 0x00, 0x00, 0x00, 0xFE, 0xFF};
  VectorReader in(archive);
  vesktest::VectorWriter out;
  EXPECT_EQ(errorOf([&] { libvesk::decompressStream(&in, &out); }),
            "VESKL execution limit exceeded");
  EXPECT_LT(out.bytes.size(), 4u);
}
