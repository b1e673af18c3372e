// decompressTogether against its reference: each archive read alone with
// decompress, in the same steps. Every stream's output, the values its calls
// return and the failure it ends with must be exactly those of reading it
// alone, for every pair of models (each built-in level, mixed levels, a model
// that is none of them), through the specialised and the generic code and
// both builds of the fused loops; a failure belongs to its own stream, and
// the other stream then finishes exactly.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libvesk/builtin/models.h"
#include "libvesk/builtin/specialised.h"
#include "libvesk/libvesk.h"
#include "support/archive_builder.h"
#include "support/damage.h"
#include "support/testutil.h"

namespace {

using libvesk::Decompressor;
using libvesk::U8;

// What a stream's Reader or Writer throws when told to fail.
struct StreamFault {
  int code;
};

// Reads bytes, and throws StreamFault{1} at read number failAt (never: -1).
class FaultyReader : public libvesk::Reader {
 public:
  FaultyReader(const std::string& b, long failAt) : bytes(b), at(failAt) {}
  int get() override {
    if (reads++ == at) throw StreamFault{1};
    return pos < bytes.size() ? bytes[pos++] & 255 : -1;
  }
  std::string bytes;
  size_t pos = 0;
  long at, reads = 0;
};

// Collects bytes, and throws StreamFault{2} at byte number failAt instead.
class FaultyWriter : public libvesk::Writer {
 public:
  explicit FaultyWriter(long failAt) : at(failAt) {}
  void put(int c) override {
    if (long(s.size()) == at) throw StreamFault{2};
    s.push_back(char(c));
  }
  std::string s;
  long at;
};

// A model that is none of the built-in ones: level 1's with a smaller ICM.
std::string customModel() {
  const vesktest::Bytes b = vesktest::builtinDescription(1);
  std::string d(b.begin(), b.end());
  EXPECT_EQ(d[7], '\x03');  // the ICM's record
  d[8] = char(d[8] - 1);    // its sizebits
  return d;
}
// An archive of one block (model 1..3, or 0 for customModel) with a
// segment for each piece; a piece may be empty.
std::string archiveOf(int model, const std::vector<std::string>& pieces) {
  libvesk::StringWriter out;
  libvesk::Compressor c;
  c.setOutput(&out);
  const std::string custom = customModel();
  if (model == 0)
    c.beginBlock(custom.data(), custom.size());
  else
    c.beginBlock(model);
  for (size_t k = 0; k < pieces.size(); ++k) {
    c.beginSegment();
    if (k == 0) c.writePostProcessing();
    libvesk::MemoryReader in(pieces[k].data(), pieces[k].size());
    c.setInput(&in);
    c.compress();
    c.finishSegment();
  }
  c.finishBlock();
  return out.s;
}

// How one stream's reading ended: everything delivered, the values that its
// decompress steps returned, and its failure ("" for none).
struct Outcome {
  std::string out;
  std::vector<bool> more;
  std::string failure;
};

// Runs f, returning "" or what it threw: an error() message, or "stream
// fault N".
std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const char* msg) {
    return msg ? msg : "(null)";
  } catch (const StreamFault& e) {
    return "stream fault " + std::to_string(e.code);
  }
  return "";
}

// One archive being read, segment after segment of its one block.
struct Stream {
  Stream(const std::string& archive, long readFault, long writeFault)
      : in(archive, readFault), out(writeFault) {
    d.setInput(&in);
    d.setOutput(&out);
  }
  // Opens the block's first segment.
  void start() {
    if (!d.seekBlock()) throw "no block";
    segment = d.nextSegment();
    if (segment) d.readSegmentComment();
  }
  // The segment's decoding has ended: on to the next one.
  void next() {
    d.readSegmentTrailer();
    segment = d.nextSegment();
    if (segment) d.readSegmentComment();
  }
  bool active() const { return segment && failure.empty(); }
  // One decompress step alone.
  void step(int n) {
    failure = failureOf([&] {
      const bool more = d.decompress(n);
      record(more);
    });
  }
  void record(bool more) {
    steps.push_back(more);
    if (!more) next();
  }
  Outcome outcome() const { return {out.s, steps, failure}; }

  FaultyReader in;
  FaultyWriter out;
  Decompressor d;
  bool segment = false;
  std::vector<bool> steps;
  std::string failure;
};

