// The progress line: drawn on a terminal while jobs run, erased when the run
// ends, never mixed into messages; absent when standard error is no
// terminal, under -v, and when data for standard output goes to the same
// terminal. The runs happen on a pseudo-terminal, and each is held up (its
// standard output not read, or its input not yet written) until the line
// shows, so that no test depends on how fast the machine is.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/archives.h"
#include "cli/runner.h"
#include "mvesk/progress.h"

namespace {

namespace fs = std::filesystem;
using clitest::readFile;
using clitest::Result;
using clitest::someBytes;
using clitest::TempDir;
using clitest::writeFile;
using Clock = std::chrono::steady_clock;

TEST(ProgressLine, ShowsShareAmountSpeedAndTimeLeft) {
  struct Case {
    int64_t done, total;
    double seconds;
    const char* line;
  };
  const Case cases[] = {
      {0, 2000000, 1, "  0.0%  0 kB of 2.0 MB  0 kB/s  --:-- left"},
      {500000, 2000000, 2, " 25.0%  500 kB of 2.0 MB  250 kB/s  0:06 left"},
      {12300000, 4000000000, 1, "  0.3%  12.3 MB of 4.00 GB  12.3 MB/s  5:24 left"},
      {1000000, 8000000000, 1, "  0.0%  1.0 MB of 8.00 GB  1.0 MB/s  2:13:19 left"},
      {3000, 2000, 1, "100.0%  2 kB of 2 kB  2 kB/s  0:00 left"},  // beyond the total
      {0, 0, 1, "100.0%  0 kB of 0 kB  0 kB/s  --:-- left"},
      {12300000, -1, 2, "12.3 MB  6.2 MB/s"},  // standard input: no total
  };
  for (const Case& c : cases) EXPECT_EQ(progressLine(c.done, c.total, c.seconds), c.line);
}

// A run of mvesk whose standard error is a pseudo-terminal (or a pipe), held
// up until release() holds for what it printed on standard error, or until
// holdSeconds passed. How it is held up:
enum class Hold {
  STDOUT,  // its standard output, a pipe, is not read
  TTY,     // the terminal, which takes its standard output too, is not read
  STDIN,   // its standard input, a pipe, gets the first half of stdinData only
};

struct PtyRun {
  std::vector<std::string> args;
  Hold hold = Hold::STDOUT;
  bool stderrTty = true;
  bool stdoutTty = false;   // standard output on the terminal too (always for Hold::TTY)
  bool background = false;  // in a process group other than the terminal's foreground
  std::string stdinFile;    // standard input unless held there; "" for /dev/null
  std::string stdinData;    // for Hold::STDIN
  double holdSeconds = 30;
  std::function<bool(const std::string&)> release = [](const std::string&) { return false; };
  std::function<void(pid_t)> atRelease = [](pid_t) {};  // called once, before letting go

  // Filled in by run().
  int status = -1;
  std::string tty;  // everything written to standard error
  std::string out;  // everything written to standard output (unless on the terminal)
  double seconds = 0;

