// Array: sizes, limits, zero fill, masked access and alignment.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "libvesk/array.h"
#include "support/testutil.h"

namespace {

using libvesk::Array;
using libvesk::U16;
using libvesk::U32;
using libvesk::U8;
using vesktest::errorOf;

// Checks Array by its size, its contents and the address of its data, covering ordinary sizes,
// refused ones and the largest one allowed. Each test builds its own arrays, so no state passes
// from one to another. Refusals are compared as message text that errorOf hands back, and zero
// fill is judged by allZero, which also holds for an empty array.
template <typename T>
bool allZero(Array<T>& a) {
  for (T v : a)
    if (v != 0) return false;
  return true;
}

TEST(ArrayTest, SizeIsCountTimesPowerOfTwoAndZeroFilled) {
  const struct {
    // size is count << exponent: 3 << 2 = 12, and a count of 0 stays 0 even with exponent 20.
    int count, exponent, size;
  } cases[] = {{0, 0, 0}, {5, 0, 5}, {3, 2, 12}, {1, 10, 1024}, {0, 20, 0}, {7, 1, 14}};
  for (const auto& c : cases) {
    Array<U32> a(c.count, c.exponent);
    EXPECT_EQ(a.size(), c.size) << c.count << " << " << c.exponent;
    EXPECT_TRUE(allZero(a));
  }
}

TEST(ArrayTest, ResizeDiscardsContent) {
  Array<U16> a(4);
  // The non-zero fill makes the next check meaningful: resizing to the same count must still give
  // zeroed elements.
  for (auto& v : a) v = 0xABCD;
  a.resize(4);
  EXPECT_EQ(a.size(), 4);
  EXPECT_TRUE(allZero(a));
  a.resize(0);
  EXPECT_EQ(a.size(), 0);
  a.resize(0);
  EXPECT_EQ(a.size(), 0);
}

TEST(ArrayTest, TooBigIsRefusedAndKeepsTheOldStorage) {
  const struct {
    // 1 << 31 and 0x40000000 << 1 are both 2^31, one more than an int holds. Negative counts are
    // refused even with exponent 0.
    int count, exponent;
  } cases[] = {{1, 31}, {-1, 0}, {-1, 1}, {0x40000000, 1}, {3, 30}, {int(0x80000000u), 0}};
  for (const auto& c : cases) {
    Array<U8> a(5);
    a[0] = 7;
    U8* before = a.begin();
    EXPECT_EQ(errorOf([&] { a.resize(c.count, c.exponent); }), "Array too big")
        << c.count << " << " << c.exponent;
    EXPECT_EQ(a.size(), 5);
    EXPECT_EQ(a.begin(), before);
    EXPECT_EQ(a[0], 7);
  }
}

TEST(ArrayTest, LargestPowerOfTwoIsAccepted) {
  // calloc hands out untouched pages lazily, so 2^30 bytes cost next to nothing
  // here. Where the system refuses them the array must be left empty.
  Array<U8> a;
  const std::string msg = errorOf([&] { a.resize(1, 30); });
  if (msg.empty()) {
    EXPECT_EQ(a.size(), 1 << 30);
    EXPECT_EQ(a((1u << 30) - 1), 0);
  } else {
    EXPECT_EQ(msg, "Out of memory");
    EXPECT_EQ(a.size(), 0);
  }
}

TEST(ArrayTest, MaskedAccessWrapsAroundThePowerOfTwo) {
  Array<U32> a(8);
  for (int i = 0; i < 8; ++i) a[i] = U32(100 + i);
  // With 8 elements the index is taken modulo 8: 11 gives 3, and U32(-1) gives 7.
  EXPECT_EQ(a(11), 103u);
  EXPECT_EQ(a(U32(-1)), 107u);
  EXPECT_EQ(a(8), 100u);
  a(13) = 5;
  EXPECT_EQ(a[5], 5u);
}

TEST(ArrayTest, DataIsOn64ByteBoundary) {
  for (int count = 1; count <= 130; count += 3) {
    Array<U8> a8(count);
    Array<U16> a16(count);
    Array<U32> a32(count, 2);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a8.begin()) % 64, 0u) << count;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a16.begin()) % 64, 0u) << count;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a32.begin()) % 64, 0u) << count;
  }
}

}  // namespace
