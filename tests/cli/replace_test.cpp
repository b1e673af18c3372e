// What stands at an output's name, and inputs that are no plain files: an
// existing output is refused unless -f is given, and then replaced by a new
// file (so hard links to it keep their bytes), anything that is not a regular file is refused and
// left alone, and an input is deleted only when it is a regular file that did not change while it
// was read and that the system lets the program remove.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/archives.h"
#include "cli/runner.h"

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

bool isFifo(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// The files in dir that hold an output's bytes until it is complete: a new
// file beside the output's name, hidden, named after it.
std::vector<std::string> besideFiles(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& name : clitest::listDir(dir))
    if (name[0] == '.' && name.find(".mvesk-") != std::string::npos) found.push_back(name);
  return found;
}

// The inputs every case below starts from: "a" (data), "a.vesk" (its
// archive) and "in.vesk", whose one item is stored under the name victim.txt.
struct Inputs {
  explicit Inputs(const Sandbox& box) : data(someBytes(3000, 5)) {
    writeFile(box.at("a"), data);
    Result r = clitest::run(box.work(), {"-1", "-k", "a"});
    EXPECT_EQ(r.status, 0) << r.err;
    archive = readFile(box.at("a.vesk"));
    writeFile(box.at("in.vesk"), clitest::makeArchive({{{"victim.txt", "", data}}}));
  }
  std::string data, archive;
};

struct OutputCase {
  const char* what;
  std::vector<std::string> args;
  std::string output;  // what the run writes
  std::string kept;    // the input that must stay when the output is refused
};

const std::vector<OutputCase> outputCases = {
    {"compression", {"-1", "a"}, "a.vesk", "a"},
    {"compression in parts", {"-1", "-b1000", "-t3", "a"}, "a.vesk", "a"},
    {"-d", {"-d", "a.vesk"}, "a", "a.vesk"},
    {"-e", {"-e", "in.vesk"}, "victim.txt", "in.vesk"},
    {"-x", {"-x", "in.vesk"}, "victim.txt", "in.vesk"},
};

TEST(Replacing, AnOutputIsANewFileSoItsOtherNamesKeepTheOldBytes) {
  for (const OutputCase& c : outputCases) {
    Sandbox box;
    Inputs inputs(box);
    // The old output is linked to a file outside the current directory.
    writeFile(box.root / "other", "precious");
    std::remove(box.at(c.output).c_str());
    ASSERT_EQ(link((box.root / "other").c_str(), box.at(c.output).c_str()), 0) << c.what;
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "-f");
    Result r = clitest::run(box.work(), args);
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    EXPECT_EQ(readFile(box.root / "other"), "precious") << c.what;
    EXPECT_EQ(besideFiles(box.work()), std::vector<std::string>{}) << c.what;
    const std::string written = readFile(box.at(c.output));
    if (c.output == "a.vesk")
      EXPECT_EQ(clitest::layoutOf(written).size(), c.args.size() == 2 ? 1u : 3u) << c.what;
    else
      EXPECT_EQ(written, inputs.data) << c.what;
  }
}

