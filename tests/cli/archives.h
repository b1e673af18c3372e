// Fixtures for the end-to-end tests of jobs, scheduling and file safety:
// archives written directly with the library (so a test can store any name it
// wants, hostile ones included), a walk over an archive's structure, a runner
// variant with a pipe on standard input and a chosen standard output, and the
// -v event lines of compression jobs.
#ifndef VESK_TESTS_CLI_ARCHIVES_H
#define VESK_TESTS_CLI_ARCHIVES_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/runner.h"
#include "libvesk/format.h"
#include "libvesk/libvesk.h"
#include "support/testutil.h"

namespace clitest {

// One stored item of an archive: what the segment header holds and its data.
struct Item {
  std::string name, comment, data;
  bool checksum = true;
};

// Writes a test archive piece by piece with the library, so that a test can
// tell where each block and segment ends (size() after each step).
class ArchiveWriter {
 public:
  ArchiveWriter() { c.setOutput(&out); }
  void writeLocatorTag() { c.writeLocatorTag(); }
  // Starts a block at built-in level, or with the description model when
  // level is 0.
  void beginBlock(int level, const char* model = nullptr) {
    if (level)
      c.beginBlock(level);
    else
      c.beginBlock(model);
    first = true;
  }
  // Writes item as the block's next segment, the first one with an empty
  // post-processing part; returns the SHA-1 of its data (20 bytes), which the
  // segment carries when item.checksum is set.
  std::string add(const Item& item) {
    c.beginSegment(item.name.c_str(), item.comment.c_str());
    if (first) c.writePostProcessing();
    first = false;
    libvesk::MemoryReader in(item.data.data(), item.data.size());
    c.setInput(&in);
    c.compress();
    libvesk::SHA1 sha;
    for (char ch : item.data) sha.put(ch);
    const std::string digest(sha.digest(), 20);
    c.finishSegment(item.checksum ? digest.data() : nullptr);
    return digest;
  }
  void finishBlock() { c.finishBlock(); }
  size_t size() const { return out.s.size(); }
  const std::string& bytes() const { return out.s; }

