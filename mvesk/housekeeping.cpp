// File housekeeping at the end of a run (housekeeping.h): deleting files and
// appending a temporary file to its output, on the main thread.
#include "mvesk/housekeeping.h"

#include <cerrno>
#include <cstdio>

#include "mvesk/files.h"
#include "mvesk/interrupt.h"
#include "mvesk/messages.h"
#include "mvesk/platform.h"

bool exists(const std::string& name) {
  FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

void deleteFile(Run& run, const std::string& name) {
  if (run.settings.verbose && exists(name)) say("Deleting " + printable(name) + "\n");
  // A name already gone is no failure; one the system will not remove (a
  // sticky directory, a read-only one) is.
  if (std::remove(name.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    saySystemError(printable(name), err);
    run.anyFailure = true;
  }
}

bool append(Run& run, const std::string& to, const std::string& from, bool stored,
            const std::string* shownTo) {
  const std::string shown = shownTo ? *shownTo : shownOutput(to);
  if (run.settings.verbose) say("Appending to " + shown + " from " + printable(from) + "\n");
  FILE* in = from.empty() ? stdin : std::fopen(from.c_str(), "rb");
  if (!in) {
    int err = errno;
    saySystemError(shown, err);
    return false;
  }
  FILE* out = to.empty() ? stdout
              : stored   ? openBelowCurrentDir(to, true)
                         : openForWriting(to, true);
  if (!out) {
    const char* reason = openFailureReason(errno);
    say(shown + ": " + reason + "\n");
    if (in != stdin) std::fclose(in);
    return false;
  }
  // A failed append is undone, so the output stays what it was: a prefix.
  const int64_t before = out == stdout ? -1 : fileSize(out);
  const std::string* failed = nullptr;  // the name of the stream that failed
  int err = 0;
  bool stopped = false;  // the run is being stopped: undone, without a message
  char buf[4096];
  for (;;) {
    if (stopSignal(run) != 0) {
      failed = &to, stopped = true;
      break;
    }
    size_t got = std::fread(buf, 1, sizeof buf, in);
    if (got == 0) break;
    if (std::fwrite(buf, 1, got, out) != got) {
      failed = &to, err = errno;
      break;
    }
  }
  if (!failed && std::ferror(in)) failed = &from, err = errno;
  if (!failed && (std::fflush(out) != 0 || std::ferror(out))) failed = &to, err = errno;
  if (out != stdout) {
    if (failed && before >= 0) truncateFile(out, before);
    if (std::fclose(out) != 0 && !failed) failed = &to, err = errno;
  }
  // A temporary file is the program's own affair: a failure names the output.
  if (failed && !stopped) saySystemErrorOnce(shown, err);
  if (in != stdin) {
    std::fclose(in);
    if (!failed) deleteFile(run, from);
  }
  return !failed;
}
