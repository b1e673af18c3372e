// Array<T>: an owning, zero-filled array whose data sits on a 64-byte boundary.
//
// Its size is count * 2^exponent elements; resize() discards the old content.
// a[i] is bounds-checked (a programming error if violated, asserted in debug
// builds); a(i) is masked: it reaches element i mod size and needs a power-of-two
// size, so hashed or wrapping indices never leave the array.
//
// Invariant: n == -1 exactly when no storage is held; otherwise data is a block
// of (n+1)*sizeof(T) bytes from allocateTable(). An Array is never copied:
// each belongs to exactly one owner.
#ifndef LIBVESK_ARRAY_H
#define LIBVESK_ARRAY_H

#include <cassert>
#include <cstdint>
#include <cstdlib>

#include "libvesk/libvesk.h"

namespace libvesk {

// Zero-filled storage of bytes bytes (more than 0) starting on a 64-byte
// boundary, or null when the system has none. Model tables are hashed, so they
// are touched at random: a block of several megabytes is taken straight from
// the system on a 2 MB boundary and in whole 2 MB units, and advised to be
// backed by large pages, which cost far fewer page faults when first touched
// (faults that otherwise serialise the threads of one process) and far fewer
// TLB misses afterwards. The system supplies such memory zeroed without
// touching it, so an unused part costs nothing. Only the speed differs.
void* allocateTable(size_t bytes);
// Returns a block from allocateTable(bytes) with the same bytes.
void freeTable(void* block, size_t bytes);

template <typename T>
class Array {
 public:
  explicit Array(int count = 0, int exponent = 0) { resize(count, exponent); }
  ~Array() { resize(0); }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  // Holds count * 2^exponent zero elements afterwards (none for 0).
  // Errors: "Array too big" (the old storage is kept), "Out of memory" (the
  // array is left empty).
  void resize(int count, int exponent = 0) {
    for (int i = 0; i < exponent; ++i) {
      if (U32(count) > 0x3fffffffu) error("Array too big");
      count *= 2;
    }
    if (count < 0) error("Array too big");
    if (n >= 0) freeTable(data, size_t(n + 1) * sizeof(T));
    n = -1;
    data = nullptr;
    if (count == 0) return;
    data = static_cast<T*>(allocateTable(size_t(count) * sizeof(T)));
    if (!data) error("Out of memory");
    n = count - 1;
  }

  int size() const { return n + 1; }
  bool isPowerOfTwo() const { return n >= 0 && (n & (n + 1)) == 0; }

  // The index as unsigned: equal for every valid one, and an index computed
  // in 32 bits then needs no widening to address with.
  T& operator[](int i) {
    assert(i >= 0 && n >= 0 && U32(i) <= U32(n));
    return data[U32(i)];
  }
  const T& operator[](int i) const {
    assert(i >= 0 && n >= 0 && U32(i) <= U32(n));
    return data[U32(i)];
  }
  // Element i mod size. Precondition: the size is a power of two.
  T& operator()(U32 i) {
    assert(isPowerOfTwo());
    return data[i & U32(n)];
  }
  const T& operator()(U32 i) const {
    assert(isPowerOfTwo());
    return data[i & U32(n)];
  }

  T* begin() { return data; }
  const T* begin() const { return data; }
  T* end() { return data + size(); }

 private:
  T* data = nullptr;
  int n = -1;
};

}  // namespace libvesk

#endif  // LIBVESK_ARRAY_H