  void run(const std::string& dir) {
    const bool onTty = stdoutTty || hold == Hold::TTY;
    int master = -1, errPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, inPipe[2] = {-1, -1};
    std::string slaveName;
    if (stderrTty) {
      master = posix_openpt(O_RDWR | O_NOCTTY);
      ASSERT_GE(master, 0);
      ASSERT_EQ(grantpt(master), 0);
      ASSERT_EQ(unlockpt(master), 0);
      slaveName = ptsname(master);
    } else {
      ASSERT_EQ(pipe(errPipe), 0);
    }
    if (!onTty) {
      ASSERT_EQ(pipe(outPipe), 0);
    }
    if (hold == Hold::STDIN) {
      ASSERT_EQ(pipe(inPipe), 0);
    }
    const Clock::time_point start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      setsid();
      int err = errPipe[1];
      if (stderrTty) {
        err = open(slaveName.c_str(), O_RDWR);
        if (err < 0) _exit(126);
        // Bytes as written: no line-end translation.
        termios t;
        tcgetattr(err, &t);
        cfmakeraw(&t);
        tcsetattr(err, TCSANOW, &t);
      }
      int in = hold == Hold::STDIN
                   ? inPipe[0]
                   : open(stdinFile.empty() ? "/dev/null" : stdinFile.c_str(), O_RDONLY);
      if (in < 0 || chdir(dir.c_str()) != 0) _exit(126);
      if (hold == Hold::STDIN) close(inPipe[1]);
      dup2(in, 0);
      dup2(onTty ? err : outPipe[1], 1);
      dup2(err, 2);
      if (background) {
        // This process holds the terminal's foreground group; the program
        // runs in a group of its own, as a shell's background job does.
        pid_t inner = fork();
        if (inner > 0) {
          int st = 0;
          waitpid(inner, &st, 0);
          _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 125);
        }
        if (inner < 0 || setpgid(0, 0) != 0) _exit(125);
      }
      clitest::execMvesk(args);
    }
    ASSERT_GT(pid, 0);
    int errFd = stderrTty ? master : errPipe[0];
    if (!stderrTty) close(errPipe[1]);
    int outFd = onTty ? -1 : outPipe[0];
    if (!onTty) close(outPipe[1]);
    int inFd = -1;
    size_t fed = 0;
    if (hold == Hold::STDIN) {
      close(inPipe[0]);
      inFd = inPipe[1];
      fcntl(inFd, F_SETFL, O_NONBLOCK);
      signal(SIGPIPE, SIG_IGN);
    }
    bool released = false;
    while (errFd >= 0 || outFd >= 0) {
      const double held = std::chrono::duration<double>(Clock::now() - start).count();
      if (!released && (held >= holdSeconds || release(tty))) {
        atRelease(pid);
        released = true;
      }
      const size_t feedTo = released ? stdinData.size() : stdinData.size() / 2;
      if (inFd >= 0 && released && fed == stdinData.size()) {
        close(inFd);
        inFd = -1;
      }
      pollfd fds[3];
      int n = 0;
      if (errFd >= 0 && (released || hold != Hold::TTY)) fds[n++] = {errFd, POLLIN, 0};
      if (outFd >= 0 && (released || hold != Hold::STDOUT)) fds[n++] = {outFd, POLLIN, 0};
      if (inFd >= 0 && fed < feedTo) fds[n++] = {inFd, POLLOUT, 0};
      if (n == 0) {
        usleep(20000);
        continue;
      }
      if (poll(fds, nfds_t(n), 50) <= 0) continue;
      for (int i = 0; i < n; ++i) {
        if (!fds[i].revents) continue;
        if (fds[i].fd == inFd) {
          ssize_t put = write(inFd, stdinData.data() + fed, feedTo - fed);
          if (put > 0) fed += size_t(put);
          if (put < 0 && errno != EAGAIN) fed = stdinData.size();  // the reader is gone
          continue;
        }
        char buf[4096];
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        std::string& text = fds[i].fd == errFd ? tty : out;
        if (got > 0) {
          text.append(buf, size_t(got));
          continue;
        }
        // End of data; a terminal whose other side is closed says EIO.
        close(fds[i].fd);
        (fds[i].fd == errFd ? errFd : outFd) = -1;
      }
    }
    if (inFd >= 0) close(inFd);
    int st = 0;
    if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) status = WEXITSTATUS(st);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
};

// What a terminal shows after text: carriage returns go back to the start of
// the line and overwrite it. Trailing blanks and empty last lines dropped.
std::vector<std::string> screen(const std::string& text) {
  std::vector<std::string> lines(1);
  size_t col = 0;
  for (char c : text) {
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      col = 0;
    } else {
      std::string& line = lines.back();
      if (line.size() <= col) line.resize(col + 1, ' ');
      line[col++] = c;
    }
  }
  for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

