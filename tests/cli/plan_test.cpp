// Job planning: the job lists that -v prints for compression, the planning of
// archives for -d, -e and -x, and the name helpers planning shares.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/archives.h"
#include "cli/runner.h"
#include "libvesk/format.h"
#include "libvesk/libvesk.h"
#include "mvesk/files.h"
#include "mvesk/names.h"
#include "mvesk/plan.h"
#include "support/archive_builder.h"
#include "support/testutil.h"

namespace {

using clitest::TempDir;

// The mode that an option letter (d, e or x) asks for.
Mode modeOf(char option) {
  // Only x and e are tested for; every other letter falls through to DECOMPRESS, so a mistyped
  // letter in a case table plans as -d does.
  return option == 'x' ? Mode::EXTRACT_PATHS : option == 'e' ? Mode::EXTRACT : Mode::DECOMPRESS;
}

// One row of the job list test. An empty files list leaves no file name on the command line, so
// the program reads standard input.
struct PlanCase {
  const char* what;
  std::vector<std::pair<std::string, size_t>> files;  // created with these sizes
  std::vector<std::string> args;                      // -v is added
  std::string jobs;                                   // the printed job list
};

// Compares the printed jobs field by field. A job's start is its offset within its own first
// input, not within the whole run. Part and id both begin again at 0 with b.vesk, while the number
// after "Job" goes on counting. Memory follows the level: 38 for -1, 112 for the default -2, 247
// for -3.
TEST(CompressionPlan, JobListsUnderVerbose) {
  // With -c and blocks of 1000, a (600) and b (900) give a first job of 600 from a plus 400 from
  // b; the second job therefore starts at 400 in b and takes the remaining 500. Without -c a block
  // never spans two files, so 2500 bytes become 1000, 1000 and 500.
  const std::vector<PlanCase> cases = {
      {"one file in three blocks",
       {{"name", 2500}},
       {"-b1000"},
       "Job 0: state=0 start=0 memory=112 part=0 output=name.vesk id=0\n  name 1000\n"
       "Job 1: state=0 start=1000 memory=112 part=1 output=name.vesk id=1\n  name 1000\n"
       "Job 2: state=0 start=2000 memory=112 part=2 output=name.vesk id=2\n  name 500\n"},
      {"a file that ends on a block boundary has no empty last job",
       {{"f", 2000}},
       {"-b1000", "-1"},
       "Job 0: state=0 start=0 memory=38 part=0 output=f.vesk id=0\n  f 1000\n"
       "Job 1: state=0 start=1000 memory=38 part=1 output=f.vesk id=1\n  f 1000\n"},
      {"two files: parts restart, ids run over the whole list",
       {{"a", 2500}, {"b", 10}},
       {"-b1000"},
       "Job 0: state=0 start=0 memory=112 part=0 output=a.vesk id=0\n  a 1000\n"
       "Job 1: state=0 start=1000 memory=112 part=1 output=a.vesk id=1\n  a 1000\n"
       "Job 2: state=0 start=2000 memory=112 part=2 output=a.vesk id=2\n  a 500\n"
       "Job 3: state=0 start=0 memory=112 part=0 output=b.vesk id=0\n  b 10\n"},
      {"-c treats the inputs as one stream",
       {{"a", 600}, {"b", 900}},
       {"-c", "-b1000"},
       "Job 0: state=0 start=0 memory=112 part=0 output= id=0\n  a 600\n  b 400\n"
       "Job 1: state=0 start=400 memory=112 part=1 output= id=1\n  b 500\n"},
      {"-c: a block that is full at a file's end stops there",
       {{"a", 600}, {"b", 400}, {"c", 200}},
       {"-c", "-b1000", "-3"},
       "Job 0: state=0 start=0 memory=247 part=0 output= id=0\n  a 600\n  b 400\n"
       "Job 1: state=0 start=0 memory=247 part=1 output= id=1\n  c 200\n"},
      {"-c: an empty file in the middle is an empty slice",
       {{"a", 600}, {"e", 0}, {"b", 900}},
       {"-c", "-b1000"},
       "Job 0: state=0 start=0 memory=112 part=0 output= id=0\n  a 600\n  e 0\n  b 400\n"
       "Job 1: state=0 start=400 memory=112 part=1 output= id=1\n  b 500\n"},
      {"-c -b0: everything in one job",
       {{"a", 600}, {"b", 900}},
       {"-c", "-b0"},
       "Job 0: state=0 start=0 memory=112 part=0 output= id=0\n  a 600\n  b 900\n"},
      {"-b0: one job per input",
       {{"a", 6000}, {"b", 9000}},
       {"-b0"},
       "Job 0: state=0 start=0 memory=112 part=0 output=a.vesk id=0\n  a 6000\n"
       "Job 1: state=0 start=0 memory=112 part=0 output=b.vesk id=0\n  b 9000\n"},
      {"an empty input still gets one job",
       {{"e", 0}},
       {},
       "Job 0: state=0 start=0 memory=112 part=0 output=e.vesk id=0\n  e 0\n"},
      {"the default block size splits the total among the threads",
       {{"a", 9000}},
       {"-t2"},
       "Job 0: state=0 start=0 memory=112 part=0 output=a.vesk id=0\n  a 4500\n"
       "Job 1: state=0 start=4500 memory=112 part=1 output=a.vesk id=1\n  a 4500\n"},
      {"standard input is one job of unknown size",
       {},
       {"-b1000"},
       "Job 0: state=0 start=0 memory=112 part=0 output= id=0\n   -1\n"},
      {"standard input under -d is one job needing no memory",
       {},
       {"-d"},
       "Job 0: state=0 start=0 memory=0 part=0 output= id=0\n   -1\n"},
  };
  for (const PlanCase& c : cases) {
    // A fresh directory for each case keeps the outputs of one run from being there for the next.
    TempDir dir;
    std::vector<std::string> args = {"-v", "-k"};
    for (const auto& f : c.files) clitest::writeFile(dir / f.first, clitest::someBytes(f.second));
    args.insert(args.end(), c.args.begin(), c.args.end());
    for (const auto& f : c.files) args.push_back(f.first);
    clitest::Result r = clitest::run(dir.path, args);
    // Only the job lines are compared. The exit status is left unchecked, but the full standard
    // error is shown when a case fails.
    EXPECT_EQ(clitest::jobLines(r.err), c.jobs) << c.what << "\n" << r.err;
  }
}

// Both slashes separate directories, and a colon counts only as the second character: "d:f.txt"
// loses "d:", while "ab:c" stays whole. A path that ends in a separator has an empty file part.
TEST(Names, StripDirKeepsTheFilePart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a", "a"},
      {"a.txt", "a.txt"},
      {"dir/a.vesk", "a.vesk"},
      {"dir/sub/a.txt", "a.txt"},
      {"sub\\dir\\f.txt", "f.txt"},
      {"mixed/dir\\f", "f"},
      {"d:f.txt", "f.txt"},
      {"d:/x/f.txt", "f.txt"},
      {"d:", ""},
      {"/a", "a"},
      {"\\a", "a"},
      {"/", ""},
      {"dir/", ""},
      {"dir\\", ""},
      {"ab:c", "ab:c"},
      {"/:a", "a"},  // position 1 holds ':', so two characters are dropped
      {".", "."},
      {"dir/..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(stripDir(c.first), c.second) << "'" << c.first << "'";
}

// The ending is matched by case and needs something before it, so "a.VESK" and ".vesk" get ".out"
// added instead. One ending goes per call: "a.vesk.vesk" becomes "a.vesk". The directory is kept,
// which is why -e needs stripDir on top.
TEST(Names, DecompressedNameDropsOrAddsAnEnding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.vesk", "a"}, {"dir/a.vesk", "dir/a"},  {"a.bin", "a.bin.out"},    {".vesk", ".vesk.out"},
      {"x.vesk", "x"}, {"a.VESK", "a.VESK.out"}, {"a.vesk.vesk", "a.vesk"}, {"vesk", "vesk.out"},
  };
  for (const auto& c : cases) EXPECT_EQ(decompressedName(c.first), c.second) << c.first;
  // Under -e the directory goes as well.
  EXPECT_EQ(stripDir(decompressedName("dir/a.vesk")), "a");
}

// Prefixes are removed repeatedly before the parts are judged: "/C:/x" loses the root, then the
// drive, then the next root, and leaves "x". "C:..\a" is refused because ".." is what remains
// after the drive. Only a whole part of two dots is a way up, so "..a/b.." passes. Under -e the
// directories are dropped first, which makes "../../x" acceptable as "x".
TEST(Names, StoredNamesStayBelowTheCurrentDirectory) {
  struct Case {
    char command;
    std::string stored;
    bool ok;
    // Compared only when ok is true; refused rows leave it empty.
    std::string path;
  };
  const std::vector<Case> cases = {
      {'x', "a.txt", true, "a.txt"},
      {'x', "dir/sub/a.txt", true, "dir/sub/a.txt"},
      {'x', "sub\\dir\\f.txt", true, "sub\\dir\\f.txt"},
      {'x', "a/./b", true, "a/./b"},
      {'x', "..a/b..", true, "..a/b.."},
      {'x', "a/...", true, "a/..."},
      {'x', "1:x", true, "1:x"},  // not a drive
      // Roots and drive prefixes are removed.
      {'x', "/etc/passwd", true, "etc/passwd"},
      {'x', "///a", true, "a"},
      {'x', "\\\\server\\share\\f", true, "server\\share\\f"},
      {'x', "C:\\Windows\\f", true, "Windows\\f"},
      {'x', "c:f", true, "f"},
      {'x', "C:/x", true, "x"},
      {'x', "/C:/x", true, "x"},
      // A way up is refused wherever it stands.
      {'x', "..", false, ""},
      {'x', "../a", false, ""},
      {'x', "a/../b", false, ""},
      {'x', "a\\..\\b", false, ""},
      {'x', "a/..", false, ""},
      {'x', "/../a", false, ""},
      {'x', "C:..\\a", false, ""},
      // So is a name without a usable file part.
      {'x', "", false, ""},
      {'x', "/", false, ""},
      {'x', "C:", false, ""},
      {'x', "dir/", false, ""},
      {'x', ".", false, ""},
      {'x', "a/.", false, ""},
      // -e keeps the file part alone.
      {'e', "a.txt", true, "a.txt"},
      {'e', "dir/sub/a.txt", true, "a.txt"},
      {'e', "sub\\dir\\f.txt", true, "f.txt"},
      {'e', "d:f.txt", true, "f.txt"},
      {'e', "/etc/passwd", true, "passwd"},
      {'e', "../../x", true, "x"},
      {'e', "", false, ""},
      {'e', "dir/", false, ""},
      {'e', ".", false, ""},
      {'e', "..", false, ""},
      {'e', "a/..", false, ""},
      {'e', "d:", false, ""},
  };
  for (const Case& c : cases) {
    // A marker value: a refused name must leave the caller's string untouched, so the marker has
    // to survive the call.
    std::string path = "unchanged";
    bool ok = safeStoredName(c.stored, modeOf(c.command), &path);
    EXPECT_EQ(ok, c.ok) << c.command << " '" << c.stored << "'";
    EXPECT_EQ(path, c.ok ? c.path : "unchanged") << c.command << " '" << c.stored << "'";
  }
}

TEST(Names, ItosWritesSignedDecimal) {
  EXPECT_EQ(itos(0), "0");
  EXPECT_EQ(itos(-1), "-1");
  EXPECT_EQ(itos(7), "7");
  EXPECT_EQ(itos(10), "10");
  EXPECT_EQ(itos(-1000), "-1000");
  // 5 * 2^30 does not fit in 32 bits, so this fails if the value is narrowed on the way.
  EXPECT_EQ(itos(int64_t(5) << 30), "5368709120");
  EXPECT_EQ(itos(INT64_MAX), "9223372036854775807");
  // The magnitude of INT64_MIN has no positive int64_t, so a conversion that simply negates its
  // argument first would overflow here.
  EXPECT_EQ(itos(INT64_MIN), "-9223372036854775808");
}

// A megabyte here is 1000000 bytes, not 2^20, and any fraction counts as a whole one, so that a
// memory need is never understated: 111424926 bytes give 112, the figure the level 2 job lists
// show.
TEST(Names, MegabytesRoundUp) {
  EXPECT_EQ(megabytes(0), 0);
  EXPECT_EQ(megabytes(999999), 1);
  EXPECT_EQ(megabytes(1000000), 1);
  EXPECT_EQ(megabytes(1000001), 2);
  EXPECT_EQ(megabytes(111424926), 112);
  // A double too large for int is held at the int limit; converting it directly would be undefined
  // behaviour.
  EXPECT_EQ(megabytes(1e300), 2147483647);
}

// ---- Decompression planning over archives made by the library ----

// One segment of a test archive.
struct Seg {
  // An empty name marks a segment that continues the file before it, also across a block boundary.
  std::string name, data;
};
typedef std::vector<Seg> Block;

// Writes the blocks at level 1 and returns the archive; ends[i] receives the
// archive's size after block i.
std::string makeArchive(const std::vector<Block>& blocks, std::vector<size_t>* ends = nullptr) {
  clitest::ArchiveWriter w;
  w.writeLocatorTag();
  for (const Block& b : blocks) {
    // Level 1 is what makes the planned jobs of these archives need 38 MB.
    w.beginBlock(1);
    // The middle field carries the data's length in decimal, "4" for "aaaa".
    for (const Seg& s : b) w.add({s.name, itos(int64_t(s.data.size())), s.data});
    w.finishBlock();
    // Taken after finishBlock, so ends[i] is also the offset at which block i + 1 begins, the
    // start expected of its job.
    if (ends) ends->push_back(w.size());
  }
  return w.bytes();
}

// Makes a one-block archive and looks for its first block. An empty error text means that neither
// step threw.
bool archivesWork() {
  return vesktest::errorOf([] {
           std::string a = makeArchive({{{"a", "x"}}});
           vesktest::VectorReader in(vesktest::toBytes(a));
           libvesk::Decompressor d;
           d.setInput(&in);
           d.seekBlock(nullptr);
         }) == "";
}

// Plans archives in-process instead of starting the program, so that tests can look at the fields
// of each Job directly.
class DecompressionPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!archivesWork()) GTEST_SKIP() << "the library cannot write and read archives yet";
  }
  // Appends to the files already in run.settings and does not clear the jobs, so a test can queue
  // entries of its own first, and one that plans twice must empty both lists in between.
  void plan(char command, const std::vector<std::string>& names, bool concat = false) {
    run.settings.mode = modeOf(command);
    run.settings.concat = concat;
    for (const std::string& n : names) {
      FILE* f = std::fopen((dir / n).c_str(), "rb");
      // A fatal assertion returns from this helper alone: planning is skipped, but the calling
      // test goes on.
      ASSERT_TRUE(f) << n;
      run.settings.files.push_back(FileEntry{dir / n, fileSize(f)});
      std::fclose(f);
    }
    planDecompression(run);
  }
  // "output part id start" of every job.
  std::string summary() {
    std::string s;
    for (const Job& j : run.jobs) {
      // Outputs under -d carry the temporary directory, which differs from run to run; it is cut
      // off together with the slash after it. Extraction outputs are relative and pass unchanged.
      std::string out = j.output.compare(0, dir.path.size(), dir.path) == 0
                            ? j.output.substr(dir.path.size() + 1)
                            : j.output;
      s += out + " " + itos(j.part) + " " + itos(j.id) + " " + itos(j.start) + "\n";
    }
    return s;
  }
  TempDir dir;
  ::Run run;  // a fresh one per test; "::": testing::Test has a Run() of its own
};

