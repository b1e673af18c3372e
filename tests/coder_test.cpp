// The arithmetic coder: register arithmetic under given probabilities (no
// model), then whole bytes under the level-1 model, and skipping.
#include <random>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "libvesk/coder.h"
#include "support/archive_builder.h"
#include "support/testutil.h"

namespace {

using libvesk::BitDecoder;
using libvesk::BitEncoder;
using libvesk::U32;
using vesktest::Bytes;
using vesktest::errorOf;
using vesktest::VectorReader;
using vesktest::VectorWriter;

TEST(SplitRange, MatchesTheTwoProductForm) {
  struct Row {
    U32 low, high, p, mid;
  } rows[] = {
      {1, 0xFFFFFFFF, 32768, 0x80000000},
      {1, 0xFFFFFFFF, 65535, 0xFFFEFFFF},
      {1, 0xFFFFFFFF, 0, 1},
      {1, 0xFFFFFFFF, 1, 0x00010000},
      {0x12345678, 0x12FFFFFF, 40000, 0x12B0A4B0},  // r = 0xCBA987
  };
  for (const Row& r : rows) EXPECT_EQ(libvesk::splitRange(r.low, r.high, r.p), r.mid) << r.p;
}

// The coder computes the split with one wide product; it must be the
// two-product form of the format for every range and probability: the
// extremes of r's halves and of p, and random registers.
TEST(SplitRange, EqualsTheTwoProductFormEverywhere) {
  auto twoProducts = [](U32 low, U32 high, U32 p) {
    const U32 r = high - low;
    return low + (r >> 16) * p + (((r & 0xFFFF) * p) >> 16);
  };
  const U32 halves[] = {0, 1, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};
  const U32 ps[] = {0, 1, 2, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};
  for (U32 hi : halves)
    for (U32 lo : halves)
      for (U32 p : ps) {
        const U32 r = hi << 16 | lo, low = r == 0xFFFFFFFF ? 0 : 1;
        const U32 high = low + r;
        ASSERT_EQ(libvesk::splitRange(low, high, p), twoProducts(low, high, p))
            << "r " << r << " p " << p;
      }
  std::mt19937 rng(25);
  for (int k = 0; k < 200000; ++k) {
    U32 low = U32(rng()), high = U32(rng());
    if (low > high) std::swap(low, high);
    const U32 p = U32(rng()) & 0xFFFF;
    ASSERT_EQ(libvesk::splitRange(low, high, p), twoProducts(low, high, p))
        << "low " << low << " high " << high << " p " << p;
  }
}

TEST(BitEncoder, EndCodeFromFreshRegistersWritesLow) {
  VectorWriter w;
  BitEncoder e;
  e.out = &w;
  e.encodeBit(1, 0);
  EXPECT_EQ(w.bytes, (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(e.low, 1u);
  EXPECT_EQ(e.high, 0xFFFFFFFFu);
}

// When the range narrows to the single value 0x12000000, the flush writes
// 12 00 00 00. Its first shift makes low 0, which becomes 1; the three later
// shifts carry that 1 up, so low ends at 2^24, not 1. The decoder, reading the
// four marker zeros, must land on the same registers and on curr = 0.
TEST(BitEncoder, FlushThatShiftsLowToZeroLeavesTwoToThe24) {
  VectorWriter w;
  BitEncoder e;
  e.out = &w;
  e.low = 0x12000000;
  e.high = 0x7FFFFFFF;
  e.encodeBit(1, 0);
  EXPECT_EQ(w.bytes, (Bytes{0x12, 0, 0, 0}));
  EXPECT_EQ(e.low, 0x01000000u);
  EXPECT_EQ(e.high, 0xFFFFFFFFu);

  VectorReader r(Bytes{0, 0, 0, 0});
  BitDecoder d;
  d.in = &r;
  d.low = 0x12000000;
  d.high = 0x7FFFFFFF;
  d.curr = 0x12000000;
  EXPECT_EQ(d.decodeBit(0), 1);
  EXPECT_EQ(d.curr, 0u);
  EXPECT_EQ(d.low, 0x01000000u);
  EXPECT_EQ(d.high, 0xFFFFFFFFu);
}

struct Coded {
  int y;
  U32 p;
};

// Encodes bits, then the end code; checks the invariants after every bit.
Bytes encodeBits(const std::vector<Coded>& bits, std::vector<std::pair<U32, U32>>* ranges) {
  VectorWriter w;
  BitEncoder e;
  e.out = &w;
  for (const Coded& b : bits) {
    e.encodeBit(b.y, b.p);
    EXPECT_GT(e.high, e.low);
    EXPECT_GT(e.low, 0u);
    ranges->push_back({e.low, e.high});
  }
  e.encodeBit(1, 0);
  return w.bytes;
}

// Decodes what encodeBits wrote followed by the four-zero marker, checking that
// the decoder's registers follow the encoder's bit by bit.
void decodeBits(const Bytes& coded, const std::vector<Coded>& bits,
                const std::vector<std::pair<U32, U32>>& ranges) {
  Bytes input = coded;
  input.insert(input.end(), 4, 0);
  VectorReader r(input);
  BitDecoder d;
  d.in = &r;
  for (int i = 0; i < 4; ++i) d.curr = d.curr << 8 | U32(r.get());
  for (size_t i = 0; i < bits.size(); ++i) {
    ASSERT_EQ(d.decodeBit(bits[i].p), bits[i].y) << "bit " << i;
    ASSERT_EQ(d.low, ranges[i].first) << "bit " << i;
    ASSERT_EQ(d.high, ranges[i].second) << "bit " << i;
  }
  EXPECT_EQ(d.decodeBit(0), 1);
  EXPECT_EQ(d.curr, 0u);
  EXPECT_EQ(r.pos, input.size());
}

// Coded data never holds four zero bytes in a row (the marker relies on it);
// only the final four bytes may end in zeros.
bool hasFourZeros(const Bytes& b) {
  int run = 0;
  for (unsigned char c : b) {
    run = c ? 0 : run + 1;
    if (run == 4) return true;
  }
  return false;
}

TEST(BitCoder, WorstCaseSplitsRoundTrip) {
  // p = 65535 for a 0 and p = 1 for a 1 leave the smallest possible part; the
  // not-end flag (a 0 under p = 0) is the other extreme.
  std::vector<Coded> bits;
  for (int i = 0; i < 200; ++i) {
    bits.push_back({0, 65535});
    bits.push_back({1, 1});
    bits.push_back({0, 0});
  }
  std::vector<std::pair<U32, U32>> ranges;
  Bytes coded = encodeBits(bits, &ranges);
  EXPECT_FALSE(hasFourZeros(Bytes(coded.begin(), coded.end() - 4)));
  decodeBits(coded, bits, ranges);
}

TEST(BitCoder, RandomBitsUnderRandomProbabilitiesRoundTrip) {
  unsigned seed = unsigned(::testing::UnitTest::GetInstance()->random_seed());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<Coded> bits;
  for (int i = 0; i < 20000; ++i) {
    U32 p = rng() % 4 == 0 ? (rng() % 2 ? 1 : 65535) : U32(rng() % 65536);
    // Mostly bits that agree with p, so the range narrows slowly, with some
    // surprises that cost many bits.
    int y = (rng() % 65536 < p) != (rng() % 10 == 0);
    bits.push_back({y, p});
  }
  std::vector<std::pair<U32, U32>> ranges;
  Bytes coded = encodeBits(bits, &ranges);
  EXPECT_FALSE(hasFourZeros(Bytes(coded.begin(), coded.end() - 4)));
  decodeBits(coded, bits, ranges);
}

TEST(BitDecoder, RenormalisingPastTheEndReportsUnexpectedEndOfFile) {
  std::vector<Coded> bits(64, Coded{0, 60000});
  std::vector<std::pair<U32, U32>> ranges;
  Bytes coded = encodeBits(bits, &ranges);
  ASSERT_GT(coded.size(), 5u);
  VectorReader r(coded);  // no marker: the end code's renormalisation runs dry
  BitDecoder d;
  d.in = &r;
  for (int i = 0; i < 4; ++i) d.curr = d.curr << 8 | U32(r.get());
  EXPECT_EQ(errorOf([&] {
              for (const Coded& b : bits) d.decodeBit(b.p);
              d.decodeBit(0);
            }),
            "unexpected end of file");
}

TEST(BitDecoder, CurrOutsideTheRangeIsCorruption) {
  VectorReader r(Bytes{});
  BitDecoder d;
  d.in = &r;
  d.curr = 0;  // below low = 1
  EXPECT_EQ(errorOf([&] { d.decodeBit(100); }), "archive corrupted");
  d.low = 0x100;
  d.high = 0x1FFFFFF;
  d.curr = 0x2000000;  // above high
  EXPECT_EQ(errorOf([&] { d.decodeBit(100); }), "archive corrupted");
}

// What decoding damaged data delivers: the bytes completed before it stops,
// and how it stops ("" at the end code with the marker read, else the error).
struct Delivered {
  Bytes bytes;
  std::string stop;
  int stopsInByte = 0;  // 1: stopped by an error between a byte's flag and its last bit
  bool operator==(const Delivered& o) const { return bytes == o.bytes && stop == o.stop; }
};

// Decodes bytes (a flag under p = 0, then 8 bits under ps) checking the
// range at every step, or (byteBits) as the byte loops do, checking after
// renormalising within a byte and at the flag.
Delivered decodeDamaged(const Bytes& coded, const std::vector<U32>& ps, bool byteBits) {
  VectorReader r(coded);
  BitDecoder d;
  d.in = &r;
  for (int i = 0; i < 4; ++i) d.curr = d.curr << 8 | U32(r.get());
  Delivered out;
  int inByte = 0;
  out.stop = errorOf([&] {
    for (size_t k = 0; k + 8 <= ps.size(); k += 8) {
      inByte = 0;
      if (byteBits ? d.decodeFlag() : d.decodeBit(0)) {
        if (d.curr != 0) libvesk::error("decoding end of stream");
        return;
      }
      inByte = 1;
      int c = 1;
      for (int i = 0; i < 8; ++i)
        c = c * 2 + (byteBits ? d.decodeByteBit(ps[k + size_t(i)], i == 7)
                              : d.decodeBit(ps[k + size_t(i)]));
      out.bytes.push_back(static_cast<unsigned char>(c - 256));
    }
  });
  out.stopsInByte = out.stop.empty() ? 0 : inByte;
  return out;
}

// The byte loops check the range only after renormalising; on damaged data
// they must stop at the same byte with the same message as a check at every
// bit does, since the bytes before the error reach the output.
TEST(BitDecoder, ByteBitsReportDamageWhereAPerBitCheckDoes) {
  unsigned seed = unsigned(::testing::UnitTest::GetInstance()->random_seed());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int corruptInByte = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const int n = 1 + int(rng() % 40);
    std::vector<U32> ps;
    VectorWriter w;
    BitEncoder e;
    e.out = &w;
    for (int b = 0; b < n; ++b) {
      e.encodeBit(0, 0);
      for (int i = 0; i < 8; ++i) {
        const U32 p = rng() % 3 == 0 ? (rng() % 2 ? 1 : 65535) : U32(rng() % 65536);
        ps.push_back(p);
        e.encodeBit((rng() % 65536 < p) != (rng() % 8 == 0), p);
      }
    }
    e.encodeBit(1, 0);
    Bytes coded = w.bytes;
    coded.insert(coded.end(), 4, 0);
    // Damage: a run of zeros (which is what drives curr below low) or
    // random bytes, at a random place.
    const size_t at = rng() % coded.size();
    const size_t len = 1 + rng() % 4;
    const bool zeros = rng() % 4 != 0;
    for (size_t i = at; i < coded.size() && i < at + len; ++i)
      coded[i] = zeros ? 0 : static_cast<unsigned char>(rng());
    // Extra probabilities, in case damage hides the end code.
    for (int i = 0; i < 64; ++i) ps.push_back(U32(rng() % 65536));
    const Delivered every = decodeDamaged(coded, ps, false);
    const Delivered byByte = decodeDamaged(coded, ps, true);
    ASSERT_EQ(byByte.stop, every.stop) << "trial " << trial;
    ASSERT_EQ(byByte.bytes, every.bytes) << "trial " << trial;
    if (every.stop == "archive corrupted" && every.stopsInByte) ++corruptInByte;
  }
  // The case the change is about must have occurred.
  EXPECT_GT(corruptInByte, 10);
}

// --- Whole bytes under a model ---

// An Encoder and a Decoder on the level-1 model, each with its own machine.
struct Level1 {
  Level1() : enc(ze), dec(zd) {
    Bytes d = vesktest::builtinDescription(1);
    libvesk::MemoryReader r1(reinterpret_cast<const char*>(d.data()));
    ze.read(&r1);
    libvesk::MemoryReader r2(reinterpret_cast<const char*>(d.data()));
    zd.read(&r2);
    enc.out = &w;
    enc.pr.init();
    dec.pr.init();
  }
  libvesk::VESKL ze, zd;
  libvesk::Encoder enc;
  libvesk::Decoder dec;
  VectorWriter w;
};

// The end code narrows the range to the single value low and flushes its four
// bytes. Each shift that leaves low 0 sets it to 1, and later shifts carry that
// 1 upward, so what low ends as depends on how many zero bytes the value ends
// in. The decoder reads the four marker zeros and must land on the same
// registers, with curr = 0.
TEST(Encoder, EndCodeFlushesLowAndBothSidesAgreeOnWhatIsLeft) {
  struct Row {
    U32 low, high;  // before the end code
    Bytes written;
    U32 lowAfter;
  } rows[] = {
      {1, 0xFFFFFFFF, {0, 0, 0, 1}, 1},  // fresh registers
      {0x12000000, 0x7FFFFFFF, {0x12, 0, 0, 0}, 0x01000000},
      {0x12340000, 0x12FFFFFF, {0x12, 0x34, 0, 0}, 0x00010000},
      {0x12345600, 0x1234FFFF, {0x12, 0x34, 0x56, 0}, 0x00000100},
      {0x12345678, 0x12FFFFFF, {0x12, 0x34, 0x56, 0x78}, 1},
  };
  for (const Row& row : rows) {
    Level1 m;
    m.enc.low = row.low;
    m.enc.high = row.high;
    m.enc.encodeByte(-1);
    EXPECT_EQ(m.w.bytes, row.written) << std::hex << row.low;
    EXPECT_EQ(m.enc.low, row.lowAfter) << std::hex << row.low;
    EXPECT_EQ(m.enc.high, 0xFFFFFFFFu);

    VectorReader r(Bytes{0, 0, 0, 0});
    m.dec.in = &r;
    m.dec.low = row.low;
    m.dec.high = row.high;
    m.dec.curr = row.low;  // the decoder's window holds the flushed value
    EXPECT_EQ(m.dec.decodeByte(), -1) << std::hex << row.low;
    EXPECT_EQ(m.dec.curr, 0u);
    EXPECT_EQ(m.dec.low, row.lowAfter) << std::hex << row.low;
    EXPECT_EQ(m.dec.high, 0xFFFFFFFFu);
  }
}

TEST(Decoder, FiveBytesThenEndWithCurrZero) {
  Level1 m;
  Bytes data = {'h', 0, 255, 'h', 'i'};
  for (unsigned char c : data) m.enc.encodeByte(c);
  m.enc.encodeByte(-1);
  Bytes input = m.w.bytes;
  input.insert(input.end(), 4, 0);
  VectorReader r(input);
  m.dec.in = &r;
  for (unsigned char c : data) EXPECT_EQ(m.dec.decodeByte(), c);
  EXPECT_EQ(m.dec.decodeByte(), -1);
  EXPECT_EQ(m.dec.curr, 0u);
  EXPECT_EQ(m.dec.low, m.enc.low);
  EXPECT_EQ(m.dec.high, m.enc.high);
  EXPECT_EQ(r.pos, input.size());
}

TEST(Decoder, SegmentsContinueOneCodingRun) {
  // Three segments, the middle one empty: each begins with curr = 0 and reads
  // its first four bytes afresh, while the registers and the model carry on.
  Level1 m;
  std::vector<Bytes> segments = {vesktest::toBytes("abcabc"), {}, vesktest::toBytes("cab")};
  Bytes input;
  for (const Bytes& s : segments) {
    m.w.bytes.clear();
    for (unsigned char c : s) m.enc.encodeByte(c);
    m.enc.encodeByte(-1);
    input.insert(input.end(), m.w.bytes.begin(), m.w.bytes.end());
    input.insert(input.end(), 4, 0);
  }
  VectorReader r(input);
  m.dec.in = &r;
  for (const Bytes& s : segments) {
    Bytes got;
    for (int c; (c = m.dec.decodeByte()) >= 0;) got.push_back((unsigned char)c);
    EXPECT_EQ(got, s);
    EXPECT_EQ(m.dec.curr, 0u);
  }
  EXPECT_EQ(r.pos, input.size());
}

TEST(Decoder, TruncatedSegmentReportsUnexpectedEndOfFile) {
  Level1 m;
  for (char c : std::string("some bytes to code")) m.enc.encodeByte(c & 255);
  m.enc.encodeByte(-1);
  // The marker is missing: the end code's renormalisation runs out of input.
  VectorReader r(m.w.bytes);
  m.dec.in = &r;
  EXPECT_EQ(errorOf([&] {
              while (m.dec.decodeByte() >= 0) {
              }
            }),
            "unexpected end of file");
}

TEST(Decoder, NonZeroMarkerReportsDecodingEndOfStream) {
  Level1 m;
  m.enc.encodeByte('x');
  m.enc.encodeByte(-1);
  Bytes input = m.w.bytes;
  input.insert(input.end(), {0, 0, 0, 9});
  VectorReader r(input);
  m.dec.in = &r;
  EXPECT_EQ(m.dec.decodeByte(), 'x');
  EXPECT_EQ(errorOf([&] { m.dec.decodeByte(); }), "decoding end of stream");
}

TEST(Decoder, SkipSegmentStopsAtTheMarker) {
  struct Row {
    const char* what;
    U32 curr;  // 0: nothing of the segment decoded yet
    Bytes input;
    int next;     // what skipSegment returns
    size_t left;  // input bytes not consumed
  } rows[] = {
      {"empty later segment, data begins with zeros",
       0,
       {0, 0, 0, 1, 0, 0, 0, 0, 0xFE, 7},
       0xFE,
       1},
      {"final bytes end in zeros that run into the marker",
       0,
       {0x12, 0, 0, 0, 0, 0, 0, 0, 0xFD, 1},
       0xFD,
       1},
      {"zeros inside the data", 0, {0, 5, 0, 0, 7, 9, 0, 0, 0, 0, 0xFE}, 0xFE, 0},
      {"partly decoded segment", 0x12345678, {0x9A, 0, 0, 0, 0, 0xFE, 3}, 0xFE, 1},
      {"partly decoded, window ends in zeros", 0x12340000, {0, 0, 0xFD}, 0xFD, 0},
      {"input ends in the data", 0, {0, 3, 4}, -1, 0},
      {"input ends in the marker", 0, {3, 0, 0}, -1, 0},
      {"no input at all", 0, {}, -1, 0},
  };
  for (const Row& row : rows) {
    Level1 m;
    VectorReader r(row.input);
    m.dec.in = &r;
    m.dec.curr = row.curr;
    EXPECT_EQ(m.dec.skipSegment(), row.next) << row.what;
    EXPECT_EQ(row.input.size() - r.pos, row.left) << row.what;
    EXPECT_EQ(m.dec.low, 1u) << row.what;  // registers untouched
  }
}

TEST(Decoder, SkipSegmentFindsTheEndOfRealCodedData) {
  // Skip a segment of coded text after decoding a few of its bytes, and the
  // empty segment after it, whose data starts with zero bytes.
  Level1 m;
  const char raw[] = "zero bytes may follow: \0\0\0\0 and more";
  Bytes text(raw, raw + sizeof raw - 1);
  Bytes input;
  for (unsigned char c : text) m.enc.encodeByte(c);
  m.enc.encodeByte(-1);
  input = m.w.bytes;
  input.insert(input.end(), {0, 0, 0, 0, 0xFE});
  m.w.bytes.clear();
  m.enc.encodeByte(-1);
  Bytes empty = m.w.bytes;
  input.insert(input.end(), empty.begin(), empty.end());
  input.insert(input.end(), {0, 0, 0, 0, 0xFD});

  VectorReader r(input);
  m.dec.in = &r;
  EXPECT_EQ(m.dec.decodeByte(), 'z');
  EXPECT_EQ(m.dec.skipSegment(), 0xFE);
  EXPECT_EQ(m.dec.curr, 0u);  // four zeros emptied the window
  EXPECT_EQ(m.dec.skipSegment(), 0xFD);
  EXPECT_EQ(r.pos, input.size());
}

}  // namespace
