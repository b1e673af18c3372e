// The command line: help, version and faults with their exit status, option
// parsing as the -v echo shows it, sizes, measuring inputs, and the default
// block size.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/archives.h"
#include "cli/runner.h"
#include "libvesk/libvesk.h"
#include "mvesk/driver.h"
#include "mvesk/options.h"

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

TEST(Usage, HelpAndVersionGoToStandardOutputWithStatus0) {
  // Before anything else: the file named first is missing and not reported.
  const std::vector<std::vector<std::string>> help = {
      {"missing", "-h"}, {"--help"}, {"-kh", "-z"}, {"-1", "--help", "--bogus"}};
  for (const auto& args : help) {
    TempDir dir;
    clitest::Result r = run(dir.path, args);
    EXPECT_EQ(r.status, 0) << args.back();
    EXPECT_EQ(r.out, helpText) << args.back();
    EXPECT_EQ(r.err, "") << args.back();
  }
  for (const char* version : {"-V", "--version", "-kV"}) {
    TempDir dir;
    clitest::Result r = run(dir.path, {"missing", version});
    EXPECT_EQ(r.status, 0) << version;
    EXPECT_EQ(r.out, "mvesk 0.05\nlibvesk 0.05\n") << version;
    EXPECT_EQ(r.err, "") << version;
  }
}

TEST(Usage, AFaultIsNamedInOneLineWithStatus1BeforeAnyFileIsTouched) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the first line of standard error
  };
  // The first digit past the library's levels.
  const std::string beyond = "-" + std::to_string(libvesk::builtinLevels() + 1);
  const std::vector<Case> cases = {
      {{"-D"}, "-D: unknown option"},
      {{"-kz", "a"}, "-z: unknown option"},
      {{"--bogus"}, "--bogus: unknown option"},
      {{"--bogus=3"}, "--bogus: unknown option"},
      {{"--keep=yes"}, "--keep=yes: takes no value"},
      {{"a", "--threads"}, "--threads: needs a value"},
      // Digits that name no built-in level.
      {{"-0"}, "-0: unknown option"},
      {{beyond}, beyond + ": unknown option"},
      {{"-2" + beyond.substr(1)}, beyond + ": unknown option"},
      // A value is read whole, or not at all.
      {{"-b1x", "a"}, "-b1x: not a size"},
      {{"-b"}, "-b: not a size"},
      {{"-kb", "64M"}, "-b: not a size"},
      {{"-b-5"}, "-b-5: not a size"},
      {{"-b+7"}, "-b+7: not a size"},
      {{"-b 33"}, "-b 33: not a size"},
      {{"-bfoo"}, "-bfoo: not a size"},
      {{"-b10kk"}, "-b10kk: not a size"},
      {{"-b10mb"}, "-b10mb: not a size"},
      {{"-b2G"}, "-b2G: out of range (at most 2147483647 bytes)"},
      {{"-b99999999999"}, "-b99999999999: out of range (at most 2147483647 bytes)"},
      {{"--block-size=1x"}, "--block-size=1x: not a size"},
      {{"--block-size="}, "--block-size=: not a size"},
      {{"--block-size", "x"}, "--block-size x: not a size"},
      {{"-mfoo"}, "-mfoo: not a number"},
      {{"-m10M"}, "-m10M: not a number"},
      {{"-m-3"}, "-m-3: not a number"},
      {{"-m3000000000"}, "-m3000000000: out of range (at most 2147483647 MB)"},
      {{"-t3v"}, "-t3v: not a number"},
      {{"-t"}, "-t: not a number"},
      {{"-t-3", "missing"}, "-t-3: not a number"},
      {{"--threads=two"}, "--threads=two: not a number"},
      {{"--memory", "-1"}, "--memory -1: not a number"},
      {{"--best", "--bset"}, "--bset: unknown option"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    makeSmallFiles(dir);
    clitest::Result r = run(dir.path, c.args);
    const std::string shown = c.args[0];
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_EQ(r.err, "mvesk: " + c.line + "\nTry 'mvesk -h'.\n") << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(clitest::listDir(dir.path), (std::vector<std::string>{"a", "b", "c"})) << shown;
  }
}