const std::regex KNOWN(
    R"(\r *\d+\.\d%  \d+(\.\d+)? [kMG]B of \d+(\.\d+)? [kMG]B  \d+(\.\d+)? [kMG]B/s  [-\d:]+ left)");
const std::regex UNKNOWN(R"(\r\d+(\.\d+)? [kMG]B  \d+(\.\d+)? [kMG]B/s)");

bool drawn(const std::string& text, const std::regex& form) {
  return std::regex_search(text, form);
}

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    // Large enough that its output fills a pipe many times over.
    data = someBytes(1 << 19, 7);
    writeFile(dir / "big", data);
    Result r = clitest::run(dir.path, {"-1", "-k", "-b150000", "big"});
    ASSERT_EQ(r.status, 0) << r.err;
    archive = readFile(dir / "big.vesk");
    std::remove((dir / "big.vesk").c_str());
  }
  TempDir dir;
  std::string data, archive;
};

TEST_F(Progress, IsDrawnOnATerminalAndErasedWhenTheRunEnds) {
  writeFile(dir / "in.vesk", archive);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string stdinFile;
    const std::regex* form;
  };
  const std::vector<Case> cases = {
      {"compression", {"-c", "-1", "-t1", "big"}, "", &KNOWN},
      {"decompression", {"-c", "-d", "-t2", "in.vesk"}, "", &KNOWN},
      {"standard input", {"-1"}, dir / "big", &UNKNOWN},
  };
  for (const Case& c : cases) {
    PtyRun run;
    run.args = c.args;
    run.stdinFile = c.stdinFile;
    const std::regex& form = *c.form;
    run.release = [&](const std::string& text) { return drawn(text, form); };
    run.run(dir.path);
    EXPECT_EQ(run.status, 0) << c.what << "\n" << run.tty;
    EXPECT_TRUE(drawn(run.tty, form)) << c.what << ": no progress line in\n" << run.tty;
    // Erased at the end: the terminal shows what it would show without it.
    EXPECT_EQ(screen(run.tty), std::vector<std::string>{}) << c.what << "\n" << run.tty;
    // A few times a second at most.
    EXPECT_LE(clitest::count(run.tty, "/s"), size_t(4 * run.seconds + 2)) << c.what;
    // And the data are what they are without a terminal.
    Result plain = clitest::run(dir.path, c.args, c.stdinFile.empty() ? "" : data);
    EXPECT_EQ(plain.status, 0);
    EXPECT_TRUE(run.out == plain.out) << c.what;
  }
  EXPECT_EQ(readFile(dir / "in.vesk"), archive);
}

TEST_F(Progress, ShowsWhileFilesAreWrittenThoughStandardOutputIsTheTerminal) {
  // Extraction from standard input writes files, nothing to standard output,
  // so the line may share the screen; held up by an archive that comes late.
  fs::create_directory(dir / "x");
  PtyRun run;
  run.args = {"-x"};
  run.hold = Hold::STDIN;
  run.stdinData = archive;
  run.release = [](const std::string& text) { return drawn(text, UNKNOWN); };
  run.stdoutTty = true;
  run.run(dir / "x");
  EXPECT_EQ(run.status, 0) << run.tty;
  EXPECT_TRUE(drawn(run.tty, UNKNOWN)) << run.tty;
  EXPECT_EQ(screen(run.tty), std::vector<std::string>{}) << run.tty;
  EXPECT_TRUE(readFile(dir / "x/big") == data);
}

