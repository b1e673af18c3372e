// SHA-1 (FIPS 180) over a stream of bytes.
//
// State:
//   bitsHigh:bitsLow  the message length in bits so far (64 bits).
//   state[0..4]       the chaining values.
//   block[0..63]      the block being gathered: byte i of the message sits at
//                     block[i % 64]. Bytes of an earlier block are not
//                     cleared; the next block overwrites them before use.
// put() (inline in the header) completes a block every 512 bits and then calls
// compressBlock(); write() fills the gathered block up, then runs the
// compression function over the caller's whole blocks where they stand.
#include "libvesk/sha1.h"

#include <cstring>
#include <utility>

#include "libvesk/compiler.h"

#if VESK_WIDE_VECTORS
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace libvesk {

namespace {

inline U32 rotl(U32 x, int k) { return (x << k) | (x >> (32 - k)); }

inline U32 bigEndian(const U8* p) {
  return U32(p[0]) << 24 | U32(p[1]) << 16 | U32(p[2]) << 8 | U32(p[3]);
}

// Round I of the eighty. The five working values stay in v and take turns:
// in round I, a is v[-I mod 5], b the next one, and so on, so that the
// shift of the values by one place after each round moves nothing. The
// schedule keeps its last sixteen words, w[I % 16] being round I's.
template <int I>
VESK_INLINE void round(U32* v, U32* w) {
  U32& a = v[(80 - I) % 5];
  U32& b = v[(81 - I) % 5];
  U32& c = v[(82 - I) % 5];
  U32& d = v[(83 - I) % 5];
  U32& e = v[(84 - I) % 5];
  if (I >= 16)
    w[I & 15] = rotl(w[(I - 3) & 15] ^ w[(I - 8) & 15] ^ w[(I - 14) & 15] ^ w[I & 15], 1);
  U32 f, k;
  if (I < 20) {
    f = (b & c) | (~b & d);
    k = 0x5A827999;
  } else if (I < 40) {
    f = b ^ c ^ d;
    k = 0x6ED9EBA1;
  } else if (I < 60) {
    f = (b & c) | (b & d) | (c & d);
    k = 0x8F1BBCDC;
  } else {
    f = b ^ c ^ d;
    k = 0xCA62C1D6;
  }
  // t = rotl(a, 5) + f(b, c, d) + e + k + w, which becomes the next a where
  // e stood; b is rotated by 30 and becomes the next c.
  e += rotl(a, 5) + f + k + w[I & 15];
  b = rotl(b, 30);
}

template <int... I>
VESK_INLINE void rounds(U32* v, U32* w, std::integer_sequence<int, I...>) {
  (round<I>(v, w), ...);
}

void compressPortable(U32* state, const U8* p) {
  U32 w[16];
  for (int i = 0; i < 16; ++i) w[i] = bigEndian(p + 4 * i);
  U32 v[5] = {state[0], state[1], state[2], state[3], state[4]};
  rounds(v, w, std::make_integer_sequence<int, 80>());
  // After eighty rounds, a multiple of five, every value is back in its place.
  for (int i = 0; i < 5; ++i) state[i] += v[i];
}

#if VESK_WIDE_VECTORS

#define VESK_SHA __attribute__((target("sha,sse4.1")))

// The message words of one group of four rounds, in a vector whose highest
// lane holds the first word (the order the round instructions take).
VESK_SHA inline __m128i loadWords(const U8* p) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

// Four rounds of the function F (0..3, the four 20-round stages): abcd
// moves on, and before takes the value it had, whose a gives the e of the
// group after next.
template <int F>
VESK_SHA inline void fourRounds(__m128i& abcd, __m128i& before, __m128i wk) {
  before = abcd;
  abcd = _mm_sha1rnds4_epu32(abcd, wk, F);
}

// Groups first..last of the twenty groups of four rounds, all of stage F.
// m[g % 4] holds the words of group g once made: w[t] for group g's four t
// come from those of groups g-4 .. g-1 (the recurrence's t-16, t-14, t-8,
// t-3), which the two schedule instructions and an XOR combine.
template <int F>
VESK_SHA inline void stage(__m128i& abcd, __m128i& before, __m128i* m, int first, int last) {
  for (int g = first; g <= last; ++g) {
    if (g >= 4)
      m[g & 3] = _mm_sha1msg2_epu32(
          _mm_xor_si128(_mm_sha1msg1_epu32(m[g & 3], m[(g + 1) & 3]), m[(g + 2) & 3]),
          m[(g + 3) & 3]);
    // e enters the first group by addition; later groups take it from the a
    // of two groups before, rotated by 30, which nexte adds in.
    fourRounds<F>(abcd, before, _mm_sha1nexte_epu32(before, m[g & 3]));
  }
}

VESK_SHA void sha1BlocksSha(U32* state, const U8* p, size_t blocks) {
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e = _mm_set_epi32(int(state[4]), 0, 0, 0);
  for (; blocks > 0; --blocks, p += 64) {
    const __m128i abcdIn = abcd, eIn = e;
    __m128i m[4];
    for (int g = 0; g < 4; ++g) m[g] = loadWords(p + 16 * g);
    __m128i before;
    fourRounds<0>(abcd, before, _mm_add_epi32(e, m[0]));
    stage<0>(abcd, before, m, 1, 4);
    stage<1>(abcd, before, m, 5, 9);
    stage<2>(abcd, before, m, 10, 14);
    stage<3>(abcd, before, m, 15, 19);
    e = _mm_sha1nexte_epu32(before, eIn);
    abcd = _mm_add_epi32(abcd, abcdIn);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = U32(_mm_extract_epi32(e, 3));
}

#undef VESK_SHA

#endif  // VESK_WIDE_VECTORS

}  // namespace

void sha1BlocksPortable(U32* state, const U8* p, size_t blocks) {
  for (; blocks > 0; --blocks, p += 64) compressPortable(state, p);
}

SHA1Blocks sha1BlocksExtensions() {
#if VESK_WIDE_VECTORS
  // Asked of the processor itself: not every compiler's __builtin_cpu_supports
  // knows the SHA extensions. Leaf 1 ECX bit 19: SSE4.1; leaf 7 EBX bit 29: SHA.
  unsigned a, b, c, d;
  const bool sse41 = __get_cpuid(1, &a, &b, &c, &d) && (c >> 19 & 1);
  const bool sha = __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b >> 29 & 1);
  if (sse41 && sha) return sha1BlocksSha;
#endif
  return nullptr;
}

SHA1Blocks sha1Blocks() {
  static const SHA1Blocks chosen = [] {
    const SHA1Blocks fast = sha1BlocksExtensions();
    return fast ? fast : sha1BlocksPortable;
  }();
  return chosen;
}

void SHA1::reset() {
  bitsLow = bitsHigh = 0;
  state[0] = 0x67452301;
  state[1] = 0xEFCDAB89;
  state[2] = 0x98BADCFE;
  state[3] = 0x10325476;
  state[4] = 0xC3D2E1F0;
}

void SHA1::compressBlock() { sha1Blocks()(state, block, 1); }

void SHA1::write(const void* data, size_t size) {
  const U8* p = static_cast<const U8*>(data);
  // Complete the block that put() or an earlier write began.
  while (size > 0 && (bitsLow & 511) != 0) {
    put(*p++);
    --size;
  }
  const size_t blocks = size / 64;
  if (blocks > 0) {
    sha1Blocks()(state, p, blocks);
    // The length in bits counts on across both words: blocks * 512 may pass
    // 2^32 for a span over 8 MiB.
    const uint64_t bits = (uint64_t(bitsHigh) << 32 | bitsLow) + uint64_t(blocks) * 512;
    bitsLow = U32(bits);
    bitsHigh = U32(bits >> 32);
    p += blocks * 64;
    size -= blocks * 64;
  }
  for (; size > 0; --size) put(*p++);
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
