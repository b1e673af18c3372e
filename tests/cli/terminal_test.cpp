// Compressed data never go to a terminal, nor come from one: with standard
// output on a pseudo-terminal, compressing to standard output (no file names,
// or -c) is refused with one line and exit status 1 before anything is read
// or written, and so is decompressing, listing or testing standard input
// that is a terminal; everything else that may use the terminal works as
// before, and the same commands with standard output on a pipe are unchanged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/archives.h"
#include "cli/runner.h"

namespace {

using clitest::readFile;
using clitest::TempDir;
using clitest::writeFile;

struct TtyResult {
  int status = -1;
  std::string err;     // standard error (a pipe)
  std::string screen;  // what reached the terminal
};

// Runs mvesk in dir with standard output on a new pseudo-terminal, standard
// input from /dev/null and standard error on a pipe, and collects both until
// the program has ended. With inputFromTerminal, standard input is the
// terminal and standard output /dev/null instead.
TtyResult runOnTerminal(const std::string& dir, const std::vector<std::string>& args,
                        bool inputFromTerminal = false) {
  TtyResult r;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  int errPipe[2];
  EXPECT_EQ(pipe(errPipe), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int tty = open(slave.c_str(), O_RDWR);
    const int null = open("/dev/null", O_RDWR);
    if (tty < 0 || null < 0 || chdir(dir.c_str()) != 0) _exit(126);
    termios t;
    tcgetattr(tty, &t);
    cfmakeraw(&t);  // bytes as written
    tcsetattr(tty, TCSANOW, &t);
    dup2(inputFromTerminal ? tty : null, 0);
    dup2(inputFromTerminal ? null : tty, 1);
    dup2(errPipe[1], 2);
    close(errPipe[0]);
    clitest::execMvesk(args);
  }
  EXPECT_GT(pid, 0);
  close(errPipe[1]);
  // Both are read until their ends: the terminal's is EIO once the program,
  // its last user, has closed it.
  int fds[2] = {errPipe[0], master};
  std::string* texts[2] = {&r.err, &r.screen};
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2];
    int n = 0, which[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        which[n] = i;
        p[n++] = {fds[i], POLLIN, 0};
      }
    if (poll(p, nfds_t(n), -1) <= 0) continue;
    for (int k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      const int i = which[k];
      char buf[4096];
      const ssize_t got = read(fds[i], buf, sizeof buf);
      if (got > 0) {
        texts[i]->append(buf, size_t(got));
      } else {
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  int st = 0;
  if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

const char REFUSAL[] =
    "mvesk: compressed data not written to a terminal (redirect standard output)\n";

TEST(Terminal, CompressedDataAreRefusedThere) {
  TempDir dir;
  const std::string text = "some text for the terminal tests\n";
  writeFile(dir / "a", text);
  clitest::Result made = clitest::run(dir.path, {"-k", "a"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string archive = readFile(dir / "a.vesk");
  struct Case {
    std::vector<std::string> args;
    bool refused;
    std::string screen;  // what the terminal shows when not refused
  } cases[] = {
      {{"-"}, true, ""},  // no file names: standard input to standard output
      {{"-1"}, true, ""},
      {{"-c", "a"}, true, ""},
      {{"-3", "-k", "-c", "a"}, true, ""},
      {{"-d", "-c", "a.vesk"}, false, text},  // data, not compressed data
      {{"-k", "-2", "a"}, false, ""},         // into a.vesk
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    std::remove((dir / "a.vesk").c_str());
    if (c.args.back() == "a.vesk") writeFile(dir / "a.vesk", archive);
    TtyResult r = runOnTerminal(dir.path, c.args);
    if (c.refused) {
      EXPECT_EQ(r.status, 1) << shown << r.err;
      EXPECT_EQ(r.err, REFUSAL) << shown;
      EXPECT_EQ(r.screen, "") << shown;
      EXPECT_EQ(readFile(dir / "a"), text) << shown;  // input kept
    } else {
      EXPECT_EQ(r.status, 0) << shown << r.err;
      EXPECT_EQ(r.screen, c.screen) << shown;
    }
  }
  EXPECT_EQ(readFile(dir / "a.vesk"), archive);  // the last case's output: the same archive
  // The same commands with standard output on a pipe compress as always.
  clitest::Result piped = clitest::run(dir.path, {"-c", "a"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, archive);
  piped = clitest::run(dir.path, {}, text);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_FALSE(piped.out.empty());
}

TEST(Terminal, CompressedDataAreNotReadFromIt) {
  // Were standard input read, the run would wait for typing that never comes.
  TempDir dir;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-d"}, {"-d", "-c"}, {"-l"}, {"--test"}, {"-x"}, {"-e", "-v"}}) {
    TtyResult r = runOnTerminal(dir.path, args, true);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "mvesk: compressed data not read from a terminal (redirect standard input)\n")
        << args[0];
  }
  EXPECT_EQ(clitest::listDir(dir.path), std::vector<std::string>{});
}

}  // namespace
