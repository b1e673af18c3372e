// Decimal text of 64-bit numbers: sizes and offsets of inputs and archives,
// which may exceed 4 GiB. No state; any thread.
#include "mvesk/files.h"

#include <cstdint>

std::string itos(int64_t x) {
  if (x == 0) return "0";
  // Negate in unsigned arithmetic so that the most negative value works too.
  uint64_t u = x < 0 ? 0 - uint64_t(x) : uint64_t(x);
  char buf[24];
  int n = sizeof buf;
  while (u > 0) {
    buf[--n] = char('0' + u % 10);
    u /= 10;
  }
  if (x < 0) buf[--n] = '-';
  return std::string(buf + n, sizeof buf - size_t(n));
}