TEST_F(DecompressionPlan, BlocksOfOneArchiveBecomePartsOfItsOutput) {
  std::vector<size_t> ends;
  clitest::writeFile(dir / "t.vesk",
                     makeArchive({{{"t", "aaaa"}}, {{"", "bbbb"}}, {{"", "cc"}}}, &ends));
  plan('d', {"t.vesk"});
  std::string e0 = itos(int64_t(ends[0])), e1 = itos(int64_t(ends[1]));
  // Each job starts where the block before it ended, the first at 0.
  EXPECT_EQ(summary(), "t 0 0 0\nt 1 1 " + e0 + "\nt 2 2 " + e1 + "\n");
  for (const Job& j : run.jobs) {
    EXPECT_EQ(j.memory, 38);
    EXPECT_TRUE(j.archiveComplete);
    ASSERT_EQ(j.inputs.size(), 1u);
    // The input's size is that of the whole archive, not of the job's block.
    EXPECT_EQ(j.inputs[0].size, int64_t(ends[2]));
  }
  EXPECT_FALSE(run.anyFailure);
}

TEST_F(DecompressionPlan, BlockWithoutSegmentsStillMovesTheNextStartOn) {
  // A block may hold no segment. The job after it must still start past it,
  // or that job would read the empty block again and never reach its own.
  const std::string a = makeArchive({{{"a", "one"}}});
  const std::string empty = vesktest::toString(
      vesktest::ArchiveBuilder().blockHeader(vesktest::builtinDescription(1)).endOfBlock().bytes);
  const std::string c = makeArchive({{{"c", "two"}}});
  clitest::writeFile(dir / "t.vesk", a + empty + c);
  plan('x', {"t.vesk"});
  // The empty block gets a job of its own, as part 1 of a, and c starts at the sum of both sizes
  // before it.
  EXPECT_EQ(summary(), "a 0 0 0\na 1 1 " + itos(int64_t(a.size())) + "\nc 0 0 " +
                           itos(int64_t(a.size() + empty.size())) + "\n");
  // Runs the program too, to show that the job planned for c really reaches its block.
  clitest::run(dir.path, {"-x", "t.vesk"});
  EXPECT_EQ(clitest::readFile(dir / "c"), "two");
}

