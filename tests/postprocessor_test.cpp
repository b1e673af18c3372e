// The post-processor's state machine, fed decoded bytes directly.
#include <gtest/gtest.h>

#include "libvesk/postprocessor.h"
#include "support/testutil.h"

namespace {

using libvesk::PostProcessor;
using libvesk::SHA1;
using vesktest::Bytes;
using vesktest::errorOf;
using vesktest::hex;
using vesktest::VectorWriter;

std::string digestOf(const std::string& s) {
  SHA1 h;
  for (char c : s) h.put(c);
  return hex(h.digest(), 20);
}

struct Fixture {
  Fixture() {
    pp.z.output = &out;
    pp.z.sha1 = &sha1;
    pp.reset(0, 0);
  }
  void feed(const Bytes& b) {
    for (unsigned char c : b) pp.feed(c);
  }
  PostProcessor pp;
  VectorWriter out;
  SHA1 sha1;
};

TEST(PostProcessor, SelectionZeroPassesBytesToOutputAndHasher) {
  Fixture f;
  EXPECT_EQ(f.pp.feed(0), PostProcessor::PASS);
  f.feed(vesktest::toBytes("abc"));
  EXPECT_EQ(f.pp.feed(-1), PostProcessor::PASS);  // the end of a segment adds nothing
  f.feed(vesktest::toBytes("d"));                 // a later segment starts in PASS
  EXPECT_EQ(vesktest::toString(f.out.bytes), "abcd");
  EXPECT_EQ(hex(f.sha1.digest(), 20), digestOf("abcd"));
}

TEST(PostProcessor, PassWithoutDestinationsDropsBytes) {
  PostProcessor pp;
  pp.reset(0, 0);
  pp.feed(0);
  EXPECT_EQ(pp.feed('x'), PostProcessor::PASS);
}

TEST(PostProcessor, LoadsAProgramAndRunsItOnEveryByte) {
  Fixture f;
  f.pp.reset(2, 3);
  const std::vector<int> states = {f.pp.feed(1), f.pp.feed(3), f.pp.feed(0)};
  EXPECT_EQ(states,
            (std::vector<int>{PostProcessor::SIZE1, PostProcessor::SIZE2, PostProcessor::LOAD}));
  // out; halt; (a trailing 0, one of the three program bytes)
  EXPECT_EQ(f.pp.feed(57), PostProcessor::LOAD);
  EXPECT_EQ(f.pp.feed(56), PostProcessor::LOAD);
  EXPECT_EQ(f.pp.feed(0), PostProcessor::RUN);
  const libvesk::VESKL& z = f.pp.z;
  EXPECT_EQ(z.header.size(), 303);
  EXPECT_EQ(z.header[0], 9);  // hsize = L + 6
  EXPECT_EQ(z.header[1], 0);
  EXPECT_EQ(z.header[4], 2);  // ph
  EXPECT_EQ(z.header[5], 3);  // pm
  EXPECT_EQ(z.header[7], 0);  // COMP END of a model with no components
  EXPECT_EQ(z.cend, 8);
  EXPECT_EQ(z.hbegin, 136);
  EXPECT_EQ(z.hend, 139);
  EXPECT_EQ(z.h.size(), 4);  // 2^ph words
  EXPECT_EQ(z.m.size(), 8);  // 2^pm bytes
  EXPECT_EQ(z.builtin, 0);
  EXPECT_TRUE(f.out.bytes.empty());  // the selection and program are not data

  f.feed(vesktest::toBytes("hi"));
  // The end of a segment reaches the program as 0xFFFFFFFF, which it outputs.
  EXPECT_EQ(f.pp.feed(-1), PostProcessor::RUN);
  EXPECT_EQ(f.out.bytes, (Bytes{'h', 'i', 0xFF}));
  EXPECT_EQ(hex(f.sha1.digest(), 20), digestOf("hi\xff"));
}

TEST(PostProcessor, ProgramStateCarriesAcrossSegments) {
  // Delta decoding: each output byte is the previous output plus the input.
  //   0: gt 255; 2: jif +3 (to halt at the end of a segment); 4: add c;
  //   5: out; 6: mov c,a; 7: halt
  Fixture f;
  f.feed({1, 8, 0, 239, 255, 39, 3, 130, 57, 80, 56});
  ASSERT_EQ(f.pp.state, PostProcessor::RUN);
  f.feed({10, 1, 1});
  f.pp.feed(-1);
  f.feed({250, 2});
  f.pp.feed(-1);
  EXPECT_EQ(f.out.bytes, (Bytes{10, 11, 12, 6, 8}));
}

TEST(PostProcessor, ResetForgetsTheProgramButKeepsDestinations) {
  Fixture f;
  f.feed({1, 2, 0, 57, 56});
  ASSERT_EQ(f.pp.state, PostProcessor::RUN);
  f.pp.reset(0, 0);
  EXPECT_EQ(f.pp.state, PostProcessor::TYPE);
  EXPECT_EQ(f.pp.programSize, 0);
  EXPECT_EQ(f.pp.z.header.size(), 0);
  EXPECT_EQ(f.pp.z.output, &f.out);
  EXPECT_EQ(f.pp.z.sha1, &f.sha1);
  f.feed({0, 'x'});
  EXPECT_EQ(f.out.bytes, (Bytes{'x'}));
}

TEST(PostProcessor, LongestProgramIsAccepted) {
  Fixture f;
  f.feed({1, 0xF9, 0xFF});  // 65529 bytes: hsize 65535
  EXPECT_EQ(f.pp.state, PostProcessor::LOAD);
  EXPECT_EQ(f.pp.programSize, 65529);
}

TEST(PostProcessor, MalformedSelectionsAreReported) {
  struct Row {
    Bytes fed;  // -1 stands for the end of a segment
    std::vector<int> tail;
    const char* message;
  } rows[] = {
      {{}, {-1}, "Unexpected EOS"},
      {{1}, {-1}, "Unexpected EOS"},
      {{1, 3}, {-1}, "Unexpected EOS"},
      {{1, 3, 0, 57}, {-1}, "Unexpected EOS"},
      {{}, {2}, "unknown post processing type"},
      {{}, {255}, "unknown post processing type"},
      {{1, 0}, {0}, "post processing program is empty"},
      {{1, 0xFA}, {0xFF}, "post processing program too big"},
      {{1, 0xFF}, {0xFF}, "post processing program too big"},
      {{1, 1, 0}, {5}, ""},                            // loaded, not yet run
      {{1, 1, 0, 5}, {'a'}, "VESKL execution error"},  // opcode 5 is invalid
  };
  for (const Row& row : rows) {
    Fixture f;
    f.feed(row.fed);
    EXPECT_EQ(errorOf([&] {
                for (int c : row.tail) f.pp.feed(c);
              }),
              row.message)
        << vesktest::hex(row.fed.data(), row.fed.size());
  }
}

}  // namespace
