// What the program prints of names and comments it did not choose: stored
// names and comments, and file names from the command line, reach the
// listing, the -v lines and the messages with every control byte and every
// byte outside valid UTF-8 escaped, so that an archive can neither send
// commands to a terminal nor forge a line. Also how messages name standard
// output and outputs that were never created.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/archives.h"
#include "cli/runner.h"
#include "mvesk/messages.h"

namespace {

namespace fs = std::filesystem;
using clitest::Item;
using clitest::readFile;
using clitest::Result;
using clitest::someBytes;
using clitest::TempDir;
using clitest::writeFile;

TEST(Printable, EscapesControlBytesAndInvalidUtf8Only) {
  struct Case {
    std::string text, shown;
  };
  const std::vector<Case> cases = {
      {"plain name.txt", "plain name.txt"},
      {"dir\\file ~!", "dir\\file ~!"},  // backslashes stay as they are
      {"\x1b[2J", "\\033[2J"},
      {"a\nkeeping y: forged", "a\\nkeeping y: forged"},
      {"\a\b\t\v\f\r", "\\a\\b\\t\\v\\f\\r"},
      {std::string("\x01\x1f", 2) + std::string(1, '\0'), "\\001\\037\\000"},
      {"del\x7f", "del\\x7f"},
      // Valid UTF-8 of two, three and four bytes is kept.
      {"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
       "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
      // C1 controls are valid UTF-8 but controls all the same (C2 9B is CSI).
      {"\xc2\x9b"
       "2J\xc2\x80\xc2\x9f\xc2\xa0",
       "\\xc2\\x9b"
       "2J\\xc2\\x80\\xc2\\x9f\xc2\xa0"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"\x80x", "\\x80x"},                                    // a lone continuation byte
      {"\xe6\x97", "\\xe6\\x97"},                             // cut short at the end
      {"\xe6\x97x", "\\xe6\\x97x"},                           // cut short before a letter
      {"\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},  // overlong forms of '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                    // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},           // beyond U+10FFFF
      {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.text), c.shown) << c.shown;
  EXPECT_EQ(shownOutput(""), "standard output");
  EXPECT_EQ(shownInput(""), "standard input");
  EXPECT_EQ(shownOutput("\x1b"), "\\033");
}

// A name that clears the screen, forges a line of its own, sets the window
// title through a C1 control and ends in bytes that are not text; and how it
// must be printed.
const std::string HOSTILE =
    "x\x1b[2J\r\nkeeping y: forged\xc2\x9d"
    "0;t\a\x7f\xff";
const std::string SHOWN = "x\\033[2J\\r\\nkeeping y: forged\\xc2\\x9d0;t\\a\\x7f\\xff";

// True when text holds nothing a terminal acts on but line feeds, and no
// line starts with the forged text.
bool plainLines(const std::string& text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\n') || c == 0x7f || c == 0x9d || c == 0xff) return false;
  return text.find("\nkeeping y") == std::string::npos && text.compare(0, 9, "keeping y") != 0;
}

TEST(PrintedNames, AreEscapedInTheListingTheVerboseLinesAndMessages) {
  TempDir dir;
  // Stored names and comments, hostile all of them.
  writeFile(dir / "in.vesk",
            clitest::makeArchive({{{HOSTILE, HOSTILE, "data"}, {"", "\x1b]2;t\x07", "more"}}}));
  // A checksum that does not match, for the message of a failing segment.
  std::string broken = clitest::makeArchive({{{HOSTILE, "4", "data"}}});
  broken[broken.size() - 2] = char(broken[broken.size() - 2] ^ 1);
  writeFile(dir / "broken.vesk", broken);
  // A stored name that is refused.
  writeFile(dir / "up.vesk", clitest::makeArchive({{{"\x1b[2J/../x", "", "data"}}}));
  // An archive whose own file name is hostile, damaged in its second block so
  // that it must be kept.
  const std::string hostileFile = "a" + HOSTILE;
  std::string two = clitest::makeArchive({{{"", "", "first"}}, {{"", "", "second"}}});
  two[clitest::blockStarts(two)[1] + 20] ^= 0x55;
  writeFile(dir / (hostileFile + ".vesk"), two);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> expected;  // lines that must be printed (out, then err)
  };
  const std::vector<Case> cases = {
      {"-l", {"-l", "in.vesk"}, {" " + SHOWN + " " + SHOWN + " -> ", "  \\033]2;t\\a -> "}},
      {"-v -x with a checksum error",
       {"-v", "-x", "broken.vesk"},
       {"broken.vesk: block 1: checksum mismatch", SHOWN + " is incomplete"}},
      {"-v -e over the prefix that -x left",
       {"-v", "-f", "-e", "in.vesk"},
       {"Decompressing " + SHOWN + " " + SHOWN + " -> " + SHOWN, "in.vesk -> " + SHOWN + " 4"}},
      {"-x of a refused name", {"-x", "up.vesk"}, {"\\033[2J/../x: refusing unsafe stored name"}},
      {"-d of a damaged archive with a hostile file name",
       {"-v", "-d", hostileFile + ".vesk"},
       {"  a" + SHOWN + ".vesk ", "keeping a" + SHOWN + ".vesk: a" + SHOWN + " is incomplete"}},
      {"-l of a hostile file name", {"-l", hostileFile + ".vesk"}, {"a" + SHOWN + ".vesk"}},
  };
  for (const Case& c : cases) {
    Result r = clitest::run(dir.path, c.args);
    EXPECT_TRUE(plainLines(r.out)) << c.what << ":\n" << r.out;
    EXPECT_TRUE(plainLines(r.err)) << c.what << ":\n" << r.err;
    const std::string both = r.out + r.err;
    for (const std::string& line : c.expected)
      EXPECT_NE(both.find(line), std::string::npos) << c.what << ": no " << line << " in\n" << both;
  }
  // What is stored is what is written: -e (the last to write it) used the
  // name as it stands.
  EXPECT_EQ(readFile(dir / HOSTILE), "datamore");
}

// Runs mvesk in dir with standard output written to the file out, under a
// limit on the size of any file the program writes.
Result runWithFileLimit(const std::string& dir, const std::vector<std::string>& args,
                        const std::string& out, rlim_t limit) {
  Result r;
  const std::string err = dir + "/.stderr";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fo < 0 || fe < 0) _exit(126);
    dup2(fo, 1);
    dup2(fe, 2);
    // Writing beyond the limit then fails with EFBIG instead of a signal.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(126);
    clitest::execMvesk(args);
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  r.err = readFile(err);
  return r;
}

TEST(Messages, NameStandardOutputWhenAnAppendToItFails) {
  TempDir dir;
  writeFile(dir / "a", someBytes(2500));
  ASSERT_EQ(clitest::run(dir.path, {"-1", "-k", "-b1000", "a"}).status, 0);
  // Each block's archive bytes and each block's data stay below the limit,
  // so the part written directly succeeds and the first append fails.
  ASSERT_LT(clitest::blockStarts(readFile(dir / "a.vesk"))[1], 1200u);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-c", "-1", "-b1000", "-t3", "a"},
        std::vector<std::string>{"-c", "-d", "-t3", "a.vesk"}}) {
    Result r = runWithFileLimit(dir.path, args, dir / "out", 1200);
    EXPECT_EQ(r.status, 1) << args[1] << "\n" << r.err;
    EXPECT_EQ(clitest::lines(r.err)[0], "standard output: File too large") << r.err;
    EXPECT_EQ(r.err.find("\n:"), std::string::npos) << r.err;
  }
}

TEST(Messages, AnOutputNeverCreatedIsNotCalledIncomplete) {
  struct Case {
    std::vector<std::string> args;
    std::string blocked;  // a directory stands where the output goes
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-1", "a"}, "a.vesk", "keeping a: a.vesk was not created\n"},
      {{"-1", "-b1000", "a"}, "a.vesk", "keeping a: a.vesk was not created\n"},
      {{"-d", "b.vesk"}, "b", "keeping b.vesk: b was not created\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    writeFile(dir / "a", someBytes(2500));
    writeFile(dir / "b.vesk", clitest::makeArchive({{{"", "", "data"}}}));
    fs::create_directory(dir / c.blocked);
    Result r = clitest::run(dir.path, c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("incomplete"), std::string::npos) << r.err;
    EXPECT_TRUE(clitest::exists(dir / c.args.back())) << "the input is kept";
  }
}

}  // namespace