TEST_F(DecompressionPlan, StoredNamesStartOutputsUnderExtraction) {
  // Block 1 starts dir/a.txt, block 2 continues it and switches to /abs/b.txt
  // in its second segment, block 3 continues that, block 4 starts c.
  std::vector<Block> blocks = {
      {{"dir/a.txt", "one"}, {"", "more"}},
      {{"", "two"}, {"/abs/b.txt", "three"}},
      {{"", "four"}},
      {{"c", "five"}},
  };
  clitest::writeFile(dir / "t.vesk", makeArchive(blocks));
  struct Case {
    char command;
    bool concat;
    std::string outputs;  // "output part id" per job
  };
  // Under -x block 3 is part 1 of abs/b.txt, since part 0 lies inside block 2's job, yet its id is
  // 2 because ids go on until a block opens with a name. Block 4 does, so c has 0 for both. Under
  // -d and -c stored names play no role and both numbers simply count blocks.
  const std::vector<Case> cases = {
      {'x', false, "dir/a.txt 0 0\ndir/a.txt 1 1\nabs/b.txt 1 2\nc 0 0\n"},
      {'e', false, "a.txt 0 0\na.txt 1 1\nb.txt 1 2\nc 0 0\n"},
      {'d', false, "t 0 0\nt 1 1\nt 2 2\nt 3 3\n"},
      {'x', true, " 0 0\n 1 1\n 2 2\n 3 3\n"},
  };
  for (const Case& c : cases) {
    // Without these two resets the archive would be listed again for every case and the old jobs
    // would stay in the result.
    run.jobs.clear();
    run.settings.files.clear();
    plan(c.command, {"t.vesk"}, c.concat);
    std::string got;
    for (const Job& j : run.jobs) {
      std::string out = j.output.compare(0, dir.path.size(), dir.path) == 0
                            ? j.output.substr(dir.path.size() + 1)
                            : j.output;
      got += out + " " + itos(j.part) + " " + itos(j.id) + "\n";
    }
    EXPECT_EQ(got, c.outputs) << c.command << (c.concat ? " -c" : "");
  }
}