// Reads an archive alone, in steps of n bytes: the reference.
Outcome alone(const std::string& archive, int n, long readFault = -1, long writeFault = -1) {
  Stream s(archive, readFault, writeFault);
  s.failure = failureOf([&] { s.start(); });
  while (s.active()) s.step(n);
  return s.outcome();
}

// Reads two archives with decompressTogether while both are in a segment,
// each alone otherwise, in steps of n bytes. A stream that fails stops; the
// other then goes on alone (after a failure of a, b's steps are no longer
// those of the reference, its output still is). failedFirst: which one's
// failure came first (0 none, 1 a, 2 b).
struct Pair {
  Outcome a, b;
  int failedFirst = 0;
};

Pair together(const std::string& archiveA, const std::string& archiveB, int n, long readFaultA = -1,
              long readFaultB = -1, long writeFaultA = -1, long writeFaultB = -1) {
  Stream a(archiveA, readFaultA, writeFaultA), b(archiveB, readFaultB, writeFaultB);
  Pair r;
  a.failure = failureOf([&] { a.start(); });
  b.failure = failureOf([&] { b.start(); });
  bool paired = true;  // no failure yet: steps of n
  while (a.active() || b.active()) {
    if (a.active() && b.active() && paired) {
      bool moreA = false, moreB = false;
      const std::string failure =
          failureOf([&] { libvesk::decompressTogether(a.d, b.d, n, moreA, moreB); });
      if (failure.empty()) {
        EXPECT_FALSE(a.d.failed());
        EXPECT_FALSE(b.d.failed());
        a.failure = failureOf([&] { a.record(moreA); });
        b.failure = failureOf([&] { b.record(moreB); });
        continue;
      }
      // Exactly one of them failed, and knows it. A failure of b leaves a
      // as a.decompress(n) leaves it; one of a leaves b as though its call
      // had not come yet.
      EXPECT_NE(a.d.failed(), b.d.failed()) << failure;
      (a.d.failed() ? a : b).failure = failure;
      if (!r.failedFirst) r.failedFirst = a.d.failed() ? 1 : 2;
      if (b.d.failed()) a.failure = failureOf([&] { a.record(moreA); });
      paired = false;
      continue;
    }
    for (Stream* s : {&a, &b}) {
      if (s->active()) s->step(n);
    }
  }
  if (!r.failedFirst && !a.failure.empty()) r.failedFirst = 1;
  if (!r.failedFirst && !b.failure.empty()) r.failedFirst = 2;
  r.a = a.outcome();
  r.b = b.outcome();
  return r;
}

void expectSame(const Outcome& want, const Outcome& got, bool steps) {
  EXPECT_EQ(want.failure, got.failure);
  EXPECT_TRUE(want.out == got.out) << damage::difference(want.out, got.out);
  if (steps) {
    EXPECT_EQ(want.more, got.more);
  }
}

// The ways a run can choose its code: specialised or generic, wide or base.
struct Paths {
  bool specialised, wide;
};
const Paths PATHS[] = {{true, true}, {true, false}, {false, false}};

class PathSwitch {
 public:
  explicit PathSwitch(Paths p) {
    libvesk::setSpecialisedCode(p.specialised);
    libvesk::setWideVectorCode(p.wide);
  }
  ~PathSwitch() {
    libvesk::setSpecialisedCode(true);
    libvesk::setWideVectorCode(true);
  }
};

std::string describe(Paths p) {
  return std::string(p.specialised ? "specialised" : "generic") + (p.wide ? " wide" : " base");
}

