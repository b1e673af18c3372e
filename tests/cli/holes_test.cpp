// Archives with a block lost, misplaced, hidden behind damage, or cut at the
// start of a block, through the program: every command fails with exit
// status 1, keeps the archive, and leaves no output but a correct beginning
// of the input; -l fails as well, also when its listing cannot be written.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/archives.h"
#include "cli/runner.h"

namespace {

using clitest::blockStarts;
using clitest::count;
using clitest::exists;
using clitest::readFile;
using clitest::Result;
using clitest::run;
using clitest::runPiped;
using clitest::TempDir;
using clitest::writeFile;

// A 3500-byte input and its archive from mvesk -1 -b1000: four blocks, a
// named first piece and three continuation pieces.
struct Fixture {
  Fixture() {
    data = clitest::someBytes(3500, 7);
    writeFile(dir / "f", data);
    Result r = run(dir.path, {"-1", "-k", "-b1000", "f"});
    EXPECT_EQ(r.status, 0) << r.err;
    archive = readFile(dir / "f.vesk");
    const std::vector<size_t> starts = blockStarts(archive);
    EXPECT_EQ(starts.size(), 4u);
    for (size_t i = 0; i < starts.size(); ++i)
      blocks.push_back(archive.substr(
          starts[i], (i + 1 < starts.size() ? starts[i + 1] : archive.size()) - starts[i]));
  }
  // The archive of the given blocks, in that order.
  std::string of(const std::vector<int>& order) const {
    std::string a;
    for (int i : order) a += blocks[size_t(i)];
    return a;
  }
  // Where block i (from 0) starts in the whole archive.
  size_t start(int i) const { return blockStarts(archive)[size_t(i)]; }

