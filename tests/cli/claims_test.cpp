// What an archive may claim of the machine: memory through the table sizes
// of its model, time through the programs it carries. The program must learn
// an archive's structure without building any model, refuse a block that
// cannot fit in the machine before allocating it, fail only the job whose
// allocation fails, and stop a program whose work outgrows the bytes it is
// run on.
#include <sys/resource.h>

#include <string>

#include <gtest/gtest.h>

#include "cli/archives.h"
#include "cli/runner.h"
#include "support/archive_builder.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VESK_SANITIZED 1
#endif
#endif

namespace clitest {
namespace {

// A tiny archive whose one block claims eight direct context models of
// 2^sizebits counters each (4 x 2^sizebits bytes apiece) and holds one segment
// named "x" of four coded bytes that are never decoded.
std::string claimingArchive(int sizebits) {
  vesktest::Description d;
  d.hh = d.hm = 0;
  for (int i = 0; i < 8; ++i) d.comp({libvesk::CM, (unsigned char)sizebits, 0});
  d.program({56});  // halt
  return vesktest::toString(vesktest::ArchiveBuilder()
                                .tag()
                                .blockHeader(d.bytes())
                                .segmentHeader("x", "")
                                .coded({0x12, 0x34, 0x56, 0x78})
                                .endOfSegment()
                                .noChecksum()
                                .endOfBlock()
                                .bytes);
}

// Caps the address space of this process, and so of the programs it starts,
// while it lives. Allocating a claimed table under the cap fails at once.
class AddressSpaceCap {
 public:
  explicit AddressSpaceCap(rlim_t bytes) {
    getrlimit(RLIMIT_AS, &saved);
    rlimit capped = saved;
    capped.rlim_cur =
        saved.rlim_max == RLIM_INFINITY || bytes < saved.rlim_max ? bytes : saved.rlim_max;
    ok = setrlimit(RLIMIT_AS, &capped) == 0;
  }
  ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &saved); }
  bool ok = false;

 private:
  rlimit saved{};
};

class Claims : public ::testing::Test {
 protected:
  void SetUp() override { writeFile(dir / "ok.vesk", makeArchive({{{"ok", "", data}}})); }
  TempDir dir;
  const std::string data = someBytes(3000);
};