TEST(Together, EqualsEachAloneForEveryPairOfModels) {
  // Segments end at different places in the two blocks; the second block
  // has an empty segment, and one starts after the other's has ended.
  const std::string t1 = damage::text(5000, 1), t2 = damage::text(4000, 2);
  const std::vector<std::string> piecesA = {t1.substr(0, 2600), t1.substr(2600, 900),
                                            t1.substr(3500)};
  const std::vector<std::string> piecesB = {t2.substr(0, 700), "", t2.substr(700)};
  const int pairs[][2] = {{1, 1}, {2, 2}, {3, 3}, {1, 2}, {3, 1}, {0, 0}, {0, 1}};
  for (const auto& pair : pairs) {
    const std::string a = archiveOf(pair[0], piecesA), b = archiveOf(pair[1], piecesB);
    for (const int n : {1, 37, -1}) {
      const Outcome wantA = alone(a, n), wantB = alone(b, n);
      ASSERT_EQ(wantA.out, t1);
      ASSERT_EQ(wantB.out, t2);
      for (const Paths p : PATHS) {
        SCOPED_TRACE("models " + std::to_string(pair[0]) + " and " + std::to_string(pair[1]) +
                     ", n " + std::to_string(n) + ", " + describe(p));
        PathSwitch use(p);
        const Pair got = together(a, b, n);
        expectSame(wantA, got.a, true);
        expectSame(wantB, got.b, true);
        // The same with the roles swapped.
        const Pair back = together(b, a, n);
        expectSame(wantB, back.a, true);
        expectSame(wantA, back.b, true);
      }
    }
  }
}

TEST(Together, CountsStartAtTheSelectionAndStopAtTheEnd) {
  // n = 0 takes in the post-processing selection only; a count that ends
  // exactly at a segment's end returns true, and the next call false.
  const std::string a = archiveOf(2, {"abcde"}), b = archiveOf(2, {"0123456789"});
  Stream sa(a, -1, -1), sb(b, -1, -1);
  sa.start();
  sb.start();
  bool moreA = false, moreB = false;
  libvesk::decompressTogether(sa.d, sb.d, 0, moreA, moreB);
  EXPECT_TRUE(moreA && moreB);
  EXPECT_EQ(sa.out.s + sb.out.s, "");
  libvesk::decompressTogether(sa.d, sb.d, 5, moreA, moreB);
  EXPECT_TRUE(moreA && moreB);
  EXPECT_EQ(sa.out.s, "abcde");
  EXPECT_EQ(sb.out.s, "01234");
  libvesk::decompressTogether(sa.d, sb.d, 5, moreA, moreB);
  EXPECT_FALSE(moreA);
  EXPECT_TRUE(moreB);
  EXPECT_EQ(sb.out.s, "0123456789");
  EXPECT_FALSE(sb.d.decompress(1));
}

// The coded data of an archive's one block: from after its header to the
// end-of-segment marker of its last segment, roughly.
std::vector<size_t> codedPositions(const std::string& archive, int count) {
  std::vector<size_t> v;
  const size_t from = 120, to = archive.size() - 30;
  for (int k = 0; k < count; ++k) v.push_back(from + (to - from) * size_t(k) / size_t(count - 1));
  return v;
}

TEST(Together, DamageInOneStreamFailsThatOneAndTheOtherFinishes) {
  const std::string t1 = damage::text(3000, 3), t2 = damage::text(3500, 4);
  for (const int level : {2, 3, 1}) {
    const std::string good = archiveOf(level, {t2.substr(0, 1500), t2.substr(1500)});
    const std::string base = archiveOf(level, {t1.substr(0, 2000), t1.substr(2000)});
    const int n = level == 2 ? 64 : -1;
    const Outcome wantGood = alone(good, n);
    std::vector<damage::Case> cases;
    for (size_t at : codedPositions(base, level == 2 ? 40 : 12)) {
      damage::Case flip;
      flip.name = "bit 3 of byte " + std::to_string(at) + " flipped";
      flip.bytes = base;
      flip.bytes[at] = char(flip.bytes[at] ^ 8);
      cases.push_back(flip);
      damage::Case cut;
      cut.name = "cut at " + std::to_string(at);
      cut.bytes = base.substr(0, at);
      cases.push_back(cut);
    }
    int failures = 0;
    for (const damage::Case& c : cases) {
      const Outcome want = alone(c.bytes, n);
      failures += !want.failure.empty();
      for (const bool first : {true, false}) {
        SCOPED_TRACE("level " + std::to_string(level) + ", " + c.name + ", damaged stream " +
                     (first ? "a" : "b"));
        const Pair got = first ? together(c.bytes, good, n) : together(good, c.bytes, n);
        const Outcome& bad = first ? got.a : got.b;
        const Outcome& other = first ? got.b : got.a;
        expectSame(want, bad, true);
        expectSame(wantGood, other, !first);
        EXPECT_EQ(other.failure, "");
        if (!want.failure.empty()) {
          EXPECT_EQ(got.failedFirst, first ? 1 : 2);
        }
      }
    }
    EXPECT_GT(failures, int(cases.size()) / 2) << "the damage is mostly seen";
  }
}

