// SHA-1 (FIPS 180) over a stream of bytes fed one at a time.
//
// State:
//   bitsHigh:bitsLow  the message length in bits so far (64 bits).
//   state[0..4]       the chaining values.
//   w[0..15]          the block being gathered: byte i of the block is shifted
//                     into w[i/4] from the right, so a full word holds its four
//                     bytes most significant first, as the algorithm reads them.
//                     The words are not cleared between blocks; the four shifts
//                     of the next block push the old bytes out.
//   w[16..79]         the rest of the message schedule, derived per block.
// put() (inline in the header) completes a block every 512 bits and then calls
// compressBlock().
#include "libvesk/libvesk.h"

namespace libvesk {

namespace {

inline U32 rotl(U32 x, int k) { return (x << k) | (x >> (32 - k)); }

}  // namespace

void SHA1::reset() {
  bitsLow = bitsHigh = 0;
  state[0] = 0x67452301;
  state[1] = 0xEFCDAB89;
  state[2] = 0x98BADCFE;
  state[3] = 0x10325476;
  state[4] = 0xC3D2E1F0;
}

void SHA1::compressBlock() {
  for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  U32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  // Each round: t = rotl(a, 5) + f(b, c, d) + e + k + w[i], then the five
  // values move down one place with b rotated by 30.
#define ROUND(f, k)                                  \
  {                                                  \
    const U32 t = rotl(a, 5) + (f) + e + (k) + w[i]; \
    e = d;                                           \
    d = c;                                           \
    c = rotl(b, 30);                                 \
    b = a;                                           \
    a = t;                                           \
  }
  int i = 0;
  for (; i < 20; ++i) ROUND((b & c) | (~b & d), 0x5A827999)
  for (; i < 40; ++i) ROUND(b ^ c ^ d, 0x6ED9EBA1)
  for (; i < 60; ++i) ROUND((b & c) | (b & d) | (c & d), 0x8F1BBCDC)
  for (; i < 80; ++i) ROUND(b ^ c ^ d, 0xCA62C1D6)
#undef ROUND
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

const char* SHA1::digest() {
  const U32 low = bitsLow, high = bitsHigh;
  put(0x80);
  while ((bitsLow & 511) != 448) put(0);
  for (int k = 24; k >= 0; k -= 8) put(int((high >> k) & 255));
  for (int k = 24; k >= 0; k -= 8) put(int((low >> k) & 255));
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) result[4 * i + j] = char(state[i] >> (24 - 8 * j));
  reset();
  return result;
}

}  // namespace libvesk
