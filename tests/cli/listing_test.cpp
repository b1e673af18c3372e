// The listing of -l, run through the built program over archives written
// with the library, whose layout the test records while it writes them.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/archives.h"
#include "cli/runner.h"
#include "libvesk/format.h"
#include "libvesk/libvesk.h"
#include "mvesk/files.h"
#include "mvesk/listing.h"
#include "support/testutil.h"

namespace {

using clitest::TempDir;

struct Seg {
  std::string name, comment, data;
  bool checksum;
};
struct Block {
  int level;  // 1..3, or 0 for the small model below
  std::vector<Seg> segs;
};

// A model that is none of the built-in ones: one constant component and a
// context program that only halts. It needs 320 bytes.
const char smallModel[] = {10, 0, 0, 0, 0, 0, 1, 1, char(0x80), 0, 56, 0};

// Writes an archive and the listing lines it must give: each segment's line
// counts the archive bytes from the previous line's end to the end of its
// checksum trailer (the first one from the start, plus one).
std::string makeArchive(const std::vector<Block>& blocks, std::string* listing) {
  static const int mb[4] = {1, 38, 112, 247};
  clitest::ArchiveWriter w;
  w.writeLocatorTag();
  size_t last = 0;
  bool firstLine = true;
  int b = 1;
  for (const Block& block : blocks) {
    w.beginBlock(block.level, smallModel);
    *listing += "Block " + itos(b++) + " level " + itos(block.level) + " needs " +
                itos(mb[block.level]) + " MB\n";
    for (const Seg& s : block.segs) {
      const std::string digest = w.add({s.name, s.comment, s.data, s.checksum});
      size_t n = w.size() - last + (firstLine ? 1 : 0);
      last = w.size();
      firstLine = false;
      *listing += s.checksum ? "  " + vesktest::hex(digest.data(), 4) + " " : std::string(11, ' ');
      *listing += s.name + " " + s.comment + " -> " + itos(int64_t(n)) + "\n";
    }
    w.finishBlock();
  }
  return w.bytes();
}

bool archivesWork() {
  static const bool works = vesktest::errorOf([] {
                              std::string listing;
                              std::string a = makeArchive({{2, {{"a", "1", "x", true}}}}, &listing);
                              vesktest::VectorReader in(vesktest::toBytes(a));
                              libvesk::Decompressor d;
                              d.setInput(&in);
                              d.seekBlock(nullptr);
                            }) == "";
  return works;
}

class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!archivesWork()) GTEST_SKIP() << "the library cannot write and read archives yet";
  }
  TempDir dir;
};

TEST_F(Listing, BlocksAndSegmentsWithTheirBytes) {
  std::string expected = "t.vesk\n";
  const std::string archive = makeArchive(
      {
          {2,
           {{"a.txt", "5", "hello", true},
            {"", "3+5", "abc", false},  // no name and no checksum
            {"dir/b", "", "", true}}},
          {1, {{"", "", "tail of the text", false}}},
          {3, {{"c", "1", "z", true}}},
          {0, {{"odd", "2", "zz", true}}},
      },
      &expected);
  expected += "\n";
  clitest::writeFile(dir / "t.vesk", archive);
  clitest::Result r = clitest::run(dir.path, {"-l", "t.vesk"});
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The numbers add up to the archive's size.
  int64_t sum = 0;
  for (size_t p = r.out.find(" -> "); p != std::string::npos; p = r.out.find(" -> ", p + 1))
    sum += std::stoll(r.out.substr(p + 4));
  EXPECT_EQ(sum, int64_t(archive.size()));
}

TEST_F(Listing, EachArchiveInTurnWithBlockNumbersRestarting) {
  std::string first = "a.vesk\n", second = "b.vesk\n";
  clitest::writeFile(
      dir / "a.vesk",
      makeArchive({{1, {{"a", "1", "x", true}}}, {1, {{"", "1+1", "y", true}}}}, &first));
  clitest::writeFile(dir / "b.vesk", makeArchive({{2, {{"b", "2", "zz", true}}}}, &second));
  clitest::writeFile(dir / "empty", "");
  clitest::writeFile(dir / "text", "no archive in here");
  clitest::Result r = clitest::run(dir.path, {"-l", "a.vesk", "gone", "empty", "text", "b.vesk"});
  // A missing archive was dropped when the inputs were measured; inputs
  // without a block print their name and the empty line, and are failures.
  EXPECT_EQ(r.out, first + "\nempty\n\ntext\n\n" + second + "\n");
  EXPECT_EQ(r.err,
            "gone: No such file or directory\nempty: no archive found\ntext: no archive found\n");
  EXPECT_EQ(r.status, 1);
}

TEST(ListingUnit, ArchiveGoneWhenListedPrintsOnlyItsName) {
  TempDir dir;
  const std::string gone = dir / "gone.vesk";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool listed = listArchive(gone);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), gone + ": No such file or directory\n");
  EXPECT_EQ(out, gone + "\n");
  EXPECT_FALSE(listed);
}

TEST_F(Listing, StandardInputHasNoNameLine) {
  std::string expected;
  std::string archive = makeArchive({{2, {{"in", "4", "data", true}}}}, &expected);
  clitest::Result r = clitest::run(dir.path, {"-l"}, archive);
  EXPECT_EQ(r.out, expected + "\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(Listing, ErrorStopsTheArchiveAndTheNextIsListed) {
  std::string expected = "bad.vesk\n";
  std::string bad = makeArchive({{1, {{"a", "1", "x", true}}}}, &expected);
  for (libvesk::U8 b : libvesk::LOCATOR_TAG) bad += char(b);
  bad += "vSK";
  bad += char(2);  // a format level this program does not read
  clitest::writeFile(dir / "bad.vesk", bad);
  std::string good = "good.vesk\n";
  clitest::writeFile(dir / "good.vesk", makeArchive({{1, {{"g", "1", "y", true}}}}, &good));
  clitest::Result r = clitest::run(dir.path, {"-l", "bad.vesk", "good.vesk"});
  EXPECT_EQ(r.out, expected + "\n" + good + "\n");
  // Named by the archive and the block, as decompression names it.
  EXPECT_EQ(r.err, "bad.vesk: block 2: unsupported VESK level\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
