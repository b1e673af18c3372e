// Runs whose outputs collide with their inputs or with each other: a file
// named twice is taken once, an output that is an input of the run or that
// two jobs would write is refused before anything is written for it, a name
// met while an archive of unknown size is decoded is checked the same way,
// and standard output receives its parts in list order.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/archives.h"
#include "cli/runner.h"

namespace {

namespace fs = std::filesystem;
using clitest::exists;
using clitest::Item;
using clitest::listDir;
using clitest::readFile;
using clitest::Result;
using clitest::someBytes;
using clitest::TempDir;
using clitest::writeFile;

// Decodes an archive held in memory: the data of all its segments, in order.
std::string decoded(const TempDir& dir, const std::string& archive) {
  writeFile(dir / "check.vesk", archive);
  Result r = clitest::run(dir.path, {"-c", "-d", "check.vesk"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::remove((dir / "check.vesk").c_str());
  return r.out;
}

TEST(Collisions, AreResolvedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> messages;  // lines expected on standard error
    // Checks of the files after the run; files maps a name to its content
    // before the run.
    std::function<void(const TempDir&, const std::string& a, const std::string& other)> check;
  };
  // Every case starts from "a" (2500 bytes), its archive "a.vesk" (three
  // blocks), "x" and "x.vesk" (a user's file that is not an archive).
  const std::vector<Case> cases = {
      {"-d of one archive named twice",
       {"-d", "-f", "-t3", "a.vesk", "a.vesk"},
       0,
       {"a.vesk: the same file as a.vesk, taken once\n"},
       [](const TempDir& d, const std::string& a, const std::string&) {
         EXPECT_EQ(readFile(d / "a"), a);
         EXPECT_FALSE(exists(d / "a.vesk"));
       }},
      {"compression of one file under two names",
       {"-1", "-f", "-b1000", "-t3", "a", "./a"},
       0,
       {"./a: the same file as a, taken once\n"},
       [&](const TempDir& d, const std::string& a, const std::string&) {
         EXPECT_FALSE(exists(d / "a"));
         EXPECT_EQ(clitest::blockStarts(readFile(d / "a.vesk")).size(), 3u);
         EXPECT_EQ(decoded(d, readFile(d / "a.vesk")), a);
       }},
      {"an output that is an input",
       {"-1", "-t4", "x", "x.vesk"},
       1,
       {"refusing x.vesk (from x): it is the input x.vesk\n",
        "keeping x: x.vesk was not created\n"},
       [&](const TempDir& d, const std::string&, const std::string& other) {
         EXPECT_EQ(readFile(d / "x"), "the x file");
         // The user's x.vesk is an input like any other: compressed, then replaced.
         EXPECT_FALSE(exists(d / "x.vesk"));
         EXPECT_EQ(decoded(d, readFile(d / "x.vesk.vesk")), other);
       }},
      {"an archive whose output is another archive read by the run",
       {"-d", "-t3", "a.vesk.vesk", "a.vesk"},
       1,
       {"refusing a.vesk (from a.vesk.vesk): it is the input a.vesk\n"},
       [](const TempDir& d, const std::string& a, const std::string&) {
         EXPECT_TRUE(exists(d / "a.vesk.vesk"));
         EXPECT_EQ(readFile(d / "a"), a);
       }},
      {"two archives extracted to one name",
       {"-e", "d1/f.vesk", "d2/f.vesk"},
       1,
       {"refusing f (from d1/f.vesk): d2/f.vesk writes it too\n",
        "refusing f (from d2/f.vesk): d1/f.vesk writes it too\n"},
       [](const TempDir& d, const std::string&, const std::string&) {
         EXPECT_FALSE(exists(d / "f"));
         EXPECT_TRUE(exists(d / "d1/f.vesk") && exists(d / "d2/f.vesk"));
       }},
      {"an archive that stores its own name",
       {"-x", "self.vesk"},
       1,
       {"refusing self.vesk (from self.vesk): it is the input self.vesk\n"},
       [](const TempDir& d, const std::string&, const std::string&) {
         EXPECT_EQ(readFile(d / "other.txt"), "other");
         EXPECT_EQ(clitest::layoutOf(readFile(d / "self.vesk")).size(), 2u);
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string a = someBytes(2500, 4);
    writeFile(dir / "a", a);
    ASSERT_EQ(clitest::run(dir.path, {"-1", "-k", "-b1000", "a"}).status, 0);
    const std::string archive = readFile(dir / "a.vesk");
    writeFile(dir / "a.vesk.vesk", clitest::makeArchive({{{"", "", archive}}}));
    writeFile(dir / "x", "the x file");
    const std::string other = someBytes(300, 8);
    writeFile(dir / "x.vesk", other);
    fs::create_directory(dir / "d1");
    fs::create_directory(dir / "d2");
    writeFile(dir / "d1/f.vesk", clitest::makeArchive({{{"", "", "one"}}}));
    writeFile(dir / "d2/f.vesk", clitest::makeArchive({{{"", "", "two"}}}));
    writeFile(dir / "self.vesk", clitest::makeArchive({{{"other.txt", "", "other"}},
                                                       {{"self.vesk", "", "overwritten"}}}));
    Result r = clitest::run(dir.path, c.args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    for (const std::string& m : c.messages)
      EXPECT_NE(r.err.find(m), std::string::npos) << c.what << ": " << m << r.err;
    c.check(dir, a, other);
  }
}

TEST(Collisions, ANameMetWhileDecodingAStreamIsCheckedToo) {
  // The archive comes through a pipe, so planning never saw its names; the
  // job refuses the name of an input when it meets it.
  TempDir dir;
  const std::string kept = clitest::makeArchive({{{"k.txt", "", "k"}}});
  writeFile(dir / "keep.vesk", kept);
  fs::create_symlink("/dev/stdin", dir / "p");
  const std::string archive =
      clitest::makeArchive({{{"ok.txt", "", "fine"}}, {{"keep.vesk", "", "overwritten"}}});
  Result r = clitest::runPiped(dir.path, {"-x", "p", "keep.vesk"}, archive);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("refusing keep.vesk (from p): it is the input keep.vesk\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readFile(dir / "ok.txt"), "fine");
  EXPECT_EQ(readFile(dir / "k.txt"), "k");
  EXPECT_TRUE(readFile(dir / "keep.vesk") == kept);
}

TEST(Collisions, ANameStoredTwiceIsRefusedFromAPipeAsFromAFile) {
  // Two blocks, or one, store the same name, or names that -e strips to one;
  // a file's blocks are planned ahead, a pipe's are met one after another by
  // one job. Either way nothing is written under the name and the run fails.
  struct Case {
    const char* what;
    std::vector<std::vector<Item>> blocks;
    int status;
    std::string written;     // what "one" holds afterwards; "" for nothing there
    std::string file, pipe;  // the refusal printed for each way in ("" for none)
    // Whether "two" is written from a pipe: the one job that reads it stops
    // at the refusal.
    bool twoFromPipe = true;
  };
  const std::vector<Case> cases = {
      {"in two blocks",
       {{{"one", "", "first"}}, {{"two", "", "other"}}, {{"one", "", "second"}}},
       1,
       "",
       "refusing one (from twice.vesk): twice.vesk writes it too\n",
       "refusing one (from standard input): block 1 writes it too\n"},
      {"in one block",
       {{{"one", "", "first"}, {"one", "", "second"}}, {{"two", "", "other"}}},
       1,
       "",
       "refusing one (from twice.vesk): the archive stores it twice\n",
       "refusing one (from standard input): block 1 stores it twice\n",
       false},
      {"as two paths in one block",
       {{{"x/one", "", "first"}, {"y/one", "", "second"}}, {{"two", "", "other"}}},
       1,
       "",
       "refusing one (from twice.vesk): the archive stores it twice\n",
       "refusing one (from standard input): block 1 stores it twice\n",
       false},
  };
  for (const Case& c : cases) {
    for (const bool piped : {false, true}) {
      TempDir dir;
      const std::string archive = clitest::makeArchive(c.blocks);
      writeFile(dir / "twice.vesk", archive);
      Result r = piped ? clitest::runPiped(dir.path, {"-e"}, archive)
                       : clitest::run(dir.path, {"-e", "twice.vesk"});
      const std::string how = std::string(c.what) + (piped ? ", from a pipe" : ", from a file");
      EXPECT_EQ(r.status, c.status) << how << "\n" << r.err;
      const std::string& refusal = piped ? c.pipe : c.file;
      EXPECT_EQ(r.err, refusal) << how;
      if (c.written.empty()) {
        EXPECT_FALSE(exists(dir / "one")) << how;
      } else {
        EXPECT_EQ(readFile(dir / "one"), c.written) << how;
      }
      if (!piped || c.twoFromPipe) {
        EXPECT_EQ(readFile(dir / "two"), "other") << how;
      } else {
        EXPECT_FALSE(exists(dir / "two")) << how;
      }
      for (const std::string& name : listDir(dir.path))
        EXPECT_TRUE(name == "one" || name == "two" || name == "twice.vesk") << how << ": " << name;
    }
  }
}

TEST(Collisions, StandardOutputGetsItsPartsInListOrder) {
  // An archive of unknown size (a pipe) after a named one: its job must not
  // write to standard output while the named archive's jobs do.
  TempDir dir;
  const std::string a = someBytes(30000, 6), b = someBytes(5000, 7);
  writeFile(dir / "a", a);
  ASSERT_EQ(clitest::run(dir.path, {"-1", "-k", "-b10000", "a"}).status, 0);
  fs::create_symlink("/dev/stdin", dir / "p");
  const std::string bArchive = clitest::makeArchive({{{"", "", b}}});
  for (const char* threads : {"-t1", "-t4"}) {
    Result r = clitest::runPiped(dir.path, {"-c", "-d", threads, "a.vesk", "p"}, bArchive);
    EXPECT_EQ(r.status, 0) << threads << "\n" << r.err;
    EXPECT_TRUE(r.out == a + b) << threads << ": " << r.out.size() << " bytes";
  }
}

}  // namespace