TEST_F(DecompressionPlan, RefusedStoredNameIsPlannedAsItStands) {
  clitest::writeFile(dir / "t.vesk", makeArchive({{{"../evil", "x"}}, {{"", "y"}}}));
  plan('x', {"t.vesk"});
  ASSERT_EQ(run.jobs.size(), 2u);
  // safeStoredName refuses this name, but planning keeps it unaltered, and the nameless second
  // block still follows it as part 1.
  EXPECT_EQ(run.jobs[0].output, "../evil");
  EXPECT_EQ(run.jobs[1].output, "../evil");
  EXPECT_EQ(run.jobs[1].part, 1);
}

// With one shared output, b.vesk's only block continues the count at 2 instead of starting again
// at 0.
TEST_F(DecompressionPlan, ConcatCountsPartsOverAllArchives) {
  clitest::writeFile(dir / "a.vesk", makeArchive({{{"a", "1"}}, {{"", "2"}}}));
  clitest::writeFile(dir / "b.vesk", makeArchive({{{"b", "3"}}}));
  plan('d', {"a.vesk", "b.vesk"}, true);
  std::string got;
  for (const Job& j : run.jobs)
    got += "'" + j.output + "' " + itos(j.part) + " " + itos(j.id) + "\n";
  EXPECT_EQ(got, "'' 0 0\n'' 1 1\n'' 2 2\n");
}

