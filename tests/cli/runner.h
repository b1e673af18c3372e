// Fixtures for the program's tests: a private temporary directory, small file
// helpers, and a runner that starts the built mvesk in that directory and
// collects its exit status, standard output and standard error.
#ifndef VESK_TESTS_CLI_RUNNER_H
#define VESK_TESTS_CLI_RUNNER_H

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace clitest {

// A fresh directory under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/mvesk_test_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) path = buf.data();
    EXPECT_FALSE(path.empty()) << "cannot create a temporary directory";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string operator/(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// A work directory inside a scratch root, so that a test can set up files
// outside the current directory and see whether anything was written beside
// it.
struct Sandbox {
  Sandbox() { std::filesystem::create_directory(work()); }
  std::string work() const { return root / "work"; }
  std::string at(const std::string& name) const { return work() + "/" + name; }
  TempDir root;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
  ASSERT_TRUE(f.good()) << path;
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// n bytes of varied text, the same for the same n and seed.
inline std::string someBytes(size_t n, unsigned seed = 1) {
  std::string s(n, ' ');
  unsigned x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = char('a' + (x >> 16) % 26);
  }
  return s;
}

struct Result {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  int signal = 0;   // the signal that ended it, when one did
  std::string out, err;
};

// A started mvesk that has not been waited for.
// In a forked child: replaces it by the program at binary with args, which
// sees "mvesk" as its name, so that its settings echo is predictable.
[[noreturn]] inline void execProgram(const std::string& binary,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::string name = "mvesk";
  std::vector<char*> argv = {name.data()};
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(binary.c_str(), argv.data());
  _exit(127);
}

// The same for the built mvesk.
[[noreturn]] inline void execMvesk(const std::vector<std::string>& args) {
  execProgram(MVESK_BIN, args);
}

// Which program runs, and as whom: by default the built mvesk as the caller.
// With uid >= 0 (the caller being root) it runs as that user, in group gid
// (uid's number when negative) and no supplementary groups; a user who
// cannot reach the build tree runs a copy placed where it can.
struct Runner {
  std::string binary = MVESK_BIN;
  int uid = -1;
  int gid = -1;
};

struct Running {
  pid_t pid = -1;
  std::string dir;
};

// Starts the program with args in dir, standard input holding input, and
// returns at once.
inline Running spawn(const std::string& dir, const std::vector<std::string>& args,
                     const std::string& input = "", const Runner& as = Runner()) {
  Running r;
  r.dir = dir;
  std::string in = dir + "/.stdin", out = dir + "/.stdout", err = dir + "/.stderr";
  writeFile(in, input);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int fi = open(in.c_str(), O_RDONLY);
    int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fi < 0 || fo < 0 || fe < 0) _exit(126);
    dup2(fi, 0);
    dup2(fo, 1);
    dup2(fe, 2);
    if (as.uid >= 0 &&
        (setgroups(0, nullptr) != 0 || setgid(gid_t(as.gid >= 0 ? as.gid : as.uid)) != 0 ||
         setuid(uid_t(as.uid)) != 0))
      _exit(125);
    execProgram(as.binary, args);
  }
  EXPECT_GT(pid, 0) << "fork failed";
  r.pid = pid;
  return r;
}

// Waits for a started mvesk to end and collects what it wrote. With a limit
// in seconds, a run that takes longer is killed and reported as a failure.
inline Result await(const Running& running, int limit = 0) {
  Result r;
  int status = 0;
  pid_t ended = -1;
  for (int waited = 0; running.pid > 0; ++waited) {
    ended = waitpid(running.pid, &status, limit > 0 ? WNOHANG : 0);
    if (ended != 0) break;
    if (waited >= limit * 100) {
      ADD_FAILURE() << "mvesk did not end within " << limit << " s";
      kill(running.pid, SIGKILL);
      limit = 0;
      continue;
    }
    usleep(10000);
  }
  if (ended == running.pid) {
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  }
  const std::string& dir = running.dir;
  r.out = readFile(dir + "/.stdout");
  r.err = readFile(dir + "/.stderr");
  std::remove((dir + "/.stdin").c_str());
  std::remove((dir + "/.stdout").c_str());
  std::remove((dir + "/.stderr").c_str());
  return r;
}

// Whether signal signo, sent to process pid with kill(), still waits to be
// taken: it stays in the process's pending set (ShdPnd in /proc/pid/status)
// until one of its threads takes it, that is until its handler runs. Two
// signals of the same number sent while the first is pending arrive as one,
// so a test that means two waits for this to turn false in between. False
// too when the process is gone.
inline bool signalPending(pid_t pid, int signo) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 7, "ShdPnd:") != 0) continue;
    const unsigned long long set = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (set >> (signo - 1)) & 1;
  }
  return false;
}

// Runs the built mvesk with args in dir, standard input holding input.
inline Result run(const std::string& dir, const std::vector<std::string>& args,
                  const std::string& input = "") {
  return await(spawn(dir, args, input));
}

// Number of times needle occurs in text.
inline size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// True when every one of pieces occurs in text, each after the one before.
inline bool inOrder(const std::string& text, const std::vector<std::string>& pieces) {
  size_t p = 0;
  for (const std::string& piece : pieces) {
    p = text.find(piece, p);
    if (p == std::string::npos) return false;
    p += piece.size();
  }
  return true;
}

// The job list printed under -v: the lines right after the settings echo (and
// its empty line) that begin with "Job " or with two blanks.
inline std::string jobLines(const std::string& err) {
  size_t p = err.find("\n\n");
  if (p == std::string::npos) return "";
  p += 2;
  size_t begin = p;
  while (p < err.size() && (err.compare(p, 4, "Job ") == 0 || err.compare(p, 2, "  ") == 0)) {
    size_t e = err.find('\n', p);
    p = e == std::string::npos ? err.size() : e + 1;
  }
  return err.substr(begin, p - begin);
}

}  // namespace clitest

#endif  // VESK_TESTS_CLI_RUNNER_H
