// Squash, stretch and the bit-history state table against their checkpoints.
#include "libvesk/tables.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <utility>

using libvesk::StateTable;
using libvesk::Tables;
using libvesk::U32;

namespace {

// Built on first use and then shared by the tests here; const, so no test can change what another
// one reads.
const Tables& tables() {
  static const std::unique_ptr<Tables> t(new Tables);
  return *t;
}

TEST(Tables, SquashMatchesCheckpoints) {
  const std::pair<int, int> cases[] = {{-2048, 0},  {-666, 0},    {-64, 8812},
                                       {-1, 16256}, {0, 16384},   {1, 16511},
                                       {64, 23955}, {666, 32767}, {2047, 32767}};
  for (auto c : cases) EXPECT_EQ(tables().squash(c.first), c.second) << "x=" << c.first;
  EXPECT_GT(tables().squash(-665), 0);     // first non-zero value
  EXPECT_LT(tables().squash(665), 32767);  // last value below 32767
}

TEST(Tables, SquashIsNonDecreasing) {
  // Starts one above the lowest input, so that x - 1 first reads -2048.
  for (int x = -2047; x < 2048; ++x)
    ASSERT_LE(tables().squash(x - 1), tables().squash(x)) << "x=" << x;
}

TEST(Tables, StretchMatchesCheckpoints) {
  const std::pair<int, int> cases[] = {{0, -710},    {1, -639},    {2, -607},   {100, -370},
                                       {1000, -221}, {8192, -70},  {16383, 0},  {16384, 0},
                                       {24576, 70},  {32766, 639}, {32767, 710}};
  for (auto c : cases) EXPECT_EQ(tables().stretch(c.first), c.second) << "p=" << c.first;
}

TEST(Tables, ChecksumsMatch) {
  // Both sums wrap modulo 2^32, negative stretch values included. Counting down leaves stretch(p)
  // with weight 3^p and squash(x) with 3^(x + 2048), so swapped entries show as well as wrong
  // ones; a single wrong entry must change the sum, as powers of 3 are odd.
  U32 stsum = 0, sqsum = 0;
  for (int p = 32767; p >= 0; --p) stsum = stsum * 3 + U32(tables().stretch(p));
  for (int x = 2047; x >= -2048; --x) sqsum = sqsum * 3 + U32(tables().squash(x));
  EXPECT_EQ(stsum, 3887533746u);
  EXPECT_EQ(sqsum, 2278286169u);
}

TEST(TablesDeathTest, FailedInternalCheckStopsWithItsCondition) {
  // The pattern is a regular expression matched against the dying process's stderr, hence the
  // escaped plus.
  EXPECT_DEATH(VESK_CHECK(1 + 1 == 3), "1 \\+ 1 == 3");
}

// A state's successors after a 0 bit and after a 1 bit, and the zeros and ones it counts. State 1
// (1, 0) goes to 3 (2, 0) on a 0 and to 5 (1, 1) on a 1.
struct Row {
  int state, next0, next1, n0, n1;
};

TEST(StateTable, MatchesReferenceRows) {
  const Row rows[] = {
      {0, 1, 2, 0, 0},       {1, 3, 5, 1, 0},       {2, 4, 6, 0, 1},       {3, 7, 9, 2, 0},
      {4, 8, 11, 1, 1},      {5, 8, 11, 1, 1},      {6, 10, 12, 0, 2},     {7, 13, 15, 3, 0},
      {8, 14, 17, 2, 1},     {12, 18, 20, 0, 3},    {20, 28, 30, 0, 4},    {31, 43, 33, 6, 0},
      {44, 58, 47, 6, 1},    {86, 84, 107, 2, 7},   {193, 193, 59, 20, 0}, {227, 229, 77, 35, 1},
      {253, 253, 77, 48, 1}, {254, 86, 254, 1, 48}, {255, 0, 0, 0, 0},
  };
  const StateTable& st = tables().st;
  for (const Row& r : rows) {
    EXPECT_EQ(st.next(r.state, 0), r.next0) << "state " << r.state;
    EXPECT_EQ(st.next(r.state, 1), r.next1) << "state " << r.state;
    EXPECT_EQ(st.n0(r.state), r.n0) << "state " << r.state;
    EXPECT_EQ(st.n1(r.state), r.n1) << "state " << r.state;
  }
  // A pair pulled back into bounds: 48 zeros and a one become 7 zeros, 2 ones.
  EXPECT_EQ(st.n0(77), 7);
  EXPECT_EQ(st.n1(77), 2);
}

TEST(StateTable, Has255StatesOver180Pairs) {
  const StateTable& st = tables().st;
  std::map<std::pair<int, int>, int> statesOfPair;
  for (int s = 0; s < 255; ++s) {
    ++statesOfPair[{st.n0(s), st.n1(s)}];
    EXPECT_LT(st.next(s, 0), 255) << "state " << s;
    EXPECT_LT(st.next(s, 1), 255) << "state " << s;
    // Only the last two states may reach a count of 48.
    const bool counts48 = st.n0(s) == 48 || st.n1(s) == 48;
    EXPECT_EQ(counts48, s == 253 || s == 254) << "state " << s;
  }
  // 105 + 75 gives the 180 pairs and 105 + 2 * 75 the 255 states, which leaves no pair with three
  // states or more.
  int single = 0, twin = 0;
  for (const auto& e : statesOfPair) {
    single += e.second == 1;
    twin += e.second == 2;
  }
  EXPECT_EQ(single, 105);
  EXPECT_EQ(twin, 75);
  // Only state 0 has no history.
  EXPECT_EQ(statesOfPair[std::make_pair(0, 0)], 1);
}

TEST(StateTable, InitialProbabilities) {
  // Chance of a 1 scaled to 2^23, as (2 * n1 + 1) / (2 * (n0 + n1 + 1)). State 3 has counts (2,
  // 0): 1/6 of 8388608, cut to 1398101.
  const int expected[] = {4194304, 2097152, 6291456, 1398101, 4194304, 4194304, 6990506, 1048576};
  for (int s = 0; s < 8; ++s)
    EXPECT_EQ(tables().st.initial_probability(s), expected[s]) << "state " << s;
  // Row 255 has counts (0, 0), so it gives one half like state 0.
  EXPECT_EQ(tables().st.initial_probability(255), 4194304);
}

}  // namespace
