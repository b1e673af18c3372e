// Model descriptions: reading into the memory layout, every rejection, writing
// back, and the memory estimate.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <string>

#include "libvesk/builtin/models.h"
#include "libvesk/format.h"
#include "libvesk/vm.h"
#include "support/archive_builder.h"
#include "support/testutil.h"

namespace {

using libvesk::VESKL;
using vesktest::builtinDescription;
using vesktest::Bytes;
using vesktest::Description;
using vesktest::errorOf;
using vesktest::VectorReader;
using vesktest::VectorWriter;

// A description in stream form from its parts: the COMP records back to
// back (without their END byte), the count n written before them (which may
// disagree with them), the HCOMP code (without its END byte), memory sizes.
Bytes description(const Bytes& comp, int n, const Bytes& code, int hh = 0, int hm = 0, int ph = 0,
                  int pm = 0) {
  return Description().sizes(hh, hm, ph, pm).comp(comp).count(n).program(code).bytes();
}

TEST(ModelTest, BuiltinDescriptionsLoadIntoTheMemoryLayout) {
  const struct {
    int level, consumed, cend, hbegin, hend, headerSize;
  } cases[] = {
      {1, 28, 13, 141, 156, 326},
      {2, 71, 34, 162, 199, 369},
      {3, 198, 86, 214, 326, 496},
  };
  for (const auto& c : cases) {
    const Bytes bytes = builtinDescription(c.level);
    VESKL z;
    VectorReader in(bytes);
    EXPECT_EQ(z.read(&in), c.consumed) << "level " << c.level;
    EXPECT_EQ(in.pos, bytes.size());
    EXPECT_EQ(z.cend, c.cend);
    EXPECT_EQ(z.hbegin, c.hbegin);
    EXPECT_EQ(z.hend, c.hend);
    EXPECT_EQ(z.header.size(), c.headerSize);
    // The gap and the tail are zero; the code sits right after the gap.
    for (int i = z.cend; i < z.hbegin; ++i) ASSERT_EQ(z.header[i], 0) << i;
    for (int i = z.hend; i < z.header.size(); ++i) ASSERT_EQ(z.header[i], 0) << i;
    EXPECT_EQ(z.header[z.hbegin], bytes[size_t(z.cend)]);

    VectorWriter out;
    EXPECT_TRUE(z.write(&out));
    EXPECT_EQ(out.bytes, bytes);
  }
}

TEST(ModelTest, ReadChangesNothingButTheDescription) {
  VESKL z;
  VectorReader first(builtinDescription(1));
  z.read(&first);
  z.inith();
  z.run(97);
  const libvesk::U32 h1 = z.h(1), b = z.b;
  VectorReader second(builtinDescription(3));
  z.read(&second);
  EXPECT_EQ(z.builtin, 1);
  EXPECT_EQ(z.h.size(), 2);
  EXPECT_EQ(z.h(1), h1);
  EXPECT_EQ(z.b, b);
}

TEST(ModelTest, EmptyComponentListAndEmptyProgramAreAccepted) {
  // n = 0: the COMP END byte follows byte 6. A program that is only its END
  // byte gives hend = hbegin + 1.
  const Bytes bytes = description({}, 0, {});
  VESKL z;
  VectorReader in(bytes);
  EXPECT_EQ(z.read(&in), 9);
  EXPECT_EQ(z.cend, 8);
  EXPECT_EQ(z.hbegin, 136);
  EXPECT_EQ(z.hend, 137);
  EXPECT_EQ(z.header.size(), 307);
}

TEST(ModelTest, WriteOfBareProgramGivesLengthAndCode) {
  VESKL z;
  VectorWriter none;
  EXPECT_FALSE(z.write(&none));
  EXPECT_TRUE(none.bytes.empty());

  VectorReader in(description({}, 0, {4, 1, 56}));
  z.read(&in);
  VectorWriter out;
  EXPECT_TRUE(z.write(&out));
  EXPECT_EQ(out.bytes, (Bytes{4, 0, 4, 1, 56, 0}));
}

// Every way a description can be malformed, each with the message it gives.
TEST(ModelTest, MalformedDescriptionsAreRejected) {
  Bytes manyConsts = {0, 0, 0, 0, 0, 0, 255};  // hsize 0, n 255
  for (int i = 0; i < 255; ++i) manyConsts.insert(manyConsts.end(), {1, 0});

  const struct {
    const char* what;
    Bytes bytes;
    const char* message;
  } cases[] = {
      {"empty input", {}, "unexpected end of file"},
      {"ends inside the first seven bytes", {9, 0, 0, 0}, "unexpected end of file"},
      {"ends on a type byte", {11, 0, 0, 0, 0, 0, 2, 1, 5}, "unexpected end of file"},
      {"type 0", {9, 0, 0, 0, 0, 0, 1, 0, 0, 0, 56, 0}, "Invalid component type"},
      {"type 10", {9, 0, 0, 0, 0, 0, 1, 10, 0, 0, 56, 0}, "Invalid component type"},
      {"type 255", {9, 0, 0, 0, 0, 0, 1, 255, 0, 0, 56, 0}, "Invalid component type"},
      {"COMP END not 0", {9, 0, 0, 0, 0, 0, 1, 1, 5, 7, 56, 0}, "missing COMP END"},
      {"ends on the COMP END byte", {9, 0, 0, 0, 0, 0, 1, 1, 5}, "missing COMP END"},
      {"COMP list runs into the allocation", manyConsts, "COMP list too big"},
      {"COMP list past hsize", {6, 0, 0, 0, 0, 0, 1, 1, 5, 0, 0}, "COMP list longer than hsize"},
      {"no room for the HCOMP END byte",
       {6, 0, 0, 0, 0, 0, 0, 0, 0},
       "COMP list longer than hsize"},
      {"ends on an instruction", {11, 0, 0, 0, 0, 0, 1, 1, 5, 0, 4}, "unexpected end of file"},
      {"HCOMP END not 0", {10, 0, 0, 0, 0, 0, 1, 1, 5, 0, 56, 3}, "missing HCOMP END"},
      {"ends on the HCOMP END byte", {10, 0, 0, 0, 0, 0, 1, 1, 5, 0, 56}, "missing HCOMP END"},
  };
  for (const auto& c : cases) {
    VESKL z;
    VectorReader in(c.bytes);
    EXPECT_EQ(errorOf([&] { z.read(&in); }), c.message) << c.what;
  }
}

// The component-type table against the format, transcribed here: every type
// is read with its record size (a wrong size would misplace the COMP END
// byte), and every other code is refused.
TEST(ModelTest, EveryComponentTypeIsReadWithItsRecordSize) {
  const struct {
    const char* name;
    int size;
  } format[] = {{"CONST", 2}, {"CM", 3},  {"ICM", 2},  {"MATCH", 3}, {"AVG", 4},
                {"MIX2", 6},  {"MIX", 6}, {"ISSE", 3}, {"SSE", 5}};
  ASSERT_EQ(libvesk::COMPONENT_TYPE_COUNT, 9);
  for (int code = 0; code < 256; ++code) {
    const bool known = code >= 1 && code <= libvesk::COMPONENT_TYPE_COUNT;
    const int size = known ? format[code - 1].size : 2;
    Bytes record(size_t(size), 0);
    record[0] = (unsigned char)code;
    VESKL z;
    VectorReader in(description(record, 1, {56}));
    if (!known) {
      EXPECT_EQ(errorOf([&] { z.read(&in); }), "Invalid component type") << "code " << code;
      EXPECT_EQ(libvesk::COMPSIZE[code], 0) << "code " << code;
      continue;
    }
    const libvesk::ComponentTypeInfo& t = libvesk::COMPONENT_TYPES[code - 1];
    EXPECT_EQ(t.code, code);
    EXPECT_STREQ(t.name, format[code - 1].name);
    EXPECT_EQ(t.size, size) << t.name;
    EXPECT_EQ(libvesk::COMPSIZE[code], size) << t.name;
    EXPECT_EQ(errorOf([&] { z.read(&in); }), "") << t.name;
    EXPECT_EQ(z.cend, 7 + size + 1) << t.name;
  }
}

TEST(ModelTest, CompListLimitFollowsTheAllocatedSize) {
  // With hsize 0 the header has 300 bytes; records of 2 bytes fit while cend
  // stays within 292, so the 143rd type byte is the last one read.
  Bytes bytes = {0, 0, 0, 0, 0, 0, 255};
  for (int i = 0; i < 255; ++i) bytes.insert(bytes.end(), {1, 0});
  VESKL z;
  VectorReader in(bytes);
  EXPECT_EQ(errorOf([&] { z.read(&in); }), "COMP list too big");
  EXPECT_EQ(in.pos, 7u + 142 * 2 + 1);
}

TEST(ModelTest, MemoryOfTheBuiltinModels) {
  const double expected[] = {37752151, 111424926, 246226553};
  const int megabytes[] = {38, 112, 247};
  for (int level = 1; level <= int(std::size(expected)); ++level) {
    VESKL z;
    VectorReader in(builtinDescription(level));
    z.read(&in);
    EXPECT_EQ(z.memory(), expected[level - 1]) << "level " << level;
    EXPECT_EQ(int((z.memory() + 999999.5) / 1000000), megabytes[level - 1]);
  }
}

double memoryOf(const Bytes& bytes) {
  VESKL z;
  VectorReader in(bytes);
  z.read(&in);
  return z.memory();
}

TEST(ModelTest, MemoryOfEachComponentType) {
  // hh = hm = ph = pm = 0: 4 + 1 + 4 + 1 bytes of memories, then the header.
  const double base = 4 + 1 + 4 + 1;
  const double s = 1024;  // sizebits 10
  const struct {
    Bytes record;
    double added;
  } cases[] = {
      {{1, 200}, 0},                     // CONST
      {{2, 10, 255}, 4 * s},             // CM
      {{3, 10}, 64 * s + 1024},          // ICM
      {{4, 10, 12}, 4 * s + 4096},       // MATCH
      {{5, 30, 30, 30}, 0},              // AVG
      {{6, 10, 0, 0, 0, 0}, 2 * s},      // MIX2
      {{7, 10, 0, 3, 0, 0}, 4 * s * 3},  // MIX
      {{7, 10, 0, 0, 0, 0}, 0},          // MIX with m = 0
      {{8, 10, 0}, 64 * s + 2048},       // ISSE
      {{9, 10, 0, 0, 0}, 128 * s},       // SSE
  };
  for (const auto& c : cases) {
    const Bytes bytes = description(c.record, 1, {56});
    EXPECT_EQ(memoryOf(bytes), base + double(bytes.size() - 2 + 300) + c.added)
        << "type " << int(c.record[0]);
  }
  // Records are walked in order: the terms add up.
  const Bytes two = description({3, 10, 9, 10, 0, 0, 0}, 2, {56});
  EXPECT_EQ(memoryOf(two), base + double(two.size() - 2 + 300) + 64 * s + 1024 + 128 * s);
}

TEST(ModelTest, MemoryOfABareProgramCountsOnlyMemoriesAndHeader) {
  EXPECT_EQ(memoryOf(description({}, 0, {56})), 4 + 1 + 4 + 1 + 308);
  EXPECT_EQ(memoryOf(description({}, 0, {56}, 3, 4, 5, 6)), 32 + 16 + 128 + 64 + 308);
}

TEST(ModelTest, HugeExponentsStayFinite) {
  const Bytes bytes = description({8, 255, 0}, 1, {56}, 255, 255, 255, 255);
  const double mem = memoryOf(bytes);
  EXPECT_TRUE(std::isfinite(mem));
  const double p255 = std::ldexp(1.0, 255);
  EXPECT_EQ(mem, 4 * p255 + p255 + 4 * p255 + p255 + 64 * p255);
}

}  // namespace
