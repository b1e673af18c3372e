// What the program reads and writes is what it planned: an input replaced by
// another file while the run goes on is not read, closed standard descriptors
// neither hang a run nor swallow its data, a file-size limit is a failed
// write like a full disk, standard output that is an input is refused, and a
// failure is told in one line that names the user's file and block.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/archives.h"
#include "cli/runner.h"

namespace {

namespace fs = std::filesystem;
using clitest::count;
using clitest::exists;
using clitest::listDir;
using clitest::readFile;
using clitest::Result;
using clitest::Sandbox;
using clitest::someBytes;
using clitest::TempDir;
using clitest::writeFile;

// Runs mvesk in dir like clitest::run (standard input empty, output and error
// collected), after prepare() has arranged the child's descriptors or limits
// in the child itself, just before the program starts. A run that takes
// longer than a minute is killed and reported.
Result runWith(const std::string& dir, const std::vector<std::string>& args,
               const std::function<void()>& prepare) {
  clitest::Running r;
  r.dir = dir;
  writeFile(dir + "/.stdin", "");
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int fi = open(".stdin", O_RDONLY);
    int fo = open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fe = open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fi < 0 || fo < 0 || fe < 0) _exit(126);
    dup2(fi, 0);
    dup2(fo, 1);
    dup2(fe, 2);
    close(fi);
    close(fo);
    close(fe);
    prepare();
    clitest::execMvesk(args);
  }
  r.pid = pid;
  return clitest::await(r, 60);
}

// The files in dir that hold an output's bytes until it is complete.
std::vector<std::string> besideFiles(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& name : listDir(dir))
    if (name[0] == '.' && name.find(".mvesk-") != std::string::npos) found.push_back(name);
  return found;
}

// Opens the FIFO at path for writing once a reader has opened it, for at most
// a minute (a run that failed before would never open it); -1 if none did.
int openWhenRead(const std::string& path) {
  for (int i = 0; i < 60000; ++i) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO) return -1;  // ENXIO: no reader yet
    usleep(1000);
  }
  return -1;
}

TEST(Inputs, ReplacedWhileTheRunGoesOnAreNotRead) {
  // Another user who may rename in the directory replaces f by a link to a
  // file only the running user can read. The run must not put that file's
  // bytes into an output. The replacement is made while the first job waits
  // on a FIFO, so that it falls between planning and f's job (-t1 runs the
  // jobs in list order).
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string gateData;  // what the FIFO's job reads
    std::string target;    // the input that is replaced
    std::string output;    // what it would have become
  };
  const std::string secret = "SECRET " + someBytes(500, 3);
  const std::string gateArchive = clitest::makeArchive({{{"", "", "gate data"}}});
  const std::vector<Case> cases = {
      {"compression", {"-1", "-t1", "gate", "f"}, "gate data", "f", "f.vesk"},
      {"decompression", {"-d", "-t1", "gate", "f.vesk"}, gateArchive, "f.vesk", "f"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    writeFile(box.at("f"), "the user's own file");
    writeFile(box.at("f.vesk"), clitest::makeArchive({{{"", "", "the user's own file"}}}));
    writeFile(box.root / "secret", secret);
    writeFile(box.root / "secret.vesk", clitest::makeArchive({{{"", "", secret}}}));
    std::remove(box.at(c.output).c_str());
    ASSERT_EQ(mkfifo(box.at("gate").c_str(), 0600), 0);
    clitest::Running running = clitest::spawn(box.work(), c.args);
    // Once the FIFO's job has opened its end.
    const int gate = openWhenRead(box.at("gate"));
    ASSERT_GE(gate, 0);
    const std::string link = box.at("link");
    fs::create_symlink(box.root / (c.target == "f" ? "secret" : "secret.vesk"), link);
    ASSERT_EQ(rename(link.c_str(), box.at(c.target).c_str()), 0);
    ASSERT_EQ(write(gate, c.gateData.data(), c.gateData.size()), ssize_t(c.gateData.size()));
    close(gate);
    Result r = clitest::await(running, 60);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.target + ": replaced by another file while the run went on; not read\n"),
              std::string::npos)
        << c.what << "\n"
        << r.err;
    EXPECT_FALSE(exists(box.at(c.output))) << c.what;
    EXPECT_EQ(besideFiles(box.work()), std::vector<std::string>{}) << c.what;
    EXPECT_TRUE(fs::is_symlink(box.at(c.target))) << c.what << ": the input is kept";
    EXPECT_EQ(r.out.find("SECRET"), std::string::npos) << c.what;
    EXPECT_EQ(readFile(box.root / "secret"), secret);
  }
}