TEST(Together, FaultOfOneStreamsReaderOrWriterIsItsOwn) {
  const std::string t1 = damage::text(2500, 5), t2 = damage::text(2500, 6);
  for (const int level : {2, 3}) {
    const std::string a = archiveOf(level, {t1}), b = archiveOf(level, {t2});
    const Outcome wantB = alone(b, 100);
    for (const long at : {0L, 3L, 40L, 200L, 555L}) {
      SCOPED_TRACE("level " + std::to_string(level) + ", fault at " + std::to_string(at));
      for (const bool reader : {true, false}) {
        const Outcome want = reader ? alone(a, 100, at) : alone(a, 100, -1, at);
        EXPECT_EQ(want.failure, reader ? "stream fault 1" : "stream fault 2");
        const Pair got = reader ? together(a, b, 100, at) : together(a, b, 100, -1, -1, at);
        expectSame(want, got.a, true);
        expectSame(wantB, got.b, false);
        EXPECT_EQ(got.failedFirst, 1);
        // The same fault in the second stream's.
        const Pair back =
            reader ? together(b, a, 100, -1, at) : together(b, a, 100, -1, -1, -1, at);
        expectSame(want, back.b, true);
        expectSame(wantB, back.a, true);
        EXPECT_EQ(back.failedFirst, 2);
      }
    }
  }
}

TEST(Together, BothFailingInOneByteRaiseOneNowAndTheOtherNext) {
  // Two identical archives cut at the same place fail in the same byte.
  const std::string t = damage::text(3000, 7);
  const std::string archive = archiveOf(2, {t});
  const std::string cut = archive.substr(0, archive.size() / 2);
  const Outcome want = alone(cut, -1);
  ASSERT_EQ(want.failure, "unexpected end of file");
  Stream a(cut, -1, -1), b(cut, -1, -1);
  a.start();
  b.start();
  bool moreA, moreB;
  EXPECT_EQ(failureOf([&] { libvesk::decompressTogether(a.d, b.d, -1, moreA, moreB); }),
            want.failure);
  EXPECT_TRUE(a.d.failed());
  EXPECT_FALSE(b.d.failed());
  EXPECT_EQ(a.out.s, want.out);
  EXPECT_TRUE(damage::startsWith(want.out, b.out.s));
  // b's failure (in the interleaved loop, one in the same byte) waits for
  // its next call.
  EXPECT_EQ(failureOf([&] { b.d.decompress(-1); }), want.failure);
  EXPECT_EQ(b.out.s, want.out);
}

TEST(Together, BrokenPreconditionsBelongToTheirObject) {
  const std::string archive = archiveOf(1, {"some text"});
  bool moreA = true, moreB;
  {
    // b has not reached a segment: a is decoded first, as a.decompress
    // would, then b's call fails.
    Stream a(archive, -1, -1), b(archive, -1, -1);
    a.start();
    EXPECT_EQ(failureOf([&] { libvesk::decompressTogether(a.d, b.d, -1, moreA, moreB); }),
              "Decompressor: decompress called out of order");
    EXPECT_FALSE(a.d.failed());
    EXPECT_TRUE(b.d.failed());
    EXPECT_FALSE(moreA);
    EXPECT_EQ(a.out.s, "some text");
  }
  {
    // The same for a: b is left untouched.
    Stream a(archive, -1, -1), b(archive, -1, -1);
    b.start();
    EXPECT_EQ(failureOf([&] { libvesk::decompressTogether(a.d, b.d, -1, moreA, moreB); }),
              "Decompressor: decompress called out of order");
    EXPECT_TRUE(a.d.failed());
    EXPECT_FALSE(b.d.failed());
    EXPECT_EQ(b.out.s, "");
    EXPECT_EQ(libvesk::errorKind("Decompressor: decompressTogether called with one object twice"),
              libvesk::ErrorKind::USAGE);
    EXPECT_EQ(failureOf([&] { libvesk::decompressTogether(b.d, b.d, -1, moreA, moreB); }),
              "Decompressor: decompressTogether called with one object twice");
    EXPECT_TRUE(b.d.failed());
    EXPECT_FALSE(b.d.decompress(-1));
    EXPECT_EQ(b.out.s, "some text");
  }
}

}  // namespace