TEST(Replacing, AFileAtAnOutputsNameIsRefusedWithoutForce) {
  // Each mode, with one file already at the name it would write: refused in
  // one line, the old file and the input as they were; standard output is
  // never refused; with several inputs the others go on.
  for (const OutputCase& c : outputCases) {
    Sandbox box;
    Inputs inputs(box);
    writeFile(box.at(c.output), "precious");
    const std::string input = readFile(box.at(c.kept));
    Result r = clitest::run(box.work(), c.args);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, "mvesk: " + c.output + ": already exists; -f replaces it\n") << c.what;
    EXPECT_EQ(readFile(box.at(c.output)), "precious") << c.what;
    EXPECT_TRUE(readFile(box.at(c.kept)) == input) << c.what;
    EXPECT_EQ(besideFiles(box.work()), std::vector<std::string>{}) << c.what;

    std::vector<std::string> toStdout = c.args;
    toStdout.insert(toStdout.begin(), "-c");
    r = clitest::run(box.work(), toStdout);
    EXPECT_EQ(r.status, 0) << c.what << " -c\n" << r.err;
    EXPECT_FALSE(r.out.empty()) << c.what << " -c";
    EXPECT_EQ(readFile(box.at(c.output)), "precious") << c.what << " -c";
  }
  Sandbox box;
  writeFile(box.at("one"), "first file");
  writeFile(box.at("two"), "second file");
  writeFile(box.at("two.vesk"), "precious");
  Result r = clitest::run(box.work(), {"-1", "one", "two"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mvesk: two.vesk: already exists; -f replaces it\n");
  EXPECT_FALSE(exists(box.at("one")));
  EXPECT_EQ(readFile(box.at("two")), "second file");
  EXPECT_EQ(readFile(box.at("two.vesk")), "precious");
  r = clitest::run(box.work(), {"-d", "one.vesk"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(box.at("one")), "first file");
  // A name that only decoding standard input finds meets the same rule.
  const std::string archive = clitest::makeArchive({{{"one", "", "from the archive"}}});
  r = clitest::runPiped(box.work(), {"-e"}, archive);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mvesk: one: already exists; -f replaces it\n");
  EXPECT_EQ(readFile(box.at("one")), "first file");
  r = clitest::runPiped(box.work(), {"-e", "-f"}, archive);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(box.at("one")), "from the archive");
}

TEST(Replacing, AFileAtTheNameSurvivesARunThatFails) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string output;
    bool existing;       // a file stands at the output's name before the run
    bool noTemporaries;  // the temporary directory cannot be made
    std::string message;
  };
  const std::string left = " is incomplete; the file already there is left as it was\n";
  const std::vector<Case> cases = {
      {"-d, a later block damaged",
       {"-d", "-f", "-t3", "bad.vesk"},
       "bad",
       true,
       false,
       "keeping bad.vesk: bad" + left},
      {"-d, a later block damaged, nothing there",
       {"-d", "-t3", "bad.vesk"},
       "bad",
       false,
       false,
       "keeping bad.vesk: bad is incomplete\n"},
      {"-d, the first block damaged",
       {"-d", "-f", "-t3", "first.vesk"},
       "first",
       true,
       false,
       "keeping first.vesk: first" + left},
      {"-e", {"-e", "-f", "-t3", "in.vesk"}, "victim.txt", true, false, "victim.txt" + left},
      {"-e, nothing there",
       {"-e", "-t3", "in.vesk"},
       "victim.txt",
       false,
       false,
       "victim.txt is incomplete\n"},
      {"-x", {"-x", "-f", "-t1", "in.vesk"}, "victim.txt", true, false, "victim.txt" + left},
      {"compression, a later part not made",
       {"-1", "-f", "-b1000", "-t3", "a"},
       "a.vesk",
       true,
       true,
       "keeping a: a.vesk" + left},
      {"compression, a later part not made, -k",
       {"-1", "-f", "-k", "-b1000", "-t3", "a"},
       "a.vesk",
       true,
       true,
       "a.vesk" + left},
  };
  const std::string data = someBytes(3000, 7);
  for (const Case& c : cases) {
    Sandbox box;
    clitest::ScopedEnv env("TMPDIR", c.noTemporaries ? "/nonexistent/tmp" : std::getenv("TMPDIR"));
    writeFile(box.at("a"), data);
    {
      clitest::ScopedEnv tmp("TMPDIR", nullptr);
      ASSERT_EQ(clitest::run(box.work(), {"-1", "-k", "-b1000", "a"}).status, 0);
    }
    // The stored checksum of the last block is damaged in bad.vesk, the
    // first block's in first.vesk, the second block's in in.vesk (which
    // stores victim.txt in two blocks).
    std::string bad = readFile(box.at("a.vesk"));
    const std::vector<size_t> starts = clitest::blockStarts(bad);
    ASSERT_EQ(starts.size(), 3u);
    std::string first = bad;
    first[starts[1] - 2] ^= 1;
    writeFile(box.at("first.vesk"), first);
    bad[bad.size() - 2] ^= 1;
    writeFile(box.at("bad.vesk"), bad);
    std::string in = clitest::makeArchive(
        {{{"victim.txt", "", data.substr(0, 1000)}}, {{"", "", data.substr(1000)}}});
    in[in.size() - 2] ^= 1;
    writeFile(box.at("in.vesk"), in);
    if (c.output == "a.vesk") std::remove(box.at("a.vesk").c_str());
    struct stat before {};
    if (c.existing) {
      writeFile(box.at(c.output), "precious");
      ASSERT_EQ(stat(box.at(c.output).c_str(), &before), 0);
    }
    Result r = clitest::run(box.work(), c.args);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err.find(".mvesk-"), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(besideFiles(box.work()), std::vector<std::string>{}) << c.what;
    if (c.existing) {
      EXPECT_EQ(readFile(box.at(c.output)), "precious") << c.what;
      struct stat after {};
      ASSERT_EQ(stat(box.at(c.output).c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << c.what << ": the file was replaced";
    } else {
      // Where nothing stood, the checked beginning is kept under the name.
      const std::string out = readFile(box.at(c.output));
      EXPECT_EQ(out.size(), c.output == "bad" ? 2000u : 1000u) << c.what;
      EXPECT_TRUE(out == data.substr(0, out.size())) << c.what;
    }
  }
}

TEST(Replacing, WhatIsNoRegularFileIsRefusedAndLeftAsItIs) {
  for (const std::string kind : {"fifo", "directory", "device"}) {
    // A device node can be made by root only: a null device, which would
    // swallow whatever is written to it.
    if (kind == "device" && geteuid() != 0) continue;
    for (const OutputCase& c : outputCases) {
      Sandbox box;
      Inputs inputs(box);
      const std::string out = box.at(c.output);
      std::remove(out.c_str());
      int reader = -1;
      if (kind == "device") {
        ASSERT_EQ(mknod(out.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
      } else if (kind == "fifo") {
        ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
        // Held open for reading, so that an open for writing would not block
        // but write into it, where it is seen below.
        reader = open(out.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
      } else {
        fs::create_directory(out);
      }
      // An open that blocks on the FIFO would hang the run: give it a limit.
      Result r = clitest::await(clitest::spawn(box.work(), c.args), 60);
      EXPECT_EQ(r.status, 1) << kind << " " << c.what << "\n" << r.err;
      EXPECT_NE(r.err.find(c.output + ": not a regular file, left as it is\n"), std::string::npos)
          << kind << " " << c.what << "\n"
          << r.err;
      EXPECT_TRUE(exists(box.at(c.kept))) << kind << " " << c.what;
      if (reader >= 0) {
        EXPECT_TRUE(isFifo(out)) << c.what;
        char b;
        EXPECT_LE(read(reader, &b, 1), 0) << c.what << ": something was written into the FIFO";
        close(reader);
      } else if (kind == "device") {
        EXPECT_TRUE(fs::is_character_file(out)) << c.what;
      } else {
        EXPECT_TRUE(fs::is_directory(out)) << c.what;
        EXPECT_EQ(clitest::listDir(out), std::vector<std::string>{}) << c.what;
      }
    }
  }
}

TEST(Inputs, ThatAreNoRegularFilesAreNeverDeleted) {
  struct Case {
    const char* what;
    std::string target;  // where the input "in" links to; "" for none
    std::vector<std::string> args;
    bool piped;           // the input is standard input, fed with data
    std::string written;  // the file that gets the data, "" for standard output
  };
  Sandbox box;
  const std::string data = someBytes(2000, 9);
  writeFile(box.at("d"), data);
  ASSERT_EQ(clitest::run(box.work(), {"-1", "-k", "d"}).status, 0);
  const std::string archive = readFile(box.at("d.vesk"));
  writeFile(box.root / "plain", data);
  const std::vector<Case> cases = {
      {"a pipe, compressed", "/dev/stdin", {"-1", "in"}, true, "in.vesk"},
      {"a pipe, decompressed", "/dev/stdin", {"-d", "in"}, true, ""},
      {"a character device", "/dev/null", {"-1", "in"}, false, "in.vesk"},
      {"a link to a regular file", box.root / "plain", {"-1", "in"}, false, "in.vesk"},
  };
  for (const Case& c : cases) {
    if (c.target == "/dev/null" && !exists("/dev/null")) continue;
    std::remove(box.at("in").c_str());
    std::remove(box.at("in.vesk").c_str());
    fs::create_symlink(c.target, box.at("in"));
    const std::string fed = c.args[0] == "-d" ? archive : data;
    Result r =
        c.piped ? clitest::runPiped(box.work(), c.args, fed) : clitest::run(box.work(), c.args);
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find("keeping in: not a regular file\n"), std::string::npos) << c.what << "\n"
                                                                                 << r.err;
    EXPECT_TRUE(fs::is_symlink(box.at("in"))) << c.what;
    const std::string expected = c.target == "/dev/null" ? "" : data;
    if (c.written.empty()) {
      EXPECT_EQ(r.out, expected) << c.what;
    } else {
      Result back = clitest::run(box.work(), {"-c", "-d", c.written});
      EXPECT_EQ(back.out, expected) << c.what << "\n" << back.err;
    }
  }
  EXPECT_EQ(readFile(box.root / "plain"), data);
}

// Starts a process that opens the FIFO at path for writing and writes bytes
// to it; it exits 0 once all are written, and dies of SIGPIPE if the pipe is
// left without a reader meanwhile.
pid_t feedPipe(const std::string& path, const std::string& bytes) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    int fd = open(path.c_str(), O_WRONLY);
    size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) _exit(1);
      done += size_t(n);
    }
    _exit(fd >= 0 ? 0 : 1);
  }
  return pid;
}

