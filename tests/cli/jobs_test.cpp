// Compression and decompression jobs, end to end: what the segments of an
// archive say, the -v lines of a job, every way in and out (files, standard
// input and output, -c, -e, -x), independence from the number of threads,
// a failing job in the middle of an archive, and what standard output holds
// when a segment fails its checks.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/archives.h"
#include "cli/runner.h"

namespace {

using clitest::Layout;
using clitest::readFile;
using clitest::Result;
using clitest::someBytes;
using clitest::TempDir;
using clitest::writeFile;

struct HeaderCase {
  const char* what;
  std::vector<std::pair<std::string, size_t>> files;  // created with these sizes
  std::vector<std::string> args;                      // -k is added, then the files
  size_t stdinSize;                                   // bytes piped to standard input
  std::string archive;                                // "" is standard output
  Layout layout;
};

TEST(CompressionJob, SegmentsCarryNamesLengthsAndOffsets) {
  const std::vector<HeaderCase> cases = {
      {"one file in three blocks",
       {{"a", 2500}},
       {"-b1000", "-1"},
       0,
       "a.vesk",
       {{"level 1", "a|1000#"}, {"level 1", "|1000+1000#"}, {"level 1", "|500+2000#"}}},
      {"-c: a block holds the end of one file and the start of the next",
       {{"a", 600}, {"b", 900}},
       {"-c", "-b1000", "-1"},
       0,
       "",
       {{"level 1", "a|600#", "b|400#"}, {"level 1", "|500+400#"}}},
      {"an empty file is one empty segment",
       {{"e", 0}},
       {"-3"},
       0,
       "e.vesk",
       {{"level 3", "e|0#"}}},
      {"standard input is cut into blocks; the last one is empty here",
       {},
       {"-b1000"},
       2000,
       "",
       {{"level 2", "|-1#"}, {"level 2", "|-1+1000#"}, {"level 2", "|-1+2000#"}}},
      {"a named input of unknown size continues where the previous block stopped",
       {},
       {"-c", "-b1000", "-1", "/dev/stdin"},
       2500,
       "",
       {{"level 1", "/dev/stdin|-1#"}, {"level 1", "|-1+1000#"}, {"level 1", "|-1+2000#"}}},
  };
  for (const HeaderCase& c : cases) {
    TempDir dir;
    std::vector<std::string> args = {"-k"};
    std::string all;
    args.insert(args.end(), c.args.begin(), c.args.end());
    for (size_t i = 0; i < c.files.size(); ++i) {
      std::string data = someBytes(c.files[i].second, unsigned(i + 1));
      writeFile(dir / c.files[i].first, data);
      all += data;
      args.push_back(c.files[i].first);
    }
    const std::string input = someBytes(c.stdinSize, 9);
    all += input;
    Result r = clitest::runPiped(dir.path, args, input);
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
    const std::string archive = c.archive.empty() ? r.out : readFile(dir / c.archive);
    EXPECT_EQ(clitest::layoutOf(archive), c.layout) << c.what;
    // And the archive decodes to everything that went in, in order.
    Result back = clitest::runPiped(dir.path, {"-d"}, archive);
    EXPECT_EQ(back.status, 0) << c.what << "\n" << back.err;
    EXPECT_TRUE(back.out == all) << c.what;
  }
}

TEST(CompressionJob, VerboseLinesNameSliceAndDestination) {
  TempDir dir;
  writeFile(dir / "a", someBytes(1500));
  Result r = clitest::run(dir.path, {"-v", "-1", "-t1", "-b1000", "a"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string temp = "/mvesktmp[0-9]+_1";
  const std::vector<std::string> expected = {
      "Compressing a 1000 -> a\\.vesk",
      "a 1000 -> a\\.vesk [1-9][0-9]*",
      "Compressing a\\+1000 500 -> .*" + temp,
      "a 500 -> .*" + temp + " [1-9][0-9]*",
      "Appending to a\\.vesk from .*" + temp,
      "Deleting .*" + temp,
      "Deleting a",
      "[0-9]+ seconds",
  };
  std::vector<std::string> got;
  for (const std::string& line : clitest::lines(r.err))
    if (line.compare(0, 4, "Job ") != 0 && line.compare(0, 2, "  ") != 0 &&
        line.compare(0, 6, "mvesk ") != 0 && !line.empty())
      got.push_back(line);
  ASSERT_EQ(got.size(), expected.size()) << r.err;
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(std::regex_match(got[i], std::regex(expected[i]))) << got[i];
}

TEST(DecompressionJob, VerboseLinesFollowTheStoredNames) {
  TempDir dir;
  // The second segment stores no checksum: it is decoded without a check.
  writeFile(dir / "in.vesk", clitest::makeArchive({{{"x.txt", "3", "abc"}, {"", "", "de", false}},
                                                   {{"y.txt", "2", "fg"}}}));
  Result r = clitest::run(dir.path, {"-v", "-t1", "-x", "in.vesk"});
  ASSERT_EQ(r.status, 0) << r.err;
  // One thread runs the two jobs one after the other, in list order.
  EXPECT_TRUE(clitest::inOrder(
      r.err, {"Decompressing x.txt 3 -> x.txt\n", "in.vesk -> x.txt 3\n", "in.vesk -> x.txt 2\n",
              "Decompressing y.txt 2 -> y.txt\n", "in.vesk -> y.txt 2\n"}))
      << r.err;
  EXPECT_EQ(readFile(dir / "x.txt"), "abcde");
  EXPECT_EQ(readFile(dir / "y.txt"), "fg");
}

TEST(Extraction, WritesEveryStoredFileFromEveryBlock) {
  TempDir dir;
  const std::string a = someBytes(1500, 1), b = someBytes(700, 2);
  std::filesystem::create_directory(dir / "d1");
  writeFile(dir / "d1/a.txt", a);
  writeFile(dir / "b.txt", b);
  // Three blocks: a's start; a's end and b's start; b's end. The middle block
  // switches files, and each file gets a later part appended.
  Result made = clitest::run(dir.path, {"-c", "-1", "-b1000", "d1/a.txt", "b.txt"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(clitest::layoutOf(made.out), (Layout{{"level 1", "d1/a.txt|1000#"},
                                                 {"level 1", "|500+1000#", "b.txt|500#"},
                                                 {"level 1", "|200+500#"}}));
  writeFile(dir / "all.vesk", made.out);

  struct Case {
    std::vector<std::string> args;
    bool piped;  // the archive comes from standard input: one job does it all
    std::string a;
  };
  for (const Case& c : std::vector<Case>{{{"-x", "-t3"}, false, "d1/a.txt"},
                                         {{"-e", "-t3"}, false, "a.txt"},
                                         {{"-x"}, true, "d1/a.txt"}}) {
    TempDir out;
    std::filesystem::create_directory(out / "d1");
    std::vector<std::string> args = c.args;
    if (!c.piped) args.push_back(dir / "all.vesk");
    Result r = clitest::runPiped(out.path, args, c.piped ? made.out : "");
    EXPECT_EQ(r.status, 0) << c.args[0] << "\n" << r.err;
    EXPECT_TRUE(readFile(out / c.a) == a) << c.args[0] << " " << c.a;
    EXPECT_TRUE(readFile(out / "b.txt") == b) << c.args[0];
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(clitest::exists(dir / "all.vesk"));  // -e and -x keep their input
  // -d ignores the stored names: one output, named after the archive.
  Result r = clitest::run(dir.path, {"-d", "-k", "-t3", "all.vesk"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readFile(dir / "all") == a + b);
}

TEST(Decompression, ConcatenatesSeveralArchivesInOrder) {
  TempDir dir;
  std::string all;
  const std::vector<std::pair<std::string, size_t>> files = {{"a", 3000}, {"b", 10}, {"c", 1800}};
  for (size_t i = 0; i < files.size(); ++i) {
    std::string data = someBytes(files[i].second, unsigned(i + 3));
    writeFile(dir / files[i].first, data);
    all += data;
    ASSERT_EQ(clitest::run(dir.path, {"-1", "-b1000", files[i].first}).status, 0);
  }
  Result r = clitest::run(dir.path, {"-c", "-d", "-t3", "a.vesk", "b.vesk", "c.vesk"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == all) << r.out.size() << " bytes instead of " << all.size();
  for (const char* name : {"a.vesk", "b.vesk", "c.vesk"}) EXPECT_TRUE(clitest::exists(dir / name));
}

TEST(RoundTrip, StandardInputToStandardOutput) {
  TempDir dir;
  const std::string data = someBytes(5000, 4);
  Result packed = clitest::runPiped(dir.path, {}, data);
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(clitest::layoutOf(packed.out), (Layout{{"level 2", "|-1#"}}));
  Result back = clitest::runPiped(dir.path, {"-d"}, packed.out);
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_TRUE(back.out == data);
  EXPECT_EQ(clitest::listDir(dir.path), std::vector<std::string>{}) << "no file is written";
}

TEST(RoundTrip, OutputDoesNotDependOnTheNumberOfThreads) {
  TempDir dir;
  const std::string data = someBytes(6000, 5) + std::string(1000, 'z') + someBytes(500, 6);
  std::string archive;
  for (const char* t : {"-t1", "-t4"}) {
    writeFile(dir / "f", data);
    Result r = clitest::run(dir.path, {"-1", "-f", "-b1000", t, "f"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string made = readFile(dir / "f.vesk");
    EXPECT_EQ(clitest::blockStarts(made).size(), 8u);
    if (archive.empty())
      archive = made;
    else
      EXPECT_TRUE(made == archive) << "compressing with " << t << " gave other bytes";
    std::remove((dir / "f").c_str());
    for (const char* u : {"-t1", "-t4"}) {
      r = clitest::run(dir.path, {"-d", "-f", "-k", u, "f.vesk"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(readFile(dir / "f") == data) << t << " then " << u;
    }
  }
}

// An archive of three blocks whose middle block is damaged: the other two
// blocks still decode, the output holds the first block and nothing after
// the hole, the archive stays, and the run fails.
TEST(FailingJob, LeavesTheOutputAPrefixAndKeepsTheArchive) {
  TempDir dir;
  TempDir tmp;
  clitest::ScopedEnv env("TMPDIR", tmp.path.c_str());
  const std::string data = someBytes(3000, 7);
  writeFile(dir / "a", data);
  ASSERT_EQ(clitest::run(dir.path, {"-1", "-b1000", "a"}).status, 0);
  const std::string good = readFile(dir / "a.vesk");
  const std::vector<size_t> starts = clitest::blockStarts(good);
  ASSERT_EQ(starts.size(), 3u);

  struct Case {
    size_t block;          // the damaged block
    std::string expected;  // what the output holds afterwards
  };
  for (const Case& c : {Case{1, data.substr(0, 1000)}, Case{0, ""}}) {
    std::string bad = good;
    const size_t end = c.block + 1 < starts.size() ? starts[c.block + 1] : bad.size();
    // Well inside the coded data: past the header and short of the trailer.
    for (size_t p = (starts[c.block] + end) / 2; p < (starts[c.block] + end) / 2 + 8; ++p)
      bad[p] = char(bad[p] ^ 0x5a);
    writeFile(dir / "a.vesk", bad);
    std::remove((dir / "a").c_str());
    Result r = clitest::run(dir.path, {"-d", "-v", "-t3", "a.vesk"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(readFile(dir / "a") == c.expected) << "block " << c.block << " damaged";
    EXPECT_TRUE(readFile(dir / "a.vesk") == bad);
    EXPECT_NE(r.err.find("keeping a.vesk: a is incomplete\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("failed: Job " + std::to_string(c.block) + ": state=4"), std::string::npos)
        << r.err;
    // The third block's job ran all the same.
    EXPECT_TRUE(std::regex_search(r.err, std::regex("a\\.vesk -> .*mvesktmp[0-9]+_2 1000\n")))
        << r.err;
    EXPECT_EQ(clitest::listDir(tmp.path), std::vector<std::string>{}) << "temporary files remain";
  }
}

// What a decompression writes to standard output cannot be taken back, so
// each segment reaches it only once it checked: a segment whose checksum or
// stated length fails leaves standard output holding exactly the segments
// before it, from a file (the first block's job writes standard output
// itself) and from a pipe (one job reads every block). Large segments wait
// in a temporary file beyond what the program holds in memory (256 KiB):
// they check and go out whole, or not at all, and nothing stays in TMPDIR.
TEST(ConcatenatedOutput, HoldsOnlySegmentsThatChecked) {
  using clitest::Item;
  const std::string a = someBytes(3000, 1), b = someBytes(2000, 2), c = someBytes(500, 3);
  const std::string bigA = someBytes(300000, 4), bigB = someBytes(270000, 5);
  // The stored checksum of the first block's last segment, flipped.
  auto damaged = [](std::string archive) {
    const std::vector<size_t> starts = clitest::blockStarts(archive);
    archive[starts.at(1) - 2] ^= 1;
    return archive;
  };
  struct Row {
    const char* what;
    std::string archive;
    int status;
    std::string out;      // all that standard output holds afterwards
    std::string message;  // a line of standard error, with "x.vesk" for the archive
  } rows[] = {
      {"a checksum fails",
       damaged(clitest::makeArchive({{{"a", "", a}, {"b", "", b}}, {{"c", "", c}}})), 1, a,
       "x.vesk: block 1: checksum mismatch\n"},
      {"a checksum of a segment held in a file fails",
       damaged(clitest::makeArchive({{{"a", "", bigA}, {"b", "", bigB}}, {{"c", "", c}}})), 1, bigA,
       "x.vesk: block 1: checksum mismatch\n"},
      {"a length without checksum fails",
       clitest::makeArchive({{{"a", "3000", a}, Item{"b", "2001", b, false}}, {{"c", "", c}}}), 1,
       a, "x.vesk -> standard output: 2000 bytes decoded, the archive states 2001\n"},
      {"segments held in a file check",
       clitest::makeArchive({{{"a", "", bigA}, {"b", "", bigB}}, {{"c", "", c}}}), 0,
       bigA + bigB + c, ""},
  };
  for (const Row& row : rows) {
    TempDir dir, tmp;
    clitest::ScopedEnv env("TMPDIR", tmp.path.c_str());
    writeFile(dir / "x.vesk", row.archive);
    const Result fromFile = clitest::run(dir.path, {"-c", "-d", "-t2", "x.vesk"});
    // One thread decodes both blocks, one after the other.
    const Result oneThread = clitest::run(dir.path, {"-c", "-d", "-t1", "x.vesk"});
    const Result fromPipe = clitest::runPiped(dir.path, {"-d", "-c"}, row.archive);
    for (const Result* r : {&fromFile, &oneThread, &fromPipe}) {
      const std::string how = std::string(row.what) + (r == &fromFile    ? ", from a file"
                                                       : r == &oneThread ? ", from a file, -t1"
                                                                         : ", from a pipe");
      EXPECT_EQ(r->status, row.status) << how << "\n" << r->err;
      EXPECT_TRUE(r->out == row.out) << how << ": standard output differs (" << r->out.size()
                                     << " bytes, " << row.out.size() << " expected)";
      std::string line = row.message;
      if (r == &fromPipe && line.compare(0, 6, "x.vesk") == 0)
        line = "standard input" + line.substr(6);
      if (!line.empty()) {
        EXPECT_EQ(clitest::count(r->err, line), 1u) << how << "\n" << r->err;
      }
    }
    EXPECT_EQ(readFile(dir / "x.vesk"), row.archive) << row.what;
    EXPECT_EQ(clitest::listDir(tmp.path), std::vector<std::string>{}) << row.what;
  }
}

}  // namespace
