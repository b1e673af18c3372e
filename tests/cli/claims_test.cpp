// What an archive may claim of the machine: memory through the table sizes
// of its model. The program must learn an archive's structure without building
// any model, refuse a block that cannot fit in the machine before allocating
// it, and fail only the job whose allocation fails.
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
    capped.rlim_cur = saved.rlim_max == RLIM_INFINITY || bytes < saved.rlim_max ? bytes
                                                                                 : saved.rlim_max;
    ok = setrlimit(RLIMIT_AS, &capped) == 0;
  }
  ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &saved); }
  bool ok = false;

 private:
  rlimit saved{};
};

class Claims : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir / "ok.vesk", makeArchive({{{"ok", "", data}}}));
  }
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
  EXPECT_EQ(count(r.err, "mvesk error: Out of memory\n"), 1u) << r.err;
  EXPECT_EQ(r.err.find("claim.vesk: Out of memory"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(dir / "ok"), data);
  EXPECT_FALSE(std::filesystem::exists(dir / "claim"));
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

}  // namespace
}  // namespace clitest