TEST_F(DecompressionPlan, FailedArchiveKeepsItsJobsAndIsMarkedIncomplete) {
  // Two good blocks, then a block header of an unknown format level.
  std::string bad = makeArchive({{{"t", "aaaa"}}, {{"", "bbbb"}}});
  for (libvesk::U8 b : libvesk::LOCATOR_TAG) bad += char(b);
  bad += "vSK";
  // The level byte that makes this header unsupported. Being the third block, it is reported as
  // "block 3".
  bad += char(2);
  clitest::writeFile(dir / "t.vesk", bad);
  clitest::writeFile(dir / "u.vesk", makeArchive({{{"u", "cc"}}}));
  // Between them an archive that was measured but is gone when planned.
  run.settings.files.push_back(FileEntry{dir / "t.vesk", int64_t(bad.size())});
  // Queued by hand because plan() asserts that it can open each file it is given. u.vesk is added
  // by plan() and so comes last, behind both failures.
  run.settings.files.push_back(FileEntry{dir / "gone.vesk", 100});
  testing::internal::CaptureStderr();
  plan('d', {"u.vesk"});
  std::string err = testing::internal::GetCapturedStderr();
  // One line for each failure, naming the archive and the block.
  EXPECT_EQ(err, (dir / "t.vesk") + ": block 3: unsupported VESK level\n" + (dir / "gone.vesk") +
                     ": No such file or directory\n");
  // Two jobs from t.vesk, none from the missing archive and one from u.vesk.
  ASSERT_EQ(run.jobs.size(), 3u);
  // The failure shows up only after these two jobs were planned, so the mark has to reach back to
  // all jobs of the archive, while u.vesk keeps its own state.
  EXPECT_FALSE(run.jobs[0].archiveComplete);
  EXPECT_FALSE(run.jobs[1].archiveComplete);
  EXPECT_TRUE(run.jobs[2].archiveComplete);
  EXPECT_EQ(run.jobs[2].output, dir / "u");
  EXPECT_TRUE(run.anyFailure);
}

}  // namespace