TEST(Inputs, AFifoReplacedByAFileUnderItsInodeNumberIsNotRead) {
  // A file system hands a freed inode number out again: the FIFO p, removed
  // while the run waits on the FIFO gate, and a file made under its name get
  // the same device and inode. The file is not the input measured.
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "gate").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dir / "p").c_str(), 0600), 0);
  struct stat before;
  ASSERT_EQ(stat((dir / "p").c_str(), &before), 0);
  clitest::Running running = clitest::spawn(dir.path, {"-1", "-t1", "gate", "p"});
  const int gate = openWhenRead(dir / "gate");
  ASSERT_GE(gate, 0);
  ASSERT_EQ(std::remove((dir / "p").c_str()), 0);
  writeFile(dir / "p", "SECRET not the input");
  struct stat after;
  ASSERT_EQ(stat((dir / "p").c_str(), &after), 0);
  ASSERT_EQ(write(gate, "gate data", 9), 9);
  close(gate);
  Result r = clitest::await(running, 60);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("p: replaced by another file while the run went on; not read\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(exists(dir / "p.vesk"));
  EXPECT_TRUE(exists(dir / "gate.vesk"));
  // Whether the number came back is the file system's choice; the case is
  // the one above only when it did.
  if (after.st_ino != before.st_ino) std::printf("(the inode number was not reused)\n");
}

TEST(StandardDescriptors, ThatAreClosedNeitherHangARunNorSwallowItsData) {
  // Each descriptor is closed in its turn; whatever the program opens must
  // not land there, and a use of it fails as on a closed descriptor.
  struct Case {
    const char* what;
    int closed;
    std::vector<std::string> args;
    int status;
    std::string message;  // a line on standard error ("" when none is expected)
  };
  const std::vector<Case> cases = {
      {"compression of closed standard input", 0, {"-1"}, 1, "standard input: read error\n"},
      {"decompression of closed standard input",
       0,
       {"-d"},
       1,
       "standard input: no archive found\n"},
      {"compression of a file without standard input",
       0,
       {"-1", "-f", "-k", "-b1000", "-t3", "a"},
       0,
       ""},
      {"closed standard output",
       1,
       {"-1", "-c", "-b1000", "-t3", "a"},
       1,
       "standard output: Bad file descriptor\n"},
      {"decompression to closed standard output",
       1,
       {"-d", "-c", "-t3", "a.vesk"},
       1,
       "standard output: Bad file descriptor\n"},
      {"closed standard error", 2, {"-1", "-f", "-k", "-b1000", "-t3", "a"}, 0, ""},
  };
  const std::string data = someBytes(2500, 4);
  for (const Case& c : cases) {
    Sandbox box;
    writeFile(box.at("a"), data);
    ASSERT_EQ(clitest::run(box.work(), {"-1", "-k", "-b1000", "a"}).status, 0);
    const std::string archive = readFile(box.at("a.vesk"));
    const int fd = c.closed;
    Result r = runWith(box.work(), c.args, [fd] { close(fd); });
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    if (!c.message.empty()) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
    }
    EXPECT_EQ(readFile(box.at("a")), data) << c.what;
    if (c.status == 0) {
      Result back = clitest::run(box.work(), {"-c", "-d", "a.vesk"});
      EXPECT_TRUE(back.out == data) << c.what << "\n" << back.err;
    } else {
      EXPECT_TRUE(readFile(box.at("a.vesk")) == archive) << c.what;
    }
  }
}

TEST(Writes, BeyondTheFileSizeLimitFailTheRunLikeAFullDisk) {
  // The limit applies to every file the program writes (outputs, the files
  // beside them, temporary files, standard output on a file); nothing may
  // end the process or leave anything behind.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string message;
    std::string kept;  // a file at the output's name, which stays as it was
  };
  const std::vector<Case> cases = {
      {"compression in one job",
       {"-1", "-f", "-t1", "big"},
       "big.vesk: File too large\n",
       "big.vesk"},
      {"compression in parts",
       {"-1", "-f", "-b40000", "-t4", "big"},
       "big.vesk: File too large\n",
       "big.vesk"},
      {"compression to standard output",
       {"-1", "-c", "-b40000", "-t4", "big"},
       "standard output: File too large\n",
       ""},
      {"decompression in parts",
       {"-d", "-f", "-t4", "small.vesk"},
       "small: File too large\n",
       "small"},
  };
  const std::string big = someBytes(200000, 6);
  for (const Case& c : cases) {
    Sandbox box;
    const std::string tmp = box.root / "tmp";
    fs::create_directory(tmp);
    clitest::ScopedEnv env("TMPDIR", tmp.c_str());
    writeFile(box.at("big"), big);
    writeFile(box.at("small"), big);
    ASSERT_EQ(clitest::run(box.work(), {"-1", "-b40000", "small"}).status, 0);
    if (!c.kept.empty()) writeFile(box.at(c.kept), "the old file");
    Result r = runWith(box.work(), c.args, [] {
      signal(SIGXFSZ, SIG_DFL);
      struct rlimit limit = {20000, 20000};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
    });
    EXPECT_EQ(r.signal, 0) << c.what;
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    EXPECT_EQ(count(r.err, c.message), 1u) << c.what << "\n" << r.err;
    EXPECT_EQ(listDir(tmp), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(besideFiles(box.work()), std::vector<std::string>{}) << c.what;
    if (!c.kept.empty()) {
      EXPECT_EQ(readFile(box.at(c.kept)), "the old file") << c.what;
    }
    EXPECT_TRUE(readFile(box.at("big")) == big) << c.what;
    EXPECT_TRUE(exists(box.at("small.vesk"))) << c.what;
  }
}

