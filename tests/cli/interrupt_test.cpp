// Runs stopped by SIGINT, SIGTERM or SIGHUP: they end with 128 + the signal's
// number and one line, keep every input, and leave neither their temporary
// directory nor any output that is not complete; a second signal ends a run
// at once, even one whose jobs cannot stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/archives.h"
#include "cli/runner.h"

namespace {

namespace fs = std::filesystem;
using clitest::exists;
using clitest::listDir;
using clitest::readFile;
using clitest::Result;
using clitest::someBytes;
using clitest::TempDir;
using clitest::writeFile;

// A work directory and the directory TMPDIR names for the runs.
struct Sandbox {
  Sandbox() : tmpdir("TMPDIR", nullptr) {
    fs::create_directory(work());
    fs::create_directory(tmp());
    setenv("TMPDIR", tmp().c_str(), 1);
  }
  std::string work() const { return root / "work"; }
  std::string tmp() const { return root / "tmp"; }
  std::string at(const std::string& name) const { return work() + "/" + name; }
  TempDir root;
  clitest::ScopedEnv tmpdir;
};

// Waits until ready() holds, for at most a minute.
bool waitFor(const std::function<bool()>& ready) {
  for (int i = 0; i < 60000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// True once a job has begun to write the output named name: its bytes go to
// a new file beside that name until the output is complete.
bool besideMade(const Sandbox& box, const std::string& name) {
  for (const std::string& entry : listDir(box.work()))
    if (entry.compare(0, name.size() + 8, "." + name + ".mvesk-") == 0) return true;
  return false;
}

// True once some job has created its temporary file.
bool temporaryFileMade(const Sandbox& box) {
  for (const std::string& dir : listDir(box.tmp()))
    if (!listDir(box.tmp() + "/" + dir).empty()) return true;
  return false;
}

// Twelve blocks of 1 MB: far more than a run gets through in the moments
// between its start and the signal; four jobs at a time still have blocks to
// code for a good part of a second after the first one started, even on a
// busy machine.
const std::string& bigInput() {
  static const std::string data = someBytes(12000000, 21);
  return data;
}

TEST(Stopping, LeavesNothingIncompleteAndKeepsEveryInput) {
  struct Case {
    const char* what;
    int signo;
    std::vector<std::string> args;
    std::string input;   // what the run reads, kept intact
    std::string output;  // what it would write; "" for standard output
    bool parts;          // several jobs, so temporary files are made
  };
  const std::vector<Case> cases = {
      {"compression in parts", SIGINT, {"-1", "-t4", "-b1000000", "in"}, "in", "in.vesk", true},
      {"compression in one job", SIGTERM, {"-1", "-t1", "in"}, "in", "in.vesk", false},
      {"compression to standard output",
       SIGHUP,
       {"-1", "-c", "-t4", "-b1000000", "in"},
       "in",
       "",
       true},
      {"decompression in parts", SIGINT, {"-d", "-f", "-t4", "in.vesk"}, "in.vesk", "in", true},
      {"decompression in one job", SIGTERM, {"-d", "-t1", "in.vesk"}, "in.vesk", "in", false},
      {"decompression, more blocks than threads",
       SIGHUP,
       {"-d", "-t2", "in.vesk"},
       "in.vesk",
       "in",
       true},
      {"decompression on one thread to standard output",
       SIGINT,
       {"-d", "-c", "-t1", "in.vesk"},
       "in.vesk",
       "",
       true},
  };
  std::string archive;  // of bigInput(), in blocks of 1 MB
  for (const Case& c : cases) {
    // The signal must reach the run while it still works. On a starved
    // machine the run may end first (status 0, everything complete); the case
    // is then tried again in a new sandbox, and fails if it never was.
    bool exercised = false;
    for (int attempt = 0; attempt < 5 && !exercised; ++attempt) {
      Sandbox box;
      if (c.input == "in.vesk") {
        if (archive.empty()) {
          writeFile(box.at("in"), bigInput());
          Result made = clitest::run(box.work(), {"-1", "-t4", "-b1000000", "in"});
          ASSERT_EQ(made.status, 0) << made.err;
          archive = readFile(box.at("in.vesk"));
        }
        writeFile(box.at("in.vesk"), archive);
        std::remove(box.at("in").c_str());
      } else {
        writeFile(box.at("in"), bigInput());
      }
      const std::string before = readFile(box.at(c.input));
      clitest::Running running = clitest::spawn(box.work(), c.args);
      const bool started =
          waitFor([&] { return c.parts ? temporaryFileMade(box) : besideMade(box, c.output); });
      EXPECT_TRUE(started) << c.what;
      kill(running.pid, c.signo);
      Result r = clitest::await(running, 120);
      if (r.status == 0) continue;  // done before the signal came: try again
      exercised = true;
      EXPECT_EQ(r.status, 128 + c.signo) << c.what << "\n" << r.err;
      const char* name = c.signo == SIGINT ? "SIGINT" : c.signo == SIGTERM ? "SIGTERM" : "SIGHUP";
      EXPECT_EQ(r.err, std::string("mvesk: stopped by ") + name +
                           "; inputs kept, incomplete outputs removed\n")
          << c.what;
      EXPECT_EQ(listDir(box.tmp()), std::vector<std::string>{}) << c.what;
      std::vector<std::string> left = {c.input};
      EXPECT_EQ(listDir(box.work()), left) << c.what;
      EXPECT_TRUE(readFile(box.at(c.input)) == before) << c.what << ": the input changed";
    }
    EXPECT_TRUE(exercised) << c.what << ": every run ended before its signal";
  }
}

TEST(Stopping, LeavesAFileAtAnOutputsNameAsItWas) {
  // What stood at an output's name before the run stays, byte for byte and
  // the same file, and nothing is left beside it.
  struct Case {
    const char* what;
    int signo;
    std::vector<std::string> args;
    std::string output;
    bool parts;
  };
  const std::vector<Case> cases = {
      {"-e in one job", SIGINT, {"-e", "-f", "-t1", "in.vesk"}, "in", false},
      {"-d in parts", SIGTERM, {"-d", "-f", "-t4", "in.vesk"}, "in", true},
      {"compression in one job", SIGHUP, {"-1", "-f", "-t1", "in"}, "in.vesk", false},
      {"compression in parts", SIGINT, {"-1", "-f", "-t4", "-b1000000", "in"}, "in.vesk", true},
  };
  std::string archive;  // of bigInput(), in blocks of 1 MB
  for (const Case& c : cases) {
    // The signal must reach the run while it still works. On a starved
    // machine the run may end first (status 0, everything complete); the case
    // is then tried again in a new sandbox, and fails if it never was.
    bool exercised = false;
    for (int attempt = 0; attempt < 5 && !exercised; ++attempt) {
      Sandbox box;
      if (archive.empty()) {
        writeFile(box.at("in"), bigInput());
        ASSERT_EQ(clitest::run(box.work(), {"-1", "-t4", "-b1000000", "in"}).status, 0);
        archive = readFile(box.at("in.vesk"));
      }
      const bool compressing = c.output == "in.vesk";
      writeFile(compressing ? box.at("in") : box.at("in.vesk"), compressing ? bigInput() : archive);
      writeFile(box.at(c.output), "the old " + c.output);
      struct stat before {};
      ASSERT_EQ(stat(box.at(c.output).c_str(), &before), 0);
      clitest::Running running = clitest::spawn(box.work(), c.args);
      EXPECT_TRUE(waitFor([&] {
        return c.parts ? temporaryFileMade(box) : besideMade(box, c.output);
      })) << c.what;
      kill(running.pid, c.signo);
      Result r = clitest::await(running, 120);
      if (r.status == 0) continue;  // done before the signal came: try again
      exercised = true;
      EXPECT_EQ(r.status, 128 + c.signo) << c.what << "\n" << r.err;
      // Compared as a truth value: a replaced file would print megabytes.
      EXPECT_TRUE(readFile(box.at(c.output)) == "the old " + c.output) << c.what << ": replaced";
      struct stat after {};
      ASSERT_EQ(stat(box.at(c.output).c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
      EXPECT_EQ(listDir(box.work()), (std::vector<std::string>{"in", "in.vesk"})) << c.what;
      EXPECT_EQ(listDir(box.tmp()), std::vector<std::string>{}) << c.what;
    }
    EXPECT_TRUE(exercised) << c.what << ": every run ended before its signal";
  }
}

TEST(Stopping, ASecondSignalEndsARunWhoseJobsCannotStop) {
  // One input is a FIFO that stays open but never delivers a byte, so its job
  // waits for input and never reaches its next step; the other input's jobs
  // stop at the first signal, and the run waits. The second signal ends it.
  Sandbox box;
  writeFile(box.at("in"), bigInput());
  ASSERT_EQ(mkfifo(box.at("f").c_str(), 0600), 0);
  const int holder = open(box.at("f").c_str(), O_RDWR);  // a writer that writes nothing
  ASSERT_GE(holder, 0);
  clitest::Running running = clitest::spawn(box.work(), {"-1", "-t4", "-b1000000", "in", "f"});
  EXPECT_TRUE(waitFor([&] { return temporaryFileMade(box) && besideMade(box, "f.vesk"); }));
  // The FIFO's job began f.vesk before it opened its input; the stop must find
  // it waiting in a read. Threads waiting on a pipe: that job and the one
  // that watches for signals.
  const std::string task = "/proc/" + std::to_string(running.pid) + "/task/";
  auto waitingIn = [&](const std::string& where) {
    int n = 0;
    for (const std::string& t : listDir(task))
      if (readFile(task + t + "/wchan").find(where) != std::string::npos) ++n;
    return n;
  };
  // Threads on a processor: a job still coding. (A sanitizer's own thread
  // sleeps, and waits on neither a pipe nor a futex.)
  auto onProcessor = [&] {
    int n = 0;
    for (const std::string& t : listDir(task)) {
      const std::string stat = readFile(task + t + "/stat");
      const size_t end = stat.rfind(')');
      if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'R') ++n;
    }
    return n;
  };
  EXPECT_TRUE(waitFor([&] { return waitingIn("pipe") >= 2; }));
  kill(running.pid, SIGINT);
  // Once the run has taken the signal, the other input's jobs end at their
  // next step and their threads with them; the run then waits for the stuck
  // job: its main thread on its condition, the other two on their pipes,
  // none coding. From there only another signal or input moves it.
  EXPECT_TRUE(waitFor([&] { return !clitest::signalPending(running.pid, SIGINT); }));
  EXPECT_TRUE(waitFor([&] {
    return onProcessor() == 0 && waitingIn("pipe") == 2 && waitingIn("futex") == 1;
  })) << "threads left: "
      << listDir(task).size();
  int status = 0;
  EXPECT_EQ(waitpid(running.pid, &status, WNOHANG), 0) << "the run ended without its stuck job";
  kill(running.pid, SIGTERM);
  Result r = clitest::await(running, 120);
  close(holder);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  // The FIFO's unknown size is reported at the start; then the one line.
  EXPECT_EQ(r.err,
            "f: Illegal seek\n"
            "mvesk: second signal (SIGTERM): stopped at once; inputs kept, incomplete outputs "
            "removed\n");
  EXPECT_EQ(listDir(box.tmp()), std::vector<std::string>{});
  EXPECT_EQ(listDir(box.work()), (std::vector<std::string>{"f", "in"}));
  EXPECT_TRUE(readFile(box.at("in")) == bigInput());
}

}  // namespace