  TempDir dir;
  std::string data, archive;
  std::vector<std::string> blocks;
};

std::string holeLine(const std::string& archive, int block, int offset, int expected) {
  return archive + ": block " + std::to_string(block) + " continues its file at offset " +
         std::to_string(offset) + ", but what comes before ends at offset " +
         std::to_string(expected) + ": a block is missing or out of order\n";
}

// Decompresses damaged (as x.vesk) with -d, with -e and from a pipe; each
// must fail with the line, keep the archive, and leave exactly the first
// kept bytes of the input.
void expectFailure(const Fixture& fx, const std::string& damaged, const std::string& line,
                   size_t kept, const std::string& what) {
  for (const char* command : {"-d", "-e"}) {
    TempDir dir;
    writeFile(dir / "x.vesk", damaged);
    Result r = run(dir.path, {command, "x.vesk"});
    EXPECT_EQ(r.status, 1) << what << " " << command << r.err;
    EXPECT_EQ(count(r.err, line), 1u) << what << " " << command << r.err;
    EXPECT_EQ(readFile(dir / "x.vesk"), damaged) << what << " " << command;
    // -d writes x; -e the stored name f.
    const std::string out = dir / (command[1] == 'd' ? "x" : "f");
    if (kept == 0) {
      EXPECT_FALSE(exists(out)) << what << " " << command;
    } else {
      EXPECT_EQ(readFile(out), fx.data.substr(0, kept)) << what << " " << command;
    }
  }
  TempDir dir;
  std::string piped = line;
  if (piped.compare(0, 7, "x.vesk:") == 0) piped = "standard input:" + piped.substr(7);
  Result r = runPiped(dir.path, {"-d", "-c"}, damaged);
  EXPECT_EQ(r.status, 1) << what << " (piped)" << r.err;
  EXPECT_EQ(count(r.err, piped), 1u) << what << " (piped)" << r.err;
  EXPECT_EQ(r.out, fx.data.substr(0, kept)) << what << " (piped)";
}

TEST(Holes, ALostOrMisplacedBlockFailsItsOutput) {
  Fixture fx;
  struct Row {
    const char* what;
    std::vector<int> order;
    int block, offset, expected;  // of the line
    size_t kept;
  } rows[] = {
      {"the second block lost", {0, 2, 3}, 2, 2000, 1000, 1000},
      {"the third block lost", {0, 1, 3}, 3, 3000, 2000, 2000},
      {"the first block lost", {1, 2, 3}, 1, 1000, 0, 0},
      {"two blocks swapped", {0, 2, 1, 3}, 2, 2000, 1000, 1000},
      {"the first two swapped", {1, 0, 2, 3}, 1, 1000, 0, 0},
      {"a block twice", {0, 1, 1, 2, 3}, 3, 1000, 2000, 2000},
  };
  for (const Row& row : rows)
    expectFailure(fx, fx.of(row.order), holeLine("x.vesk", row.block, row.offset, row.expected),
                  row.kept, row.what);
}

TEST(Holes, ALostOrMisplacedBlockOfStandardInputFailsItsOutput) {
  // Standard input cut by -b: one tag, then blocks right after one another,
  // each saying where it stands in the input.
  TempDir made;
  const std::string data = clitest::someBytes(3500, 5);
  Result r = runPiped(made.path, {"-1", "-b1000"}, data);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> blocks;
  for (size_t at = 0, next; at < r.out.size(); at = next) {
    next = r.out.find("\xFFvSK\1\1", at + 20);
    next = next == std::string::npos ? r.out.size() : next + 1;
    blocks.push_back(r.out.substr(at, next - at));
  }
  ASSERT_EQ(blocks.size(), 4u);
  {
    // Whole, its blocks are decoded as jobs of their own, side by side; the
    // offsets are held to the decoded lengths once all have ended.
    TempDir dir;
    writeFile(dir / "x.vesk", r.out);
    Result d = run(dir.path, {"-d", "-v", "-t4", "x.vesk"});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(count(d.err, "part="), 4u) << d.err;
    EXPECT_TRUE(readFile(dir / "x") == data);
  }
  struct Row {
    const char* what;
    std::vector<int> order;
    int block, offset, expected;  // of the line
    size_t kept;
    std::string listed;  // what -l says
  } rows[] = {
      {"the second block lost", {0, 2, 3}, 2, 2000, 1000, 1000, ""},
      {"the first block lost", {1, 2, 3}, 1, 1000, 0, 0, holeLine("x.vesk", 1, 1000, 0)},
      {"two blocks swapped",
       {0, 2, 1, 3},
       2,
       2000,
       1000,
       1000,
       "x.vesk: block 3 continues its file at offset 1000, but what comes before ends beyond "
       "offset 2000: a block is missing or out of order\n"},
      {"a block twice",
       {0, 1, 1, 2, 3},
       3,
       1000,
       2000,
       2000,
       "x.vesk: block 3 continues its file at offset 1000, but what comes before ends beyond "
       "offset 1000: a block is missing or out of order\n"},
  };
  for (const Row& row : rows) {
    std::string damaged;
    for (int b : row.order) damaged += blocks[size_t(b)];
    TempDir dir;
    writeFile(dir / "x.vesk", damaged);
    for (const char* t : {"-t1", "-t4"}) {
      // Planning walks the archive as -l does and stops where the offsets
      // show the fault; the blocks before it are decoded, which shows the
      // rest (a block twice is seen by planning alone: the blocks before it
      // are sound).
      Result d = run(dir.path, {"-d", "-k", t, "x.vesk"});
      EXPECT_EQ(d.status, 1) << row.what << d.err;
      const std::string decoded = holeLine("x.vesk", row.block, row.offset, row.expected);
      const bool planned = !row.listed.empty() && row.block == 3;
      EXPECT_EQ(count(d.err, planned ? row.listed : decoded), 1u) << row.what << " " << t << d.err;
      EXPECT_EQ(readFile(dir / "x.vesk"), damaged) << row.what;
      if (row.kept == 0) {
        EXPECT_FALSE(exists(dir / "x")) << row.what << " " << t;
      } else {
        EXPECT_EQ(readFile(dir / "x"), data.substr(0, row.kept)) << row.what << " " << t;
      }
      std::remove((dir / "x").c_str());
    }
    // A listing, which does not decode, sees what the offsets alone show.
    Result l = run(dir.path, {"-l", "x.vesk"});
    EXPECT_EQ(l.status, row.listed.empty() ? 0 : 1) << row.what << l.err;
    EXPECT_EQ(l.err, row.listed) << row.what;
    Result p = runPiped(dir.path, {"-d", "-c"}, damaged);
    EXPECT_EQ(p.status, 1) << row.what << p.err;
    EXPECT_EQ(count(p.err, holeLine("standard input", row.block, row.offset, row.expected)), 1u)
        << row.what << p.err;
    EXPECT_EQ(p.out, data.substr(0, row.kept)) << row.what;
  }
}

TEST(Holes, ABlockBehindDamageOrACutStartIsNoJunk) {
  Fixture fx;
  const std::string& a = fx.archive;
  const size_t second = fx.start(1);
  auto flipped = [&](size_t at, int bit) {
    std::string d = a;
    d[at] = char(d[at] ^ (1 << bit));
    return d;
  };
  struct Row {
    const char* what;
    std::string damaged;
    int block;  // the block looked for when the damage was met
    std::string message;
    size_t kept;
  } rows[] = {
      // One bit from repair: the second block's magic, then its tag.
      {"a bit of the magic", flipped(second + 14, 0), 2,
       "locator tag not followed by a block header", 1000},
      {"a bit of the tag", flipped(second + 6, 3), 2, "block behind a damaged locator tag", 1000},
      {"a bit of the first block's tag", flipped(1, 0), 1, "block behind a damaged locator tag", 0},
      {"a cut inside the next tag", a.substr(0, second + 5), 2,
       "archive cut at the start of a block", 1000},
      {"a cut after the next tag", a.substr(0, second + 13), 2,
       "archive cut at the start of a block", 1000},
      {"a cut inside the next magic", a.substr(0, second + 15), 2,
       "archive cut at the start of a block", 1000},
  };
  for (const Row& row : rows)
    expectFailure(fx, row.damaged,
                  "x.vesk: block " + std::to_string(row.block) + ": " + row.message + "\n",
                  row.kept, row.what);

  // A cut exactly at a block's end leaves an archive of the blocks before
  // it, which no reader can tell from a whole one.
  TempDir dir;
  writeFile(dir / "x.vesk", a.substr(0, second));
  Result r = run(dir.path, {"-d", "x.vesk"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir / "x"), fx.data.substr(0, 1000));
}

TEST(Holes, ADamagedMagicAfterABlockOfStandardInputIsNoJunk) {
  // Standard input cut by -b: one tag, then blocks right after one another.
  TempDir dir;
  const std::string data = clitest::someBytes(2500, 3);
  Result made = runPiped(dir.path, {"-1", "-b1000"}, data);
  ASSERT_EQ(made.status, 0) << made.err;
  std::string damaged = made.out;
  const size_t second = damaged.find("vSK\1\1", 20);
  ASSERT_NE(second, std::string::npos);
  damaged[second + 2] = char(damaged[second + 2] ^ 2);
  Result r = runPiped(dir.path, {"-d", "-c"}, damaged);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(count(r.err, "standard input: block 2: damaged block magic\n"), 1u) << r.err;
  EXPECT_EQ(r.out, data.substr(0, 1000));
}

TEST(Holes, ASegmentWithoutChecksumIsHeldToItsStatedLength) {
  using clitest::Item;
  TempDir dir;
  // The second block's piece says 3 bytes and holds 2; no checksum shows it.
  const std::string shorter =
      clitest::makeArchive({{Item{"f", "3", "abc", false}}, {Item{"", "3+3", "de", false}}});
  writeFile(dir / "x.vesk", shorter);
  Result r = run(dir.path, {"-d", "x.vesk"});
  EXPECT_EQ(r.status, 1);
  // Named by the output, not by the part's temporary file.
  EXPECT_EQ(count(r.err, "x.vesk -> x: 2 bytes decoded, the archive states 3\n"), 1u) << r.err;
  EXPECT_EQ(readFile(dir / "x"), "abc");
  EXPECT_EQ(readFile(dir / "x.vesk"), shorter);

  // With a checksum that matches, the bytes are what the writer stored (as
  // for an input that grew while it was compressed): they are restored.
  writeFile(dir / "y.vesk", clitest::makeArchive({{Item{"f", "3", "abcd"}}}));
  r = run(dir.path, {"-d", "y.vesk"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir / "y"), "abcd");
}

TEST(Holes, ListingFailsOnDamageOnAHoleAndWhenItsOutputIsLost) {
  Fixture fx;
  TempDir dir;
  writeFile(dir / "hole.vesk", fx.of({0, 2, 1, 3}));
  writeFile(dir / "cut.vesk", fx.archive.substr(0, fx.start(2) + 3));
  writeFile(dir / "whole.vesk", fx.archive);

  Result r = run(dir.path, {"-l", "hole.vesk"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, holeLine("hole.vesk", 2, 2000, 1000));
  // Every block is still listed.
  EXPECT_EQ(count(r.out, "Block "), 4u) << r.out;

  // Named by the archive and the block, as -d names them; from a pipe too.
  r = run(dir.path, {"-l", "cut.vesk"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cut.vesk: block 3: archive cut at the start of a block\n");
  r = runPiped(dir.path, {"-l"}, fx.archive.substr(0, fx.start(2) + 3));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "standard input: block 3: archive cut at the start of a block\n");
  r = run(dir.path, {"-d", "-k", "cut.vesk"});
  EXPECT_EQ(r.err, "cut.vesk: block 3: archive cut at the start of a block\n");

  r = run(dir.path, {"-l", "whole.vesk"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  struct stat st;
  if (stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full";
  const std::string cmd = std::string("cd '") + dir.path + "' && '" + MVESK_BIN +
                          "' -l whole.vesk whole.vesk > /dev/full 2> err";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(readFile(dir / "err"), "standard output: No space left on device\n");
}

}  // namespace