 private:
  libvesk::StringWriter out;
  libvesk::Compressor c;
  bool first = true;
};

// An archive with one block per entry of blocks, each at level 1 with a
// locator tag, holding the given items as its segments.
inline std::string makeArchive(const std::vector<std::vector<Item>>& blocks) {
  ArchiveWriter w;
  for (const std::vector<Item>& block : blocks) {
    w.writeLocatorTag();
    w.beginBlock(1);
    for (const Item& item : block) w.add(item);
    w.finishBlock();
  }
  return w.bytes();
}

// Per block: "level N" (the built-in model its description equals, 0 for
// none), then per segment "name|comment", with "#" appended when the segment
// carries a checksum.
typedef std::vector<std::vector<std::string>> Layout;

// The blocks of an archive and the headers of their segments, read without
// decoding. A failure of the library is returned as one last block holding
// "error: " and the message.
inline Layout layoutOf(const std::string& archive) {
  Layout layout;
  vesktest::VectorReader in(vesktest::toBytes(archive));
  libvesk::Decompressor d;
  d.setInput(&in);
  std::string msg = vesktest::errorOf([&] {
    while (d.seekBlock()) {
      layout.push_back({"level " + std::to_string(d.builtinModel())});
      vesktest::VectorWriter name, comment;
      while (d.nextSegment(&name)) {
        d.readSegmentComment(&comment);
        char trailer[21];
        d.readSegmentTrailer(trailer);
        layout.back().push_back(vesktest::toString(name.bytes) + "|" +
                                vesktest::toString(comment.bytes) + (trailer[0] ? "#" : ""));
        name.bytes.clear();
        comment.bytes.clear();
      }
    }
  });
  if (!msg.empty()) layout.push_back({"error: " + msg});
  return layout;
}

// Offsets of the locator tags in an archive: where its blocks begin.
inline std::vector<size_t> blockStarts(const std::string& archive) {
  const std::string tag(reinterpret_cast<const char*>(libvesk::LOCATOR_TAG),
                        libvesk::LOCATOR_TAG_SIZE);
  std::vector<size_t> starts;
  for (size_t p = archive.find(tag); p != std::string::npos; p = archive.find(tag, p + 1))
    starts.push_back(p);
  return starts;
}

// Like run(), but standard input is a pipe fed with input (so the program
// cannot learn its size), and standard output goes to stdoutPath ("" for a
// file whose content is returned, BROKEN_PIPE for a pipe nobody reads).
const char* const BROKEN_PIPE = "|";
inline Result runPiped(const std::string& dir, const std::vector<std::string>& args,
                       const std::string& input, const std::string& stdoutPath = "") {
  Result r;
  std::string out = stdoutPath.empty() ? dir + "/.stdout" : stdoutPath;
  std::string err = dir + "/.stderr";
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return r;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[1]);
    signal(SIGPIPE, SIG_DFL);
    if (chdir(dir.c_str()) != 0) _exit(126);
    int fo;
    int gone[2];
    if (stdoutPath == BROKEN_PIPE && pipe(gone) == 0) {
      close(gone[0]);
      fo = gone[1];
    } else {
      fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fo < 0 || fe < 0) _exit(126);
    dup2(fds[0], 0);
    dup2(fo, 1);
    dup2(fe, 2);
    clitest::execMvesk(args);
  }
  close(fds[0]);
  // The inputs of these tests fit into a pipe's buffer, but write in a loop
  // all the same; a reader that stops early ends the writing.
  signal(SIGPIPE, SIG_IGN);
  for (size_t done = 0; done < input.size();) {
    ssize_t n = write(fds[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  close(fds[1]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  if (stdoutPath.empty()) {
    r.out = readFile(out);
    std::remove(out.c_str());
  }
  r.err = readFile(err);
  std::remove(err.c_str());
  return r;
}

// The lines of text, without their newlines.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    v.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return v;
}

// A compression job's start or end as its -v lines show it: "Compressing
// NAME SIZE -> PATH" when it starts and "NAME GOT -> PATH COUNT" when its
// segment is done. Jobs are told apart by PATH (a temporary file, or the
// output of a part 0).
struct Event {
  bool start;
  std::string what;  // NAME as printed (with "+OFFSET" for a start inside a file)
  std::string path;
};

inline std::vector<Event> compressionEvents(const std::string& err) {
  std::vector<Event> events;
  for (const std::string& line : lines(err)) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::string left = line.substr(0, arrow), right = line.substr(arrow + 4);
    size_t blank = left.rfind(' ');
    if (blank == std::string::npos) continue;
    Event e;
    e.start = left.compare(0, 12, "Compressing ") == 0;
    e.what = e.start ? left.substr(12, blank - 12) : left.substr(0, blank);
    e.path = e.start ? right : right.substr(0, right.rfind(' '));
    events.push_back(e);
  }
  return events;
}

// The most jobs that were between their start and end lines at one time.
inline int mostAtOnce(const std::vector<Event>& events) {
  int now = 0, most = 0;
  for (const Event& e : events) {
    now += e.start ? 1 : -1;
    if (now > most) most = now;
  }
  return most;
}

// True when anything, a dangling link included, stands at path.
inline bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Names in a directory, sorted, "." and ".." left out.
inline std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets an environment variable for the life of the object (nullptr: unset).
class ScopedEnv {
 public:
  ScopedEnv(const char* name_, const char* value) : name(name_) {
    const char* old = std::getenv(name_);
    hadOld = old != nullptr;
    if (old) oldValue = old;
    if (value)
      setenv(name_, value, 1);
    else
      unsetenv(name_);
  }
  ~ScopedEnv() {
    if (hadOld)
      setenv(name.c_str(), oldValue.c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name, oldValue;
  bool hadOld = false;
};

}  // namespace clitest

#endif  // VESK_TESTS_CLI_ARCHIVES_H