// The writer's end: "exit 0" when it wrote everything. One that still waits
// for a reader after the run is stopped.
std::string writerEnd(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status)     ? "exit " + std::to_string(WEXITSTATUS(status))
             : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                   : "?";
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return "still waiting for a reader";
}

TEST(Inputs, ThatAreNamedPipesAreReadByTheirJobAlone) {
  // More than a pipe holds, so that any moment without a reader would kill
  // the writer.
  Sandbox box;
  const std::string data = someBytes(400000, 5);
  writeFile(box.at("d"), data);
  ASSERT_EQ(clitest::run(box.work(), {"-1", "-k", "-b100000", "d"}).status, 0);
  const std::string archive = readFile(box.at("d.vesk"));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const std::string& fed;
  };
  const std::vector<Case> cases = {
      {"compressed", {"-1", "-b100000", "p"}, data},
      {"decompressed", {"-d", "p"}, archive},
  };
  for (const Case& c : cases) {
    std::remove(box.at("p").c_str());
    std::remove(box.at("p.vesk").c_str());
    ASSERT_EQ(mkfifo(box.at("p").c_str(), 0600), 0);
    const pid_t writer = feedPipe(box.at("p"), c.fed);
    ASSERT_GT(writer, 0);
    Result r = clitest::await(clitest::spawn(box.work(), c.args), 60);
    EXPECT_EQ(writerEnd(writer), "exit 0") << c.what;
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find("keeping p: not a regular file\n"), std::string::npos) << c.what << "\n"
                                                                                << r.err;
    const std::string got =
        c.args[0] == "-d" ? r.out : clitest::run(box.work(), {"-c", "-d", "p.vesk"}).out;
    EXPECT_TRUE(got == data) << c.what << ": " << got.size() << " bytes";
    EXPECT_TRUE(fs::is_fifo(box.at("p"))) << c.what;
  }
}

