// An input given to -d, -e, -x or -l in which no block is found: one line
// naming it, exit status 1, nothing written for it and nothing deleted, while
// the other inputs of the run are handled as usual.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/archives.h"
#include "cli/runner.h"

namespace {

using clitest::readFile;
using clitest::Result;
using clitest::TempDir;
using clitest::writeFile;

TEST(NoArchive, IsAFailureNamedInOneLineAndNothingIsWrittenOrDeleted) {
  struct Case {
    std::vector<std::string> args;
    std::string input;  // standard input
    std::string err, out;
  };
  const std::vector<Case> cases = {
      {{"-d", "notes.txt"}, "", "notes.txt: no archive found\n", ""},
      {{"-d", "empty.vesk"}, "", "empty.vesk: no archive found\n", ""},
      {{"-e", "notes.txt"}, "", "notes.txt: no archive found\n", ""},
      {{"-x", "-t3", "notes.txt"}, "", "notes.txt: no archive found\n", ""},
      {{"-d"}, "plain text", "standard input: no archive found\n", ""},
      {{"-d"}, "", "standard input: no archive found\n", ""},
      // The other archives of the run are still decoded.
      {{"-c", "-d", "notes.txt", "good.vesk"}, "", "notes.txt: no archive found\n", "good data"},
      {{"-l"}, "plain text", "standard input: no archive found\n", "\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    writeFile(dir / "notes.txt", "plain text, no archive in here");
    writeFile(dir / "empty.vesk", "");
    writeFile(dir / "good.vesk", clitest::makeArchive({{{"good", "", "good data"}}}));
    const std::vector<std::string> before = clitest::listDir(dir.path);
    Result r = clitest::run(dir.path, c.args, c.input);
    const std::string what = c.args.back();
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(clitest::listDir(dir.path), before) << what << ": nothing written or deleted";
    EXPECT_EQ(readFile(dir / "notes.txt"), "plain text, no archive in here");
  }
}

TEST(NoArchive, ArchiveAfterOtherBytesIsStillFound) {
  // Bytes before the first block are skipped; only an input without any
  // block is refused.
  TempDir dir;
  writeFile(dir / "x.vesk", "leading junk" + clitest::makeArchive({{{"", "", "found"}}}));
  Result r = clitest::run(dir.path, {"-d", "x.vesk"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(dir / "x"), "found");
}

}  // namespace