TEST_F(Claims, HugeTablesAreListedAndPlannedWithoutBeingAllocated) {
#ifdef VESK_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than the cap allows";
#else
  // 8 x 1 GB of tables: allocatable on a large machine, but not under the cap.
  writeFile(dir / "claim.vesk", claimingArchive(28));
  AddressSpaceCap cap(rlim_t(256) << 20);
  ASSERT_TRUE(cap.ok);

  Result listed = run(dir.path, {"-l", "claim.vesk"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The bytes of its one line add up to the whole archive.
  EXPECT_EQ(listed.out, "claim.vesk\nBlock 1 level 0 needs 8590 MB\n           x  -> 67\n\n");
  EXPECT_EQ(listed.err, "");

  // Planning reads both archives without building a model; the claiming
  // job's allocation then fails that job alone.
  Result r = run(dir.path, {"-d", "-k", "-t1", "claim.vesk", "ok.vesk"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(count(r.err, "claim.vesk: block 1: Out of memory\n"), 1u) << r.err;
  EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
  EXPECT_EQ(r.err.find("claim.vesk: Out of memory"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(dir / "ok"), data);
  EXPECT_FALSE(std::filesystem::exists(dir / "claim"));
#endif
}

TEST_F(Claims, AJobThatCannotGetItsMemoryBesideOthersRunsAlone) {
#ifdef VESK_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than the cap allows";
#else
  // Seven blocks of level 2 (112 MB each) on two threads: the limit -m lets
  // two run at once, the address space holds one model only (beside what
  // the allocator reserves for each thread). Without the second try alone,
  // six of the seven blocks fail.
  const std::string input = someBytes(7000, 3);
  writeFile(dir / "f", input);
  ASSERT_EQ(run(dir.path, {"-2", "-b1000", "f"}).status, 0);
  AddressSpaceCap cap(rlim_t(320) << 20);
  ASSERT_TRUE(cap.ok);
  for (const char* mode : {"-d", "-c"}) {
    std::vector<std::string> args = {"-d", "-k", "-v", "-t2", "-m500", "f.vesk"};
    if (mode[1] == 'c') args[1] = "-c";
    Result r = run(dir.path, args);
    EXPECT_EQ(r.status, 0) << mode << "\n" << r.err;
    EXPECT_EQ(count(r.err, "Out of memory"), 0u) << mode << "\n" << r.err;
    EXPECT_TRUE((mode[1] == 'c' ? r.out : readFile(dir / "f")) == input) << mode;
  }
#endif
}

TEST_F(Claims, BlockBeyondThePhysicalMemoryIsRefusedBeforeAllocating) {
  // 8 x 4 TB of tables: more than any machine this runs on.
  const std::string claim = claimingArchive(40);
  writeFile(dir / "claim.vesk", claim);
  const std::string refusal = ": a block needs 35184373 MB of memory, more than this machine has";

  Result listed = run(dir.path, {"-l", "claim.vesk"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("Block 1 level 0 needs 35184373 MB\n"), std::string::npos);

  Result r = run(dir.path, {"-d", "-k", "claim.vesk", "ok.vesk"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(count(r.err, "claim.vesk" + refusal), 1u) << r.err;
  EXPECT_EQ(r.err.find("Out of memory"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(dir / "ok"), data);
  EXPECT_FALSE(std::filesystem::exists(dir / "claim"));
  EXPECT_EQ(readFile(dir / "claim.vesk"), claim);

  Result piped = run(dir.path, {"-d"}, claim);
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(count(piped.err, "standard input" + refusal), 1u) << piped.err;
  EXPECT_EQ(piped.out, "");
}

// A post-processing program that passes every data byte through and, at the
// end of each segment, counts 160 x 2^16 down (jumps back costing 6 each,
// 62914554 in all: nearly the 2^26 a fresh machine holds).
//   inc a; eq 0; jif +3; dec a; out; halt
//   mov a,160; shl 16; loop: dec a; gt 0; jif loop; halt
const vesktest::Bytes FLUSH_PROGRAM = {1,   223, 0,  39, 3,   2, 57, 56,  71,
                                       160, 207, 16, 2,  239, 0, 39, 251, 56};

// A block of three segments of a few bytes each, post-processed by
// FLUSH_PROGRAM.
std::string flushingArchive() {
  vesktest::Description d;
  d.hh = d.hm = 0;
  d.ph = d.pm = 0;
  d.comp({libvesk::CONST, 128});
  d.program({56});
  vesktest::CodedRun run(d.bytes());
  vesktest::Bytes first = {libvesk::POST_PROGRAM, (unsigned char)FLUSH_PROGRAM.size(), 0};
  first.insert(first.end(), FLUSH_PROGRAM.begin(), FLUSH_PROGRAM.end());
  for (char c : std::string("one")) first.push_back((unsigned char)c);
  vesktest::ArchiveBuilder b;
  b.tag().blockHeader(d.bytes());
  b.segmentHeader("", "").coded(run.segment(first)).endOfSegment().noChecksum();
  b.segmentHeader("", "").coded(run.segment(vesktest::toBytes("two"))).endOfSegment().noChecksum();
  b.segmentHeader("", "").coded(run.segment(vesktest::toBytes("six"))).endOfSegment().noChecksum();
  return vesktest::toString(b.endOfBlock().bytes);
}

// A block whose context program never halts (jmp -2 onto itself), with 2^20
// words and bytes of memory claimed for it.
std::string loopingArchive() {
  vesktest::Description d;
  d.hh = d.hm = 20;
  d.comp({libvesk::CONST, 128});
  d.program({63, 254});
  return vesktest::toString(vesktest::ArchiveBuilder()
                                .tag()
                                .blockHeader(d.bytes())
                                .segmentHeader("", "")
                                .coded({0x12, 0x34, 0x56, 0x78, 0x9A})
                                .endOfSegment()
                                .noChecksum()
                                .endOfBlock()
                                .bytes);
}

TEST_F(Claims, ProgramsAreStoppedOnceTheirWorkOutgrowsTheBytesTheyRunOn) {
  const struct {
    const char* what;
    std::string archive;
    std::string kept;  // what the output holds afterwards: the segments that ended
  } cases[] = {
      // The first segment's end may spend what the block starts with; the
      // next one has earned only what its three bytes bring.
      {"a flush at every segment end", flushingArchive(), "one"},
      {"a context program that never halts", loopingArchive(), ""},
  };
  for (const auto& c : cases) {
    writeFile(dir / "p.vesk", c.archive);
    Result r = run(dir.path, {"-d", "-k", "p.vesk"});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, "p.vesk: block 1: VESKL execution limit exceeded\np is incomplete\n")
        << c.what;
    EXPECT_EQ(readFile(dir / "p"), c.kept) << c.what;
    std::filesystem::remove(dir / "p");
  }
}

}  // namespace
}  // namespace clitest
