// Array<T>: an owning, zero-filled array whose data sits on a 64-byte boundary.
//
// Its size is count * 2^exponent elements; resize() discards the old content.
// a[i] is bounds-checked (a programming error if violated, asserted in debug
// builds); a(i) is masked: it reaches element i mod size and needs a power-of-two
// size, so hashed or wrapping indices never leave the array.
//
// Invariant: n == -1 exactly when no storage is held; otherwise one block of
// (n+1)*sizeof(T) + 64 bytes is held, whose first byte lies offset (1..64) bytes
// before data. An Array is never copied: each belongs to exactly one owner.
#ifndef LIBVESK_ARRAY_H
#define LIBVESK_ARRAY_H

#include <cassert>
#include <cstdint>
#include <cstdlib>

#include "libvesk/libvesk.h"

namespace libvesk {

// Tells the system that a freshly allocated, still untouched block will be
// accessed at random (model tables are hashed), so that it may back it with
// large pages: far fewer page faults when the block is first touched, which
// otherwise serialise threads of one process on the address space, and far
// fewer TLB misses afterwards. Only a hint: nothing observable changes, and on
// systems without such pages it does nothing.
void adviseLargeBlock(void* block, size_t bytes);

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
    if (n >= 0) std::free(reinterpret_cast<char*>(data) - offset);
    n = -1;
    data = nullptr;
    offset = 0;
    if (count == 0) return;
    const size_t bytes = size_t(count) * sizeof(T) + 64;
    char* block = static_cast<char*>(std::calloc(bytes, 1));
    if (!block) error("Out of memory");
    adviseLargeBlock(block, bytes);
    offset = 64 - int(reinterpret_cast<uintptr_t>(block) & 63);
    data = reinterpret_cast<T*>(block + offset);
    n = count - 1;
  }

  int size() const { return n + 1; }
  bool isPowerOfTwo() const { return n >= 0 && (n & (n + 1)) == 0; }

  T& operator[](int i) {
    assert(i >= 0 && n >= 0 && U32(i) <= U32(n));
    return data[i];
  }
  const T& operator[](int i) const {
    assert(i >= 0 && n >= 0 && U32(i) <= U32(n));
    return data[i];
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
  int offset = 0;
};

}  // namespace libvesk

#endif  // LIBVESK_ARRAY_H
