// The built-in model table, its choice by level, and the recognition of a
// loaded description as one of the built-in models.
#include <gtest/gtest.h>

#include <string>

#include "libvesk/builtin/models.h"
#include "libvesk/vm.h"
#include "support/archive_builder.h"
#include "support/testutil.h"

namespace {

using libvesk::BUILTIN_MODELS;
using libvesk::BUILTIN_MODELS_SIZE;
using libvesk::builtinModel;
using libvesk::VESKL;
using vesktest::Bytes;
using vesktest::errorOf;
using vesktest::VectorReader;

// The three descriptions in decimal, byte for byte as the format fixes them.
// The table in the library is written in hex with one record or instruction
// per line, so this is an independent transcription.
const Bytes LEVEL1 = {26, 0,  1,  2,  0,  0,   2,  3,  16, 8,  19, 0,   0,  96,
                      4,  28, 59, 10, 59, 112, 25, 10, 59, 10, 59, 112, 56, 0};
const Bytes LEVEL2 = {69, 0,  3,  3,   0,  0,   8,  3,  5,  8,   13, 0,  8,   17,  1,   8,  18, 2,
                      8,  18, 3,  8,   19, 4,   4,  22, 24, 7,   16, 0,  7,   24,  255, 0,  17, 104,
                      74, 4,  95, 1,   59, 112, 10, 25, 59, 112, 10, 25, 59,  112, 10,  25, 59, 112,
                      10, 25, 59, 112, 10, 25,  59, 10, 59, 112, 25, 69, 207, 8,   112, 56, 0};
const Bytes LEVEL3 = {
    196, 0,   5,   9,   0,  0,   22,  1,   160, 3,   5,   8,   13,  1,   8,   16,  2,   8,
    18,  3,   8,   19,  4,  8,   19,  5,   8,   20,  6,   4,   22,  24,  3,   17,  8,   19,
    9,   3,   13,  3,   13, 3,   13,  3,   14,  7,   16,  0,   15,  24,  255, 7,   8,   0,
    16,  10,  255, 6,   0,  15,  16,  24,  0,   9,   8,   17,  32,  255, 6,   8,   17,  18,
    16,  255, 9,   16,  19, 32,  255, 6,   0,   19,  20,  16,  0,   0,   17,  104, 74,  4,
    95,  2,   59,  112, 10, 25,  59,  112, 10,  25,  59,  112, 10,  25,  59,  112, 10,  25,
    59,  112, 10,  25,  59, 10,  59,  112, 10,  25,  59,  112, 10,  25,  69,  183, 32,  239,
    64,  47,  14,  231, 91, 47,  10,  25,  60,  26,  48,  134, 151, 20,  112, 63,  9,   70,
    223, 0,   39,  3,   25, 112, 26,  52,  25,  25,  74,  10,  4,   59,  112, 25,  10,  4,
    59,  112, 25,  10,  4,  59,  112, 25,  65,  143, 212, 72,  4,   59,  112, 8,   143, 216,
    8,   68,  175, 60,  60, 25,  69,  207, 9,   112, 25,  25,  25,  25,  25,  112, 56,  0};
const Bytes* const LEVELS[] = {&LEVEL1, &LEVEL2, &LEVEL3};

int recognise(const Bytes& description) {
  VESKL z;
  VectorReader in(description);
  z.read(&in);
  z.inith();
  return z.builtin;
}

constexpr int TRANSCRIBED = int(sizeof(LEVELS) / sizeof(LEVELS[0]));

// Levels 1 to 3 are part of the format: archives name them by number, so
// the table opens with them, unchanged, whatever levels follow.
TEST(BuiltinTest, TableOpensWithTheTranscribedDescriptions) {
  Bytes expected;
  for (const Bytes* level : LEVELS) expected.insert(expected.end(), level->begin(), level->end());
  ASSERT_LE(expected.size(), size_t(BUILTIN_MODELS_SIZE));
  EXPECT_EQ(Bytes(BUILTIN_MODELS, BUILTIN_MODELS + expected.size()), expected);
  EXPECT_EQ(Bytes(BUILTIN_MODELS + BUILTIN_MODELS_SIZE - 2, BUILTIN_MODELS + BUILTIN_MODELS_SIZE),
            Bytes(2, 0));
}

// The registry's count and offsets come from the table: each description
// where the walk of hsizes puts it, each with its policy record.
TEST(BuiltinTest, RegistryCountsAndFindsTheTablesDescriptions) {
  ASSERT_GE(libvesk::BUILTIN_LEVELS, TRANSCRIBED);
  int at = 0;
  for (int level = 1; level <= libvesk::BUILTIN_LEVELS; ++level) {
    EXPECT_EQ(libvesk::builtinOffset(level), at) << "level " << level;
    if (level <= TRANSCRIBED) {
      EXPECT_EQ(size_t(libvesk::descriptionSize(BUILTIN_MODELS + at)), LEVELS[level - 1]->size());
    }
    at += libvesk::descriptionSize(BUILTIN_MODELS + at);
  }
  EXPECT_EQ(libvesk::BUILTIN_INDEX.at[libvesk::BUILTIN_LEVELS], at);
  EXPECT_EQ(at, BUILTIN_MODELS_SIZE - 2);
  EXPECT_EQ(sizeof(libvesk::BUILTIN_POLICIES) / sizeof(libvesk::BUILTIN_POLICIES[0]),
            size_t(libvesk::BUILTIN_LEVELS));
}

// Tables of the registry's form for the check that recognition tells the
// descriptions apart: level 1's description twice, the second with another
// byte at the given position, then the ending hsize 0.
struct TwoOfLevel1 {
  char bytes[2 * 28 + 2] = {};
  constexpr TwoOfLevel1(int position, char value) {
    for (int k = 0; k < 28; ++k) bytes[k] = bytes[28 + k] = BUILTIN_MODELS[k];
    bytes[28 + position] = value;
  }
};
static_assert(libvesk::descriptionSize(BUILTIN_MODELS) == 28, "level 1 is 28 bytes");

// The compile-time check on the table (models.h) is this function; it must
// refuse two levels that differ only where recognition does not look.
TEST(BuiltinTest, DescriptionsApartOnlyWhereRecognitionLooks) {
  static_assert(libvesk::recognisedApart(BUILTIN_MODELS));
  const struct {
    const char* what;
    int position;
    char value;
    bool apart;
  } cases[] = {
      {"hh", 2, 9, false},
      {"hm", 3, 9, false},
      {"ph", 4, 1, false},
      {"pm", 5, 1, false},
      {"a component's sizebits", 8, 15, true},
      {"an instruction", 16, 60, true},  // hashh for hashm
  };
  for (const auto& c : cases) {
    const TwoOfLevel1 table(c.position, c.value);
    ASSERT_EQ(libvesk::BuiltinIndex(table.bytes).levels, 2) << c.what;
    EXPECT_EQ(libvesk::recognisedApart(table.bytes), c.apart) << c.what;
    // What recognition itself does with the second one.
    const Bytes second(table.bytes + 28, table.bytes + 56);
    EXPECT_EQ(recognise(second), c.apart ? 0 : 1) << c.what;
  }
}

TEST(BuiltinTest, LevelSelectsADescription) {
  EXPECT_EQ(builtinModel(1), BUILTIN_MODELS);
  EXPECT_EQ(builtinModel(2), BUILTIN_MODELS + 28);
  EXPECT_EQ(builtinModel(3), BUILTIN_MODELS + 28 + 71);
  const struct {
    int level;
    const char* message;
  } cases[] = {
      {0, "compression level must be at least 1"},
      {-7, "compression level must be at least 1"},
      {libvesk::BUILTIN_LEVELS + 1, "compression level too high"},
      {libvesk::BUILTIN_LEVELS + 2, "compression level too high"},
      {1000000, "compression level too high"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf([&] { builtinModel(c.level); }), c.message) << "level " << c.level;
}

TEST(BuiltinTest, EachBuiltinDescriptionIsRecognised) {
  for (int level = 1; level <= TRANSCRIBED; ++level)
    EXPECT_EQ(recognise(*LEVELS[level - 1]), level) << "level " << level;
  for (int level = 1; level <= libvesk::BUILTIN_LEVELS; ++level) {
    EXPECT_EQ(recognise(vesktest::builtinDescription(level)), level);
  }
}

// A level outside the registry reaching a dispatch is a broken invariant:
// it stops the process rather than running another level's code.
TEST(BuiltinDeathTest, DispatchOnALevelOutsideTheRegistryAborts) {
  const auto dispatch = [](int level) {
    return libvesk::withLevel(level, [](auto l) { return decltype(l)::value; });
  };
  for (int level = 1; level <= libvesk::BUILTIN_LEVELS; ++level) EXPECT_EQ(dispatch(level), level);
  EXPECT_DEATH(dispatch(0), "no built-in level 0");
  EXPECT_DEATH(dispatch(libvesk::BUILTIN_LEVELS + 1), "no built-in level");
}

TEST(BuiltinTest, AnyDifferenceInCountComponentsOrCodeIsNotRecognised) {
  const struct {
    const char* what;
    int level, position, value;
  } cases[] = {
      {"a component parameter", 2, 8, 6},   // ICM sizebits 6
      {"a component type", 1, 7, 1},        // CONST for ICM, a record of the same size
      {"an instruction", 3, 100, 9},        // inc b for hashm
      {"the last instruction", 1, 26, 57},  // out for halt
  };
  for (const auto& c : cases) {
    Bytes d = *LEVELS[c.level - 1];
    d[size_t(c.position)] = (unsigned char)c.value;
    EXPECT_EQ(recognise(d), 0) << c.what;
  }
  // n: level 1 without its second component.
  Bytes fewer = LEVEL1;
  fewer[0] = 23;
  fewer[6] = 1;
  fewer.erase(fewer.begin() + 9, fewer.begin() + 12);
  EXPECT_EQ(recognise(fewer), 0);
  // The same code with a different length is another description as well.
  Bytes longer = LEVEL1;
  longer[0] = 27;
  longer.insert(longer.end() - 2, 56);  // halt; halt; END
  EXPECT_EQ(recognise(longer), 0);
}

TEST(BuiltinTest, MemorySizesAreNotCompared) {
  Bytes d = LEVEL2;
  d[3] = 4;  // hm 4: a 16-byte m
  EXPECT_EQ(recognise(d), 2);
  d[2] = 9;
  d[4] = 7;
  d[5] = 1;
  EXPECT_EQ(recognise(d), 2);
}

TEST(BuiltinTest, BareProgramIsNotRecognised) {
  const Bytes d = {8, 0, 0, 0, 0, 0, 0, 0, 56, 0};
  EXPECT_EQ(recognise(d), 0);
}

TEST(BuiltinTest, RecognitionHappensWhenPreparedAndClearForgetsIt) {
  VESKL z;
  VectorReader first(LEVEL3);
  z.read(&first);
  EXPECT_EQ(z.builtin, 0);  // read alone does not recognise
  z.inith();
  EXPECT_EQ(z.builtin, 3);
  VectorReader second(LEVEL1);
  z.read(&second);
  EXPECT_EQ(z.builtin, 3);  // kept until the machine is prepared again
  z.initp();
  EXPECT_EQ(z.builtin, 1);
  z.clear();
  EXPECT_EQ(z.builtin, 0);
}

}  // namespace
