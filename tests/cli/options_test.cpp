// The command line: help text and exit status, option parsing as the -v echo
// shows it, measuring inputs, and the default block size.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/runner.h"
#include "mvesk/driver.h"

namespace {

using clitest::run;
using clitest::TempDir;

const char helpText[] =
    "mvesk 0.05 - Parallel VESK compressor\n"
    "\n"
    "Usage: mvesk [-options]... [files]...\n"
    "Default is to compress, replacing each file with file.vesk\n"
    "If no files are specified, then compress stdin to stdout. Options:\n"
    "-123  Compress fast, mid, or max (default -2 = mid)\n"
    "-bN   Compress in N byte blocks, -b0=infinite (default = size/threads)\n"
    "-c    Concatenate to standard output, keep input files\n"
    "-d    Decompress, replacing file.vesk with file\n"
    "-e    Extract to current directory using saved names, keep input files\n"
    "-h    Help (print this message)\n"
    "-k    Keep (don't delete) input files\n"
    "-l    List compressed file contents\n"
    "-mN   Memory limit of N MB (default -m500)\n"
    "-tN   (De)compress blocks in parallel using N Threads (default -t2)\n"
    "-v    Verbose\n"
    "-x    Extract to original directory using saved paths, keep input files\n"
    "--    Stop option processing\n";

// Files of 10, 0 and 5 bytes named a, b and c.
void makeSmallFiles(const TempDir& dir) {
  clitest::writeFile(dir / "a", "0123456789");
  clitest::writeFile(dir / "b", "");
  clitest::writeFile(dir / "c", "abcde");
}

TEST(Usage, HelpTextGoesToStandardErrorWithStatus1) {
  // -h, unknown and upper-case letters, and a thread count below 1. The file
  // named first is missing: usage comes before any file is touched.
  const std::vector<std::vector<std::string>> cases = {
      {"missing", "-h"},
      {"-V"},
      {"-kq"},
      {"-t"},
      {"-t0"},
      {"-t-3", "missing"},
      {"-vt0", "-k"},
      {"-1", "-D"},
      {"-b5", "-H"},
      // Digits that name no built-in level.
      {"-0"},
      {"-4"},
      {"-29"},
  };
  for (const auto& args : cases) {
    TempDir dir;
    clitest::Result r = run(dir.path, args);
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_EQ(r.err, helpText) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
}

struct EchoCase {
  std::vector<std::string> args;
  std::string echo;  // the first line of standard error, without its newline
};

TEST(Options, SettingsEchoShowsWhatWasParsed) {
  const std::vector<EchoCase> cases = {
      // No file: standard input, one thread, its unknown size forces -b0.
      {{"-v"}, "mvesk -2 -b0   -m500 -t1 -v "},
      {{"-v", "-t5"}, "mvesk -2 -b0   -m500 -t1 -v "},
      // Options and files mixed; the default block size of 10+0+5 bytes over
      // two threads is raised to 4096.
      {{"a", "-v", "b", "c"}, "mvesk -2 -b4096   -m500 -t2 -v a b c"},
      {{"-v", "-b", "a"}, "mvesk -2 -b0   -m500 -t2 -v a"},
      {{"-1x2", "-v", "a"}, "mvesk -2 -b4096   -m500 -t2 -v a"},
      {{"-3", "-1", "-v", "a"}, "mvesk -1 -b4096   -m500 -t2 -v a"},
      {{"-kv", "a"}, "mvesk -2 -b4096  -k -m500 -t2 -v a"},
      {{"-v", "-t100", "a"}, "mvesk -2 -b4096   -m500 -t64 -v a"},
      {{"-v", "-t64", "a"}, "mvesk -2 -b4096   -m500 -t64 -v a"},
      {{"-v", "-c", "a"}, "mvesk -2 -b4096 -c -k -m500 -t2 -v a"},
      {{"-v", "-e", "a"}, "mvesk -e -b-1  -k -m500 -t2 -v a"},
      {{"-v", "-x", "a"}, "mvesk -x -b-1  -k -m500 -t2 -v a"},
      {{"-v", "-d", "a"}, "mvesk -d -b-1   -m500 -t2 -v a"},
      {{"-vl", "a"}, "mvesk -l -b-1   -m500 -t2 -v a"},
      // The last of the levels and commands wins, a level over a command too.
      {{"-3d", "-v", "a"}, "mvesk -d -b-1   -m500 -t2 -v a"},
      {{"-d3", "-v", "a"}, "mvesk -3 -b4096   -m500 -t2 -v a"},
      {{"-3", "-x", "-v", "a"}, "mvesk -x -b-1  -k -m500 -t2 -v a"},
      {{"-x1", "-v", "a"}, "mvesk -1 -b4096   -m500 -t2 -v a"},
      // A negative -b counts as not given for compression only.
      {{"-v", "-b-5", "a"}, "mvesk -2 -b4096   -m500 -t2 -v a"},
      {{"-v", "-d", "-b-5", "a"}, "mvesk -d -b-5   -m500 -t2 -v a"},
      // Values are read as atoi reads them, and take the rest of the argument.
      {{"-v", "-b12abc", "a"}, "mvesk -2 -b12   -m500 -t2 -v a"},
      {{"-v", "-b+7", "a"}, "mvesk -2 -b7   -m500 -t2 -v a"},
      {{"-v", "-bx", "a"}, "mvesk -2 -b0   -m500 -t2 -v a"},
      {{"-vb 33", "a"}, "mvesk -2 -b33   -m500 -t2 -v a"},
      {{"-v", "-t3v", "a"}, "mvesk -2 -b4096   -m500 -t3 -v a"},
      {{"-v", "-m-3", "a"}, "mvesk -2 -b4096   -m-3 -t2 -v a"},
      {{"-v", "-m-3", "-m7", "a"}, "mvesk -2 -b4096   -m7 -t2 -v a"},
      {{"-v", "-m0", "a"}, "mvesk -2 -b4096   -m0 -t2 -v a"},
      // Beyond the range of int a value is held at the limit.
      {{"-v", "-b99999999999", "a"}, "mvesk -2 -b2147483647   -m500 -t2 -v a"},
      {{"-v", "-m-99999999999", "a"}, "mvesk -2 -b4096   -m-2147483648 -t2 -v a"},
      // "-" alone is neither an option nor a file.
      {{"-v", "-", "a", "-"}, "mvesk -2 -b4096   -m500 -t2 -v a"},
  };
  for (const EchoCase& c : cases) {
    TempDir dir;
    makeSmallFiles(dir);
    clitest::Result r = run(dir.path, c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(r.err.substr(0, c.echo.size() + 2), c.echo + "\n\n") << shown << "\n" << r.err;
  }
}

TEST(Options, ValueTakesTheRestOfItsArgument) {
  // -t3v sets three threads and does not turn on -v.
  TempDir dir;
  makeSmallFiles(dir);
  clitest::Result r = run(dir.path, {"-t3v", "a"});
  EXPECT_EQ(r.err.find(" -t3 -v"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Job 0:"), std::string::npos) << r.err;
}

TEST(Options, DoubleDashMakesLaterArgumentsFiles) {
  // After "--" (also at the end of a group), -k and "-" are file names: here
  // missing ones, reported before the echo, which then shows no file and no -k.
  const std::vector<std::vector<std::string>> cases = {
      {"-v", "--", "-k", "-"},
      {"-v-", "-k", "-"},
      {"--v", "-k", "-"},
  };
  for (const auto& args : cases) {
    TempDir dir;
    clitest::Result r = run(dir.path, args);
    EXPECT_EQ(r.err.substr(0, r.err.find("\n\n") + 2),
              "-k: No such file or directory\n"
              "-: No such file or directory\n"
              "mvesk -2 -b4096   -m500 -t2 -v\n\n")
        << args[1];
    EXPECT_EQ(r.status, 1);
  }
}

TEST(Inputs, MissingFileIsReportedOnceAndLaterFilesAreMeasured) {
  TempDir dir;
  clitest::writeFile(dir / "first", std::string(5000, 'x'));
  clitest::writeFile(dir / "last", std::string(3000, 'y'));
  clitest::Result r = run(dir.path, {"-v", "-t1", "-k", "first", "gone", "last"});
  // 8000 bytes in one thread: the default block size shows both sizes counted.
  EXPECT_EQ(r.err.substr(0, r.err.find("\n\n") + 2),
            "gone: No such file or directory\n"
            "mvesk -2 -b8000  -k -m500 -t1 -v first last\n\n");
  EXPECT_EQ(clitest::count(r.err, "gone"), 1u) << r.err;
  EXPECT_EQ(clitest::jobLines(r.err),
            "Job 0: state=0 start=0 memory=112 part=0 output=first.vesk id=0\n"
            "  first 5000\n"
            "Job 1: state=0 start=0 memory=112 part=0 output=last.vesk id=0\n"
            "  last 3000\n");
  // Something failed, so the run does not report success.
  EXPECT_EQ(r.status, 1);
}

TEST(Inputs, DirectoryIsReportedAndDropped) {
  TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  clitest::writeFile(dir / "a", "0123456789");
  clitest::Result r = run(dir.path, {"-v", "-k", "sub", "a"});
  EXPECT_EQ(r.err.substr(0, r.err.find("\n\n") + 2),
            "sub: Is a directory\n"
            "mvesk -2 -b4096  -k -m500 -t2 -v a\n\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "sub"));
  EXPECT_EQ(r.status, 1);
}

TEST(Inputs, ListingOnlyMissingFilesListsNothing) {
  TempDir dir;
  clitest::Result r = run(dir.path, {"-l", "gone"});
  EXPECT_EQ(r.err, "gone: No such file or directory\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

TEST(DefaultBlockSize, TotalDividedAmongThreadsWithinLimits) {
  struct Case {
    std::vector<int64_t> sizes;
    int threads;
    int expected;
  };
  const std::vector<Case> cases = {
      {{10, 0, 5}, 2, 4096},        // 8 is raised to the minimum
      {{}, 2, 4096},                // nothing to compress
      {{10, -1}, 2, 0},             // an unknown size: one block per input
      {{-1}, 1, 0},                 //
      {{9000}, 2, 4500},            //
      {{8193}, 2, 4097},            // rounded up
      {{8192}, 2, 4096},            //
      {{4096 * 64 + 1}, 64, 4097},  //
      {{2147483646}, 1, 2147483646},
      {{2147483647}, 1, 2147483647},
      {{int64_t(5) << 30, int64_t(3) << 30}, 1, 2147483647},  // beyond 4 GiB
      {{int64_t(5) << 30}, 4, 1342177280},
  };
  for (const Case& c : cases) {
    std::vector<FileEntry> files;
    for (int64_t s : c.sizes) files.push_back(FileEntry{"f", s});
    EXPECT_EQ(defaultBlockSize(files, c.threads), c.expected)
        << files.size() << " files, " << c.threads << " threads";
  }
}

}  // namespace
