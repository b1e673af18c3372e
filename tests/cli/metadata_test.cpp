// File metadata: a complete output takes over its input's permission bits and
// access and modification times (decompression and extraction: the archive's),
// never giving anyone access the input did not; an incomplete one does not
// pretend to be the real thing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/archives.h"
#include "cli/runner.h"

namespace {

namespace fs = std::filesystem;
using clitest::readFile;
using clitest::Result;
using clitest::someBytes;
using clitest::TempDir;
using clitest::writeFile;

struct Meta {
  unsigned mode;
  timespec atime, mtime;
};

Meta metaOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {unsigned(st.st_mode & 07777), st.st_atim, st.st_mtim};
}

bool operator==(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Sets path's mode and times (nanoseconds included, so that a copy made at
// whole seconds shows).
const long ATIME_NANOS = 123456789, MTIME_NANOS = 987654321;
void setMeta(const std::string& path, unsigned mode, time_t atime, time_t mtime) {
  ASSERT_EQ(chmod(path.c_str(), mode_t(mode)), 0);
  timespec times[2] = {{atime, ATIME_NANOS}, {mtime, MTIME_NANOS}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// path has the mode and the times that setMeta gave its input. (The input's
// own access time changes once it is read; the output has the one from
// before.)
void expectMeta(const std::string& path, unsigned mode, time_t atime, time_t mtime,
                const std::string& what) {
  Meta m = metaOf(path);
  EXPECT_EQ(m.mode, mode) << what << std::oct << " " << mode;
  EXPECT_TRUE(m.atime == (timespec{atime, ATIME_NANOS})) << what << ": access time";
  EXPECT_TRUE(m.mtime == (timespec{mtime, MTIME_NANOS})) << what << ": modification time";
}

TEST(Metadata, OutputsTakeOverModeAndTimesInBothDirections) {
  struct Case {
    unsigned mode, expected;  // the input's, the output's
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {0600, 0600, {"-1"}},
      {0640, 0640, {"-1", "-b1000", "-t3"}},  // parts appended after
                                              // the first
      {0644, 0644, {"-1", "-k"}},
      {0751, 0751, {"-1", "-b1000", "-t1"}},
      {0400, 0400, {"-1"}},
      {04755, 0755, {"-1"}},  // set-id and sticky bits are never copied
      {03777, 0777, {"-1"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string a = dir / "a", archive = dir / "a.vesk";
    const std::string data = someBytes(2500);
    writeFile(a, data);
    setMeta(a, c.mode, 1100000000, 1000000000);
    std::vector<std::string> args = c.options;
    args.push_back("a");
    Result r = clitest::run(dir.path, args);
    ASSERT_EQ(r.status, 0) << r.err;
    expectMeta(archive, c.expected, 1100000000, 1000000000, "compression");
    std::remove(a.c_str());

    // Decompression takes the archive's own mode and times; so does
    // extraction.
    fs::copy_file(archive, dir / "copy.vesk");
    setMeta(archive, 0640, 1200000000, 1300000000);
    setMeta(dir / "copy.vesk", 0604, 1400000000, 1500000000);
    r = clitest::run(dir.path, {"-d", "-t3", "a.vesk"});
    ASSERT_EQ(r.status, 0) << r.err;
    expectMeta(a, 0640, 1200000000, 1300000000, "-d");
    EXPECT_EQ(readFile(a), data);  // after the check: reading sets the access time
    std::remove(a.c_str());
    r = clitest::run(dir.path, {"-e", "copy.vesk"});
    ASSERT_EQ(r.status, 0) << r.err;
    expectMeta(a, 0604, 1400000000, 1500000000, "-e");
  }
}

TEST(Metadata, EveryFileExtractedFromAnArchiveTakesOverItsMetadata) {
  TempDir dir;
  // Two files in the first block (the first is closed when the second
  // starts), the second continued by a later block.
  writeFile(dir / "x.vesk",
            clitest::makeArchive(
                {{{"one", "", "1"}, {"two", "", "2"}}, {{"", "", "22"}}, {{"three", "", "3"}}}));
  setMeta(dir / "x.vesk", 0604, 1200000000, 1300000000);
  Result r = clitest::run(dir.path, {"-x", "-t3", "x.vesk"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"one", "two", "three"})
    expectMeta(dir / name, 0604, 1200000000, 1300000000, name);
  EXPECT_EQ(readFile(dir / "two"), "222");
}

TEST(Metadata, FromStandardInputOutputsGetTheModeOfAnyNewFile) {
  TempDir dir;
  const mode_t mask = umask(027);  // inherited by the program
  Result r = clitest::run(dir.path, {"-x"}, clitest::makeArchive({{{"f", "", "data"}}}));
  umask(mask);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(metaOf(dir / "f").mode, 0640u);
}

TEST(Metadata, AnIncompleteOutputKeepsItsPrivateModeAndTheTimeItWasWritten) {
  TempDir dir;
  writeFile(dir / "a", someBytes(2500));
  ASSERT_EQ(clitest::run(dir.path, {"-1", "-b1000", "a"}).status, 0);
  std::string archive = readFile(dir / "a.vesk");
  archive[clitest::blockStarts(archive)[2] + 200] ^= 0x55;  // damage the last block
  writeFile(dir / "a.vesk", archive);
  setMeta(dir / "a.vesk", 0644, 1000000000, 1000000000);
  Result r = clitest::run(dir.path, {"-d", "a.vesk"});
  EXPECT_EQ(r.status, 1) << r.err;
  ASSERT_TRUE(clitest::exists(dir / "a"));
  EXPECT_EQ(metaOf(dir / "a").mode, 0600u);
  EXPECT_GT(metaOf(dir / "a").mtime.tv_sec, 1000000000);
}

// Runs the program at binary in dir as the given user and group; its exit
// status.
int runAs(const std::string& binary, uid_t uid, gid_t gid, const std::string& dir,
          const std::vector<std::string>& args) {
  return clitest::await(clitest::spawn(dir, args, "", {binary, int(uid), int(gid)})).status;
}

TEST(Metadata, GroupBitsNeverReachAGroupTheInputDidNotGrant) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  // A user who may not give its file the input's group: the output stays in
  // the user's own group, whose members get only what everybody else had.
  const uid_t user = 65534;
  const gid_t ownGroup = 65534, otherGroup = 54321;
  // The build tree may lie where that user cannot go (a clone in a private
  // directory), so the user runs a copy of the program.
  TempDir programDir;
  ASSERT_EQ(chmod(programDir.path.c_str(), 0755), 0);
  const std::string program = programDir / "mvesk";
  fs::copy_file(MVESK_BIN, program);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  {
    TempDir probe;
    ASSERT_EQ(chown(probe.path.c_str(), user, ownGroup), 0);
    if (runAs(program, user, ownGroup, probe.path, {"-h"}) != 1)
      GTEST_SKIP() << "the temporary directory, or a library the program needs, is out of that "
                      "user's reach";
  }
  struct Case {
    unsigned mode, expected;
  };
  for (const Case& c : {Case{0640, 0600}, Case{0664, 0644}, Case{0670, 0600}, Case{0755, 0755}}) {
    TempDir dir;
    ASSERT_EQ(chown(dir.path.c_str(), user, ownGroup), 0);
    writeFile(dir / "a", "private data");
    ASSERT_EQ(chown((dir / "a").c_str(), user, otherGroup), 0);
    ASSERT_EQ(chmod((dir / "a").c_str(), mode_t(c.mode)), 0);
    ASSERT_EQ(runAs(program, user, ownGroup, dir.path, {"-1", "-k", "a"}), 0) << c.mode;
    struct stat st;
    ASSERT_EQ(stat((dir / "a.vesk").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, ownGroup);
    EXPECT_EQ(unsigned(st.st_mode & 0777), c.expected) << std::oct << c.mode;
  }
  // Root gives the output the input's owner and group, so the bits stay.
  TempDir dir;
  writeFile(dir / "a", "private data");
  ASSERT_EQ(chown((dir / "a").c_str(), user, otherGroup), 0);
  ASSERT_EQ(chmod((dir / "a").c_str(), 0640), 0);
  ASSERT_EQ(clitest::run(dir.path, {"-1", "-k", "a"}).status, 0);
  struct stat st;
  ASSERT_EQ(stat((dir / "a.vesk").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user);
  EXPECT_EQ(st.st_gid, otherGroup);
  EXPECT_EQ(unsigned(st.st_mode & 0777), 0640u);
}

}  // namespace