TEST(Inputs, ThatChangeWhileTheyAreReadAreKeptAndNamed) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-1", "-t1", "a"}, "keeping a: it changed while it was read\n"},
      {{"-1", "-t1", "-k", "a"}, "a changed while it was read\n"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    // Large enough that the run is still reading it when the bytes are added,
    // even on a busy machine (some tenths of a second at level 1).
    const std::string data = someBytes(4000000, 3);
    writeFile(box.at("a"), data);
    clitest::Running running = clitest::spawn(box.work(), c.args);
    // The job has begun once the file its output is written to stands beside a.vesk.
    auto begun = [&] {
      for (const std::string& name : clitest::listDir(box.work()))
        if (name.compare(0, 14, ".a.vesk.mvesk-") == 0) return true;
      return false;
    };
    for (int i = 0; i < 20000 && !begun(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      std::ofstream grow(box.at("a"), std::ios::binary | std::ios::app);
      grow << "added while it was read";
    }
    Result r = clitest::await(running);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(readFile(box.at("a")), data + "added while it was read");
  }
}

TEST(Inputs, ThatTheSystemWillNotRemoveFailTheRun) {
  // A sticky directory lets nobody but a file's owner remove it. That needs
  // two users: the test, as root, owns the input and runs mvesk as another.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  const int nobody = 65534;
  Sandbox box;
  ASSERT_EQ(chmod(box.root.path.c_str(), 0755), 0);
  ASSERT_EQ(chmod(box.work().c_str(), 01777), 0);
  // The build tree may lie where that user cannot go (a clone in a private
  // directory), so the user runs a copy of the program placed in the sandbox.
  const std::string program = box.root / "mvesk";
  fs::copy_file(MVESK_BIN, program);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  const clitest::Runner asNobody{program, nobody};
  Result probe = clitest::await(clitest::spawn(box.work(), {"-h"}, "", asNobody));
  if (probe.status != 1 || probe.err.find("Usage: mvesk") == std::string::npos)
    GTEST_SKIP() << "user " << nobody << " cannot run a copy of the program in " << box.root.path
                 << " (a directory on the way, or a library it needs, is out of reach)";
  const std::string data = someBytes(2000);
  writeFile(box.at("a"), data);
  ASSERT_EQ(chmod(box.at("a").c_str(), 0644), 0);
  Result r = clitest::await(clitest::spawn(box.work(), {"-1", "a"}, "", asNobody));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("a: Operation not permitted\n"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(box.at("a")), data);
  Result back = clitest::run(box.work(), {"-c", "-d", "a.vesk"});
  EXPECT_EQ(back.out, data) << back.err;
}

}  // namespace