TEST(Options, SizesReadSuffixesAsPowersOfTwoOrTen) {
  struct Case {
    const char* text;
    int64_t value;  // -1: refused
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"4096", 4096},
      {"007", 7},
      {"1k", 1024},
      {"1K", 1024},
      {"2KiB", 2048},
      {"64M", int64_t(64) << 20},
      {"64MiB", int64_t(64) << 20},
      {"1G", int64_t(1) << 30},
      {"1GiB", int64_t(1) << 30},
      {"3kB", 3000},
      {"3KB", 3000},
      {"5MB", 5000000},
      {"2GB", 2000000000},
      {"2147483647", 2147483647},
      {"2147483648", -1},
      {"2G", -1},
      {"3GB", -1},
      {"99999999999999999999G", -1},
      {"", -1},
      {"k", -1},
      {" 1", -1},
      {"1 ", -1},
      {"1.5M", -1},
      {"1m", -1},
      {"1Mi", -1},
      {"1MIB", -1},
      {"1b", -1},
      {"+1", -1},
      {"-1", -1},
  };
  for (const Case& c : cases) {
    int64_t v = -1;
    const bool ok = readSize(c.text, 2147483647, &v);
    EXPECT_EQ(ok, c.value >= 0) << c.text;
    if (ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  int64_t v = 0;
  EXPECT_TRUE(readCount("64", 64, &v));
  EXPECT_EQ(v, 64);
  EXPECT_FALSE(readCount("65", 64, &v));
  EXPECT_FALSE(readCount("1k", 1 << 20, &v));
  EXPECT_FALSE(readCount("", 64, &v));
}

struct EchoCase {
  std::vector<std::string> args;
  std::string echo;  // the first line of standard error, without its newline
};

TEST(Options, SettingsEchoShowsWhatWasParsed) {
  const std::string cores =
      std::to_string(std::min(64u, std::max(1u, std::thread::hardware_concurrency())));
  const std::vector<EchoCase> cases = {
      // No file: standard input, one thread, its unknown size forces -b0.
      {{"-v"}, "mvesk -2 -b0   -m500 -t1 -v "},
      {{"-v", "-t5"}, "mvesk -2 -b0   -m500 -t1 -v "},
      // Options and files mixed; the default block size of 10+0+5 bytes over
      // two threads is raised to 4096.
      {{"a", "-v", "b", "c"}, "mvesk -2 -b4096   -m500 -t2 -v a b c"},
      {{"-1x2", "-v", "a"}, "mvesk -2 -b4096   -m500 -t2 -v a"},
      {{"-3", "-1", "-v", "a"}, "mvesk -1 -b4096   -m500 -t2 -v a"},
      {{"-kv", "a"}, "mvesk -2 -b4096  -k -m500 -t2 -v a"},
      {{"-v", "-t100", "a"}, "mvesk -2 -b4096   -m500 -t64 -v a"},
      {{"-v", "-t64", "a"}, "mvesk -2 -b4096   -m500 -t64 -v a"},
      {{"-v", "-t0", "a"}, "mvesk -2 -b4096   -m500 -t" + cores + " -v a"},
      {{"-v", "-c", "a"}, "mvesk -2 -b4096 -c -k -m500 -t2 -v a"},
      {{"-v", "-e", "a"}, "mvesk -e -b-1  -k -m500 -t2 -v a"},
      {{"-v", "-x", "a"}, "mvesk -x -b-1  -k -m500 -t2 -v a"},
      {{"-v", "-d", "a"}, "mvesk -d -b-1   -m500 -t2 -v a"},
      {{"-vl", "a"}, "mvesk -l -b-1   -m500 -t2 -v a"},
      {{"-v", "--test", "a"}, "mvesk --test -b-1  -k -m500 -t2 -v a"},
      {{"-vf", "a"}, "mvesk -2 -b4096  -f -m500 -t2 -v a"},
      {{"-vfk", "a"}, "mvesk -2 -b4096  -k -f -m500 -t2 -v a"},
      // The last of the levels and commands wins, a level over a command too.
      {{"-3d", "-v", "a"}, "mvesk -d -b-1   -m500 -t2 -v a"},
      {{"-d3", "-v", "a"}, "mvesk -3 -b4096   -m500 -t2 -v a"},
      {{"-3", "-x", "-v", "a"}, "mvesk -x -b-1  -k -m500 -t2 -v a"},
      {{"-x1", "-v", "a"}, "mvesk -1 -b4096   -m500 -t2 -v a"},
      // Values take the rest of their argument, with a suffix for -b.
      {{"-v", "-b12", "a"}, "mvesk -2 -b12   -m500 -t2 -v a"},
      {{"-vb64M", "a"}, "mvesk -2 -b67108864   -m500 -t2 -v a"},
      {{"-v", "-b10k", "a"}, "mvesk -2 -b10240   -m500 -t2 -v a"},
      {{"-v", "-b1MB", "a"}, "mvesk -2 -b1000000   -m500 -t2 -v a"},
      {{"-v", "-b0", "a"}, "mvesk -2 -b0   -m500 -t2 -v a"},
      {{"-v", "-m7", "-m0", "a"}, "mvesk -2 -b4096   -m0 -t2 -v a"},
      {{"-vt3", "a"}, "mvesk -2 -b4096   -m500 -t3 -v a"},
      // Long options, their value after '=' or in the next argument.
      {{"--verbose", "--block-size=64MiB", "a"}, "mvesk -2 -b67108864   -m500 -t2 -v a"},
      {{"--verbose", "--block-size", "2k", "a"}, "mvesk -2 -b2048   -m500 -t2 -v a"},
      {{"-v", "--threads=3", "--memory", "90", "a"}, "mvesk -2 -b4096   -m90 -t3 -v a"},
      {{"-v", "--fast", "a"}, "mvesk -1 -b4096   -m500 -t2 -v a"},
      {{"-v", "--best", "a"},
       "mvesk -" + std::to_string(libvesk::builtinLevels()) + " -b4096   -m500 -t2 -v a"},
      {{"-v", "--decompress", "a"}, "mvesk -d -b-1   -m500 -t2 -v a"},
      {{"-v", "--stdout", "--keep", "a"}, "mvesk -2 -b4096 -c -k -m500 -t2 -v a"},
      {{"-v", "--force", "a"}, "mvesk -2 -b4096  -f -m500 -t2 -v a"},
      {{"-v", "--list", "a"}, "mvesk -l -b-1   -m500 -t2 -v a"},
      {{"-v", "--extract", "a"}, "mvesk -x -b-1  -k -m500 -t2 -v a"},
      {{"-v", "--extract-here", "a"}, "mvesk -e -b-1  -k -m500 -t2 -v a"},
      // -q and -v: the last one holds.
      {{"-qv", "a"}, "mvesk -2 -b4096   -m500 -t2 -v a"},
      {{"--quiet", "--verbose", "a"}, "mvesk -2 -b4096   -m500 -t2 -v a"},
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

TEST(Options, QuietLeavesOnlyErrors) {
  // A file named twice is a warning, a missing one an error.
  TempDir dir;
  makeSmallFiles(dir);
  clitest::Result r = run(dir.path, {"-q", "a", "./a", "gone"});
  EXPECT_EQ(r.err, "gone: No such file or directory\n");
  EXPECT_EQ(r.status, 1);
  r = run(dir.path, {"b", "./b"});
  EXPECT_EQ(r.err, "./b: the same file as b, taken once\n");
}

TEST(Options, DoubleDashMakesLaterArgumentsFiles) {
  // After "--" (also at the end of a group), -k and "-" are file names: here
  // missing ones, reported before the echo, which then shows no file and no -k.
  const std::vector<std::vector<std::string>> cases = {
      {"-v", "--", "-k", "-"},
      {"-v-", "-k", "-"},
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