TEST(Collisions, StandardOutputThatIsAnInputIsRefused) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string file;  // standard output is this file, opened for reading and writing
    bool fromFile;     // standard input reads it too
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an archive decoded onto itself",
       {"-d", "-c", "-t3", "c.vesk"},
       "c.vesk",
       false,
       "refusing standard output (from c.vesk): it is the input c.vesk\n"},
      {"a file compressed onto itself",
       {"-1", "-c", "-b1000", "-t3", "a"},
       "a",
       false,
       "refusing standard output (from a): it is the input a\n"},
      {"standard input that is standard output",
       {"-1"},
       "a",
       true,
       "refusing standard output (from standard input): it is the same file as standard input\n"},
  };
  const std::string data = someBytes(2500, 8);
  for (const Case& c : cases) {
    Sandbox box;
    writeFile(box.at("a"), data);
    ASSERT_EQ(clitest::run(box.work(), {"-1", "-k", "-b1000", "a"}).status, 0);
    ASSERT_EQ(rename(box.at("a.vesk").c_str(), box.at("c.vesk").c_str()), 0);
    const std::string before = readFile(box.at(c.file));
    const std::string file = box.at(c.file);
    const bool fromFile = c.fromFile;
    Result r = runWith(box.work(), c.args, [file, fromFile] {
      int fd = open(file.c_str(), O_RDWR);
      if (fd < 0) _exit(125);
      dup2(fd, 1);
      if (fromFile) dup2(fd, 0);
      close(fd);
    });
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err, c.message) << c.what;
    EXPECT_TRUE(readFile(box.at(c.file)) == before) << c.what;
  }
}

TEST(Messages, OneFailureGivesOneLineNamingTheUsersFileAndBlock) {
  // Never a temporary file's name, never the same line twice.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string err;  // all of standard error
  };
  const std::vector<Case> cases = {
      {"a checksum that fails in a later part",
       {"-d", "-k", "-t3", "sum.vesk"},
       "sum.vesk: block 3: checksum mismatch\nsum is incomplete\n"},
      {"a checksum that fails, without -k",
       {"-d", "-t3", "sum.vesk"},
       "sum.vesk: block 3: checksum mismatch\nkeeping sum.vesk: sum is incomplete\n"},
      {"a checksum that fails in standard input",
       {"-d", "-c", "-t3"},
       "standard input: block 3: checksum mismatch\nstandard output is incomplete\n"},
      {"an archive cut inside a block",
       {"-d", "-k", "-t3", "cut.vesk"},
       "cut.vesk: block 3: missing end of segment marker\n"},
      {"a missing input",
       {"-1", "-f", "-k", "missing", "a"},
       "missing: No such file or directory\n"},
  };
  Sandbox box;
  const std::string tmp = box.root / "tmp";
  fs::create_directory(tmp);
  clitest::ScopedEnv env("TMPDIR", tmp.c_str());
  writeFile(box.at("a"), someBytes(2500, 9));
  ASSERT_EQ(clitest::run(box.work(), {"-1", "-k", "-b1000", "a"}).status, 0);
  std::string sum = readFile(box.at("a.vesk"));
  const std::vector<size_t> starts = clitest::blockStarts(sum);
  ASSERT_EQ(starts.size(), 3u);
  writeFile(box.at("cut.vesk"), sum.substr(0, starts[2] + (sum.size() - starts[2]) / 2));
  sum[sum.size() - 2] ^= 1;
  writeFile(box.at("sum.vesk"), sum);
  for (const Case& c : cases) {
    Result r = c.args.back() == "-t3" ? clitest::runPiped(box.work(), c.args, sum)
                                      : clitest::run(box.work(), c.args);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    for (const char* name : {"sum", "cut"}) std::remove(box.at(name).c_str());
  }
  EXPECT_EQ(listDir(tmp), std::vector<std::string>{});
}

}  // namespace