TEST_F(Progress, IsAbsentWithoutATerminalUnderVerboseBesideDataOnTheTerminalAndInTheBackground) {
  writeFile(dir / "in.vesk", archive);
  struct Case {
    const char* what;
    bool stderrTty;
    Hold hold;
    std::vector<std::string> args;
    bool background = false;
  };
  const std::vector<Case> cases = {
      {"standard error is a pipe", false, Hold::STDOUT, {"-c", "-1", "-t1", "big"}},
      {"-v", true, Hold::STDOUT, {"-v", "-c", "-1", "-t1", "big"}},
      {"the data go to the same terminal", true, Hold::TTY, {"-c", "-d", "-t1", "in.vesk"}},
      {"in the background", true, Hold::STDOUT, {"-c", "-1", "-t1", "big"}, true},
  };
  for (const Case& c : cases) {
    PtyRun run;
    run.args = c.args;
    run.stderrTty = c.stderrTty;
    run.hold = c.hold;
    run.background = c.background;
    run.holdSeconds = 2;  // well beyond the first second, after which a line would show
    run.run(dir.path);
    EXPECT_EQ(run.status, 0) << c.what << "\n" << run.tty;
    EXPECT_FALSE(drawn(run.tty, KNOWN)) << c.what;
    if (c.hold == Hold::TTY) continue;  // the data's own bytes are on the terminal
    EXPECT_EQ(run.tty.find('\r'), std::string::npos) << c.what << "\n" << run.tty;
    Result plain = clitest::run(dir.path, c.args);
    EXPECT_TRUE(run.out == plain.out) << c.what;
    // Exactly the text of a run without a terminal (the -v time line aside).
    std::vector<std::string> got = clitest::lines(run.tty), want = clitest::lines(plain.err);
    if (!got.empty() && !want.empty()) got.pop_back(), want.pop_back();
    EXPECT_EQ(got, want) << c.what;
  }
}

TEST_F(Progress, MessagesDuringTheRunAreNeverMixedIntoTheLine) {
  // A damaged block fails its job while the line is shown; the message
  // stands on a line of its own, as it would without a terminal.
  std::string damaged = archive;
  const std::vector<size_t> starts = clitest::blockStarts(damaged);
  ASSERT_GE(starts.size(), 3u);
  damaged[starts[2] + 500] ^= 0x55;
  writeFile(dir / "bad.vesk", damaged);
  PtyRun run;
  run.args = {"-c", "-d", "-t1", "bad.vesk"};
  run.release = [](const std::string& text) { return drawn(text, KNOWN); };
  run.run(dir.path);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(drawn(run.tty, KNOWN)) << run.tty;
  Result plain = clitest::run(dir.path, run.args);
  EXPECT_EQ(screen(run.tty), clitest::lines(plain.err)) << run.tty;
}

// The amounts done that the progress lines in text show, in order.
std::vector<std::string> amountsDone(const std::string& text) {
  static const std::regex DONE(R"(\r *\d+\.\d%  (\d+(\.\d+)? [kMG]B) of)");
  std::vector<std::string> amounts;
  for (std::sregex_iterator m(text.begin(), text.end(), DONE), end; m != end; ++m)
    amounts.push_back((*m)[1]);
  return amounts;
}

TEST_F(Progress, ASecondSignalErasesTheLineBeforeItsLastWords) {
  // Both signals come while the job waits to write, so the second one ends
  // the process at once, with one line written past every lock. The job is
  // known to wait once two lines, drawn half a second apart, show the same
  // amount done: on a busy machine the first line may come while it still
  // codes, and then the first signal alone would stop it.
  PtyRun run;
  run.args = {"-c", "-1", "-t1", "big"};
  run.release = [](const std::string& text) {
    const std::vector<std::string> done = amountsDone(text);
    return done.size() >= 2 && done[done.size() - 1] == done[done.size() - 2];
  };
  run.atRelease = [](pid_t pid) {
    kill(pid, SIGINT);
    // Two signals sent while the first is still pending arrive as one.
    while (clitest::signalPending(pid, SIGINT)) usleep(1000);
    kill(pid, SIGINT);
  };
  run.run(dir.path);
  EXPECT_EQ(run.status, 128 + SIGINT) << run.tty;
  ASSERT_TRUE(drawn(run.tty, KNOWN)) << run.tty;
  const std::vector<std::string> lines = screen(run.tty);
  ASSERT_EQ(lines.size(), 1u) << run.tty;
  EXPECT_EQ(lines[0].compare(0, 27, "mvesk: second signal (SIGIN"), 0) << lines[0];
}

}  // namespace
