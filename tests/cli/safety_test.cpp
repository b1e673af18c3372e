// That no data is lost and nothing is written where it should not be: exit
// statuses, when inputs are deleted or kept, archives with hostile stored
// names, links standing where an output goes, the private temporary
// directory, and writes that fail.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/archives.h"
#include "cli/runner.h"
#include "mvesk/housekeeping.h"
#include "mvesk/platform.h"

namespace {

namespace fs = std::filesystem;
using clitest::exists;
using clitest::Item;
using clitest::readFile;
using clitest::Result;
using clitest::Sandbox;
using clitest::someBytes;
using clitest::TempDir;
using clitest::writeFile;

// A 2500-byte file "a" compressed with -b1000 into a.vesk (three blocks), and
// the bytes of both.
struct ThreeBlocks {
  // The constructor leaves both files in the work directory, because -k keeps "a"; a test removes
  // whichever one would be in its way. The blocks cover 1000, 1000 and 500 bytes. Failures are
  // reported with EXPECT, since gtest's ASSERT macros return from the function and cannot be used
  // in a constructor.
  explicit ThreeBlocks(const Sandbox& box) : data(someBytes(2500, 11)) {
    writeFile(box.at("a"), data);
    Result r = clitest::run(box.work(), {"-1", "-k", "-b1000", "a"});
    EXPECT_EQ(r.status, 0) << r.err;
    archive = readFile(box.at("a.vesk"));
    EXPECT_EQ(clitest::blockStarts(archive).size(), 3u);
  }
  std::string data, archive;
};

// Each case gets a fresh sandbox, runs one command and checks four things: the exit status, which
// files are left, the message, and that a surviving output is usable. A new case must list in
// present or absent every file whose fate matters, as other files are not looked at.
TEST(Deletion, InputsGoOnlyWhenEverythingMadeFromThemIsComplete) {
  struct Case {
    const char* what;
    // Null means the run starts with "a" alone. Otherwise the whole archive is put back beside "a"
    // first, and the setup removes or damages what its case needs.
    std::function<void(const Sandbox&, const ThreeBlocks&)> setup;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> present, absent;
    std::string message;  // a line expected on standard error
  };
  const std::vector<Case> cases = {
      {"compression replaces the input", nullptr, {"-1", "-b1000", "a"}, 0, {"a.vesk"}, {"a"}, ""},
      {"-k keeps it", nullptr, {"-1", "-k", "-b1000", "a"}, 0, {"a", "a.vesk"}, {}, ""},
      {"-c keeps it", nullptr, {"-1", "-c", "-b1000", "a"}, 0, {"a"}, {"a.vesk"}, ""},
      {"-d replaces the archive",
       [](const Sandbox& box, const ThreeBlocks&) { std::remove(box.at("a").c_str()); },
       {"-d", "a.vesk"},
       0,
       {"a"},
       {"a.vesk"},
       ""},
      {"-d keeps an archive whose walk stopped early, though every planned block decoded",
       [](const Sandbox& box, const ThreeBlocks& t) {
         // "a" goes first so that the "a" found after the run can only have come from the
         // decompression.
         std::remove(box.at("a").c_str());
         std::vector<size_t> starts = clitest::blockStarts(t.archive);
         // The cut falls 40 bytes into the third block, so the first two blocks are whole and the
         // archive has no proper end. The 2000 bytes before it can still be decoded, but that must
         // not count as success and delete the archive.
         writeFile(box.at("a.vesk"), t.archive.substr(0, starts[2] + 40));
       },
       {"-d", "a.vesk"},
       1,
       {"a", "a.vesk"},
       {},
       "keeping a.vesk: a is incomplete\n"},
      {"a part that cannot be made keeps the input",
       [](const Sandbox& box, const ThreeBlocks&) {
         // With three blocks the run needs a directory for its temporary parts, and this one
         // cannot be made. The variable is set in the test's own process and inherited by the
         // mvesk it starts.
         setenv("TMPDIR", "/nonexistent/tmp", 1);
         // The loop has just put a complete archive here. It must go, so that the file reported as
         // removed is the one this run began.
         std::remove(box.at("a.vesk").c_str());
       },
       {"-1", "-b1000", "a"},
       1,
       {"a"},
       {"a.vesk"},
       "keeping a: removed a.vesk, which is incomplete\n"},
      {"under -k an incomplete archive is removed all the same",
       [](const Sandbox& box, const ThreeBlocks&) {
         // The same failure as in the case before, now with -k: the option protects the input, not
         // a half-made output.
         setenv("TMPDIR", "/nonexistent/tmp", 1);
         std::remove(box.at("a.vesk").c_str());
       },
       {"-1", "-k", "-b1000", "a"},
       1,
       {"a"},
       {"a.vesk"},
       "removed a.vesk, which is incomplete\n"},
  };
  for (const Case& c : cases) {
    // Sets TMPDIR to the value it has already, so that a setup's setenv is undone at the end of
    // the round. Otherwise the ThreeBlocks of the next case, which also compresses three blocks,
    // would fail on the missing directory.
    clitest::ScopedEnv env("TMPDIR", std::getenv("TMPDIR"));
    Sandbox box;
    ThreeBlocks three(box);
    // ThreeBlocks left its archive behind. Without this removal the compression cases would stop
    // at an output that already exists.
    std::remove(box.at("a.vesk").c_str());
    if (c.setup) {
      writeFile(box.at("a.vesk"), three.archive);
      c.setup(box, three);
    }
    Result r = clitest::run(box.work(), c.args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    for (const std::string& name : c.present) EXPECT_TRUE(exists(box.at(name))) << c.what << name;
    for (const std::string& name : c.absent) EXPECT_FALSE(exists(box.at(name))) << c.what << name;
    if (!c.message.empty()) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << r.err;
    }
    // Whatever happened, every output holds a correct prefix of its data.
    if (exists(box.at("a")) && c.args[0] == "-d") {
      std::string out = readFile(box.at("a"));
      // The comparison takes as many bytes as were written, so a short output passes if it matches
      // the start of the data; an empty one passes too.
      EXPECT_EQ(out, three.data.substr(0, out.size())) << c.what;
      // Output may end only at a block's end: 2000 bytes pass, 2040 would not, and 2500 is the end
      // of the short last block.
      EXPECT_EQ(out.size() % 1000 == 0 || out.size() == 2500, true) << c.what;
    }
    // An archive left by a compression must be readable to its end, with no error entry last.
    // Decompression cases are excluded because one of them keeps an archive that was cut on
    // purpose.
    if (exists(box.at("a.vesk")) && c.args[0] != "-d") {
      clitest::Layout layout = clitest::layoutOf(readFile(box.at("a.vesk")));
      EXPECT_FALSE(layout.empty() || layout.back()[0].compare(0, 6, "error:") == 0) << c.what;
    }
  }
}

TEST(ExitStatus, IsOneWhenAnythingFailed) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // The cases share one sandbox and run in this order, so each must leave "a", "a.vesk" and
  // "broken.vesk" for those after it. That is why the compressions and decompressions use -k, and
  // why the rows that write over an existing file use -f. The row without -f relies on a.vesk
  // being there.
  const std::vector<Case> cases = {
      {{"-f", "-k", "a"}, 0, ""},
      {{"-d", "-f", "-k", "a.vesk"}, 0, ""},
      {{"-l", "a.vesk"}, 0, ""},
      {{"--test", "a.vesk"}, 0, ""},
      {{"-f", "-k", "a", "missing"}, 1, "missing: No such file or directory\n"},
      {{"-d", "-k", "broken.vesk"},
       1,
       "broken.vesk: block 1: checksum mismatch\nbroken is incomplete\n"},
      {{"--test", "broken.vesk"}, 1, "broken.vesk: block 1: checksum mismatch\n"},
      {{"-k", "a"}, 1, "mvesk: a.vesk: already exists; -f replaces it\n"},
      {{"-z"}, 1, "mvesk: -z: unknown option\nTry 'mvesk -h'.\n"},
  };
  Sandbox box;
  writeFile(box.at("a"), someBytes(300));
  // The stored name "b" differs from the archive's name on purpose: -d names its output after the
  // archive, so the message speaks of "broken".
  writeFile(box.at("broken.vesk"), clitest::makeArchive({{{"b", "", "0123456789"}}}));
  ASSERT_EQ(clitest::run(box.work(), {"-k", "a"}).status, 0);
  // Damage the stored checksum: the data decodes, the check fails.
  std::string broken = readFile(box.at("broken.vesk"));
  // XOR with 1 flips the lowest bit, so the byte changes whatever its value was; the archive keeps
  // its length and its last byte.
  broken[broken.size() - 2] = char(broken[broken.size() - 2] ^ 1);
  writeFile(box.at("broken.vesk"), broken);
  for (const Case& c : cases) {
    Result r = clitest::run(box.work(), c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.back() << "\n" << r.err;
    // An empty message is found at position 0 of any text, so the rows that expect none pass here
    // without a special case.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// Every archive holds a harmless file and one with the name under test. The listings of the root
// and of the work directory are then compared whole, so a stray file in either fails the test,
// whatever it is called.
TEST(StoredNames, NothingIsWrittenOutsideTheCurrentDirectory) {
  struct Case {
    const char* command;
    std::string stored;  // "ROOT" stands for the sandbox root's absolute path
    int status;
    std::string written;  // path below the work directory that gets the data, or ""
    std::string message;
  };
  // The rows show two treatments of a stored path. -x keeps its directories but drops a leading
  // slash, so "/evil.txt" becomes "evil.txt". -e keeps just the part after the last slash, so
  // "../evil.txt" is harmless there, while "dir/" leaves an empty name and is refused.
  const std::vector<Case> cases = {
      {"-x", "../evil.txt", 1, "", "../evil.txt: refusing unsafe stored name\n"},
      {"-x", "sub/../../evil.txt", 1, "", "refusing unsafe stored name"},
      {"-x", "..", 1, "", "refusing unsafe stored name"},
      {"-x", ".", 1, "", "refusing unsafe stored name"},
      {"-e", "dir/", 1, "", "refusing unsafe stored name"},
      {"-x", "/evil.txt", 0, "evil.txt", ""},
      // Its directories are not there.
      {"-x", "ROOT/evil.txt", 1, "", "/evil.txt: No such file or directory\n"},
      {"-e", "ROOT/evil.txt", 0, "evil.txt", ""},
      {"-e", "../evil.txt", 0, "evil.txt", ""},
  };
  for (const Case& c : cases) {
    Sandbox box;
    std::string stored = c.stored;
    // The sandbox's path is known only at run time. With a root of /tmp/s, "ROOT/evil.txt" becomes
    // "/tmp/s/evil.txt". Names shorter than four characters, such as "..", simply compare unequal.
    if (stored.compare(0, 4, "ROOT") == 0) stored = box.root.path + stored.substr(4);
    // A harmless file first, so the refusal is seen to fail only its own job.
    writeFile(box.root / "in.vesk",
              clitest::makeArchive({{{"ok.txt", "2", "ok"}}, {{stored, "4", "evil"}}}));
    // One thread runs the jobs in list order, so ok.txt is dealt with before the name under test.
    // The archive lies above the work directory, which therefore holds nothing but what the run
    // wrote.
    Result r = clitest::run(box.work(), {c.command, "-t1", box.root / "in.vesk"});
    EXPECT_EQ(r.status, c.status) << c.command << " " << c.stored << "\n" << r.err;
    EXPECT_EQ(readFile(box.at("ok.txt")), "ok") << c.stored;
    if (!c.message.empty()) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // A name that climbed one level, such as "../evil.txt", would show up here as a third entry.
    std::vector<std::string> expected = {"in.vesk", "work"};
    EXPECT_EQ(clitest::listDir(box.root.path), expected) << c.command << " " << c.stored;
    std::vector<std::string> inWork = {"ok.txt"};
    if (!c.written.empty()) {
      EXPECT_EQ(readFile(box.at(c.written)), "evil") << c.stored;
      inWork.push_back(c.written);
      // The listing is compared in sorted order, and "evil.txt" comes before "ok.txt" although it
      // was added after it.
      std::sort(inWork.begin(), inWork.end());
    }
    EXPECT_EQ(clitest::listDir(box.work()), inWork) << c.command << " " << c.stored;
  }
}

// In each case a link stands at the output's name, or at a directory on the way to it, and points
// out of the work directory. The run must fail and leave the link, what it points to and the input
// as they were.
TEST(Links, AreNeverFollowedWhereAnOutputIsWritten) {
  struct Case {
    const char* what;
    std::string link, to;  // a link in the work directory, to a path in the root
    std::vector<std::string> args;
    std::string kept;  // the input that must stay
  };
  const std::vector<Case> cases = {
      {"-e onto a link", "victim.txt", "target", {"-e", "in.vesk"}, "in.vesk"},
      {"-x through a linked directory", "dir", "outside", {"-x", "in.vesk"}, "in.vesk"},
      {"-d onto a link", "a", "target", {"-d", "a.vesk"}, "a.vesk"},
      {"compression onto a link", "a.vesk", "target", {"a"}, "a"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    writeFile(box.root / "target", "precious");
    fs::create_directory(box.root / "outside");
    // The two entries serve different cases. Under -x the first is an ordinary file and the second
    // has to pass through the linked "dir"; under -e both lose their directories and aim at the
    // link victim.txt.
    writeFile(box.at("in.vesk"), clitest::makeArchive({{{"victim.txt", "", "evil"}},
                                                       {{"dir/victim.txt", "", "evil"}}}));
    writeFile(box.at("a"), "plain data");
    writeFile(box.at("a.vesk"), clitest::makeArchive({{{"", "", "evil"}}}));
    if (c.args[0] != "-d" && c.args[0] != "-e" && c.args[0] != "-x")
      std::remove(box.at("a.vesk").c_str());
    // A symlink cannot be created over an existing file, so a regular file set up under that name
    // goes first. Where there is none, the failed removal does not matter.
    std::remove(box.at(c.link).c_str());
    fs::create_symlink(box.root / c.to, box.at(c.link));
    Result r = clitest::run(box.work(), c.args);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    EXPECT_EQ(readFile(box.root / "target"), "precious") << c.what;
    EXPECT_EQ(clitest::listDir(box.root / "outside"), std::vector<std::string>{}) << c.what;
    // The link itself is examined, not its target: replacing it with a regular file would leave
    // "precious" intact and still be wrong.
    EXPECT_TRUE(fs::is_symlink(box.at(c.link))) << c.what;
    EXPECT_TRUE(exists(box.at(c.kept))) << c.what;
  }
}

TEST(TemporaryFiles, LiveInAPrivateDirectoryThatIsRemovedAfterTheRun) {
  struct Case {
    const char* what;
    const char* tmpdir;  // "GOOD" is an existing directory, "BAD" a missing one
    const char* temp;
    size_t size;  // of the input compressed with -b1000
    int status;
  };
  // A missing directory shows which variable was used. "BAD" before "GOOD" must fail, which proves
  // both that TMPDIR wins and that there is no falling back to TEMP. The 900-byte input fits in
  // one block, so even two missing directories do no harm.
  const std::vector<Case> cases = {
      {"under TMPDIR", "GOOD", "BAD", 2500, 0},
      {"TMPDIR comes before TEMP", "BAD", "GOOD", 2500, 1},
      {"TEMP when TMPDIR is unset", nullptr, "GOOD", 2500, 0},
      {"TEMP is really used", nullptr, "BAD", 2500, 1},
      {"an empty TMPDIR counts as unset", "", "GOOD", 2500, 0},
      {"no directory is made for a single block", "BAD", "BAD", 900, 0},
  };
  for (const Case& c : cases) {
    Sandbox box;
    const std::string good = box.root / "tmp", bad = box.root / "missing";
    fs::create_directory(good);
    auto value = [&](const char* v) -> std::string {
      return !v ? "" : std::string(v) == "GOOD" ? good : std::string(v) == "BAD" ? bad : v;
    };
    const std::string tmpdir = value(c.tmpdir), temp = value(c.temp);
    // Null must stay null here, since an unset TMPDIR and an empty one are separate cases; value()
    // turns both into "".
    clitest::ScopedEnv env1("TMPDIR", c.tmpdir ? tmpdir.c_str() : nullptr);
    clitest::ScopedEnv env2("TEMP", temp.c_str());
    const std::string data = someBytes(c.size);
    writeFile(box.at("a"), data);
    Result r = clitest::run(box.work(), {"-1", "-b1000", "-t3", "a"});
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    // Checked after failed runs as well as good ones: nothing may be left behind in either.
    EXPECT_EQ(clitest::listDir(good), std::vector<std::string>{}) << c.what;
    // There is no -k, so the input's absence marks success and its presence a failure.
    EXPECT_EQ(exists(box.at("a")), c.status != 0) << c.what;
  }
}

TEST(Platform, PrivateFilesAndLinkSafeOpening) {
  Sandbox box;
  // The mask drops the file type and keeps the permission, set-id and sticky bits. A path that
  // cannot be examined gives -1, which equals no expected mode.
  auto mode = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  };
  const std::string dir = makePrivateDir(box.root.path, "p");
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(mode(dir), 0700);
  // The 2 counts the "/" and the "p": the directory must lie directly in the root, with a name
  // that starts with the given prefix.
  EXPECT_EQ(dir.compare(0, box.root.path.size() + 2, box.root.path + "/p"), 0) << dir;
  FILE* f = createExclusive(dir + "/t");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(mode(dir + "/t"), 0600);
  EXPECT_EQ(createExclusive(dir + "/t"), nullptr) << "an existing file is never reused";
  // The link dangles, so following it would create "target"; its absence is checked below.
  fs::create_symlink(box.root / "target", dir + "/l");
  EXPECT_EQ(createExclusive(dir + "/l"), nullptr) << "nor is a link";
  EXPECT_FALSE(exists(box.root / "target"));
  // Both entries are deleted so that removeDir is given an empty directory.
  std::remove((dir + "/t").c_str());
  std::remove((dir + "/l").c_str());
  EXPECT_TRUE(removeDir(dir));

  // Opening for writing: a link at the name is refused; untrusted relative
  // paths may not climb, start at the root or pass through a link.
  fs::create_directory(box.at("d"));
  fs::create_symlink(box.root / "target", box.at("link"));
  fs::create_directory_symlink(box.root.path, box.at("up"));
  EXPECT_EQ(openForWriting(box.at("link"), false), nullptr);
  EXPECT_EQ(openForWriting(box.at("link"), true), nullptr);
  // Paths for openBelowCurrentDir are relative to the process's own directory, so the test moves
  // into the sandbox, and back out to "/" at the end before the sandbox goes.
  ASSERT_EQ(chdir(box.work().c_str()), 0);
  for (const char* bad : {"link", "up/x", "../x", "d/../../x", "/tmp/x", "d/", ""})
    EXPECT_EQ(openBelowCurrentDir(bad, false), nullptr) << bad;
  for (const char* good : {"d/ok", "./d//ok2", "ok3"}) {
    FILE* g = openBelowCurrentDir(good, true);
    EXPECT_NE(g, nullptr) << good;
    if (g) std::fclose(g);
  }
  EXPECT_TRUE(exists(box.at("d/ok")) && exists(box.at("d/ok2")) && exists(box.at("ok3")));
  // "up/x", "../x" and "d/../../x" would all have ended at x in the root, so one check covers the
  // three.
  EXPECT_FALSE(exists(box.root / "target") || exists(box.root / "x"));
  EXPECT_EQ(chdir("/"), 0);
}

TEST(Platform, OutputsAreWrittenBesideTheirNameAndPutInPlaceWhole) {
  Sandbox box;
  ASSERT_EQ(chdir(box.work().c_str()), 0);
  // An ASSERT in a lambda leaves just the lambda, so a null file is reported and skipped while the
  // test goes on.
  auto write = [](FILE* f, const std::string& bytes) {
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  };
  // A new file beside the name, private, in the same directory.
  fs::create_directory(box.at("d"));
  std::string temp;
  write(createBeside("d/out", false, &temp), "new");
  // "d/.out.mvesk-" is 13 characters long; what follows it is left open.
  EXPECT_EQ(temp.compare(0, 13, "d/.out.mvesk-"), 0) << temp;
  struct stat st;
  ASSERT_EQ(stat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(exists(box.at("d/out")));
  // Put in place where nothing stands; then again over it, a hard link to
  // the old file keeping the old bytes.
  EXPECT_TRUE(putInPlace(temp, "d/out", false, false, true, false));
  EXPECT_EQ(readFile(box.at("d/out")), "new");
  // The second name shares the file's data. Had the old file been rewritten in place, "linked"
  // would show the new bytes too; it keeps "new" because a different file takes over the name.
  ASSERT_EQ(link(box.at("d/out").c_str(), box.at("linked").c_str()), 0);
  write(createBeside("d/out", true, &temp), "newer");
  // The fourth argument says whether an existing file may be replaced. After the refusal the
  // temporary file is still there, and the next call puts that same file in place.
  EXPECT_FALSE(putInPlace(temp, "d/out", true, false, false, false)) << "it may not replace";
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(putInPlace(temp, "d/out", true, true, false, false));
  EXPECT_EQ(readFile(box.at("d/out")), "newer");
  EXPECT_EQ(readFile(box.at("linked")), "new");
  EXPECT_EQ(clitest::listDir(box.at("d")), std::vector<std::string>{"out"});
  // What appears at the name meanwhile and is no regular file stays; the
  // file beside it can be removed.
  write(createBeside("d/fifo", false, &temp), "data");
  ASSERT_EQ(mkfifo(box.at("d/fifo").c_str(), 0600), 0);
  EXPECT_FALSE(putInPlace(temp, "d/fifo", false, true, false, false));
  EXPECT_EQ(errno, EEXIST);
  fs::create_symlink(box.root / "target", box.at("d/link"));
  EXPECT_FALSE(putInPlace(temp, "d/link", false, true, false, false));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_TRUE(removeBeside(temp, false));
  EXPECT_TRUE(fs::is_fifo(box.at("d/fifo")) && fs::is_symlink(box.at("d/link")));
  EXPECT_FALSE(exists(box.root / "target"));
  // Nothing is created beside a link or what is no regular file, nor below a
  // linked directory for a stored name.
  EXPECT_EQ(createBeside("d/link", false, &temp), nullptr);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(createBeside("d/fifo", false, &temp), nullptr);
  EXPECT_EQ(errno, EEXIST);
  fs::create_directory_symlink(box.root.path, box.at("up"));
  EXPECT_EQ(createBeside("up/x", true, &temp), nullptr);
  EXPECT_EQ(clitest::listDir(box.at("d")), (std::vector<std::string>{"fifo", "link", "out"}));
  // Shows that "up/x" was not created, nor a temporary file beside it, since "up" leads to the
  // root.
  EXPECT_EQ(clitest::listDir(box.root.path), (std::vector<std::string>{"work"}));
  EXPECT_EQ(chdir("/"), 0);
}

TEST(Append, JoinsAndDeletesOrLeavesTheOutputAsItWas) {
  Sandbox box;
  ::Run run;  // "::": testing::Test has a Run() of its own
  writeFile(box.at("out"), "head:");
  writeFile(box.at("part"), "tail");
  EXPECT_TRUE(append(run, box.at("out"), box.at("part")));
  EXPECT_EQ(readFile(box.at("out")), "head:tail");
  EXPECT_FALSE(exists(box.at("part")));

  struct Case {
    const char* what;
    std::string to;
  };
  fs::create_symlink(box.root / "target", box.at("link"));
  // The first two fail because the output cannot be opened as asked; /dev/full opens normally and
  // fails when data are written, so both kinds of error must keep the part.
  for (const Case& c :
       {Case{"a missing directory", box.at("gone/out")},
        Case{"a link at the output", box.at("link")}, Case{"a full device", "/dev/full"}}) {
    if (c.to == "/dev/full" && !exists("/dev/full")) continue;
    writeFile(box.at("part"), someBytes(10000));
    EXPECT_FALSE(append(run, c.to, box.at("part"))) << c.what;
    EXPECT_TRUE(exists(box.at("part"))) << c.what << ": the part is kept for the caller";
  }
  EXPECT_FALSE(exists(box.root / "target"));
}

TEST(Writes, ThatFailFailTheRun) {
  if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Sandbox box;
  const std::string data = someBytes(2500);
  writeFile(box.at("a"), data);
  ASSERT_EQ(clitest::run(box.work(), {"-1", "-k", "-b1000", "a"}).status, 0);
  const std::string archive = readFile(box.at("a.vesk"));
  struct Case {
    std::vector<std::string> args;
    std::string input;
  };
  const std::vector<Case> cases = {
      {{"-c", "a"}, ""},
      {{"-c", "-1", "-b1000", "-t3", "a"}, ""},  // the part-0 job writing directly fails
      {{}, data},                                // standard input to standard output
      {{"-d"}, archive},
      {{"-c", "-d", "-t3", "a.vesk"}, ""},
  };
  for (const Case& c : cases) {
    // Standard output is the full device in each case, whether the run compresses or decompresses,
    // with one thread or several, from a file or from standard input.
    Result r = clitest::runPiped(box.work(), c.args, c.input, "/dev/full");
    EXPECT_EQ(r.status, 1) << (c.args.empty() ? "" : c.args[0]) << "\n" << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  }
  // Compared inside EXPECT_TRUE so that a failure does not print thousands of raw bytes.
  EXPECT_TRUE(readFile(box.at("a")) == data);
  EXPECT_TRUE(readFile(box.at("a.vesk")) == archive);
}

TEST(Writes, ToAPipeNobodyReadsFailTheRunAndLeaveNoTemporaryFiles) {
  Sandbox box;
  const std::string tmp = box.root / "tmp";
  fs::create_directory(tmp);
  // A directory of the test's own, so that anything left in it came from these runs.
  clitest::ScopedEnv env("TMPDIR", tmp.c_str());
  writeFile(box.at("a"), someBytes(2500));
  ASSERT_EQ(clitest::run(box.work(), {"-1", "-k", "-b1000", "a"}).status, 0);
  // A segment larger than what a decompression holds in memory for standard
  // output until it is checked: it waits in a temporary file.
  writeFile(box.at("big"), someBytes(400000));
  ASSERT_EQ(clitest::run(box.work(), {"-1", "-k", "big"}).status, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-c", "-1", "-b1000", "-t3", "a"},
        std::vector<std::string>{"-c", "-d", "-t3", "a.vesk"},
        std::vector<std::string>{"-c", "-d", "big.vesk"}}) {
    Result r = clitest::runPiped(box.work(), args, "", clitest::BROKEN_PIPE);
    EXPECT_EQ(r.status, 1) << args[1] << "\n" << r.err;
    // The message and the exit status together show that the run handled the write error itself; a
    // process killed by SIGPIPE would give neither, nor clean up its temporary files.
    EXPECT_NE(r.err.find("standard output: Broken pipe\n"), std::string::npos) << r.err;
    EXPECT_EQ(clitest::listDir(tmp), std::vector<std::string>{}) << args[1];
  }
}

}  // namespace
