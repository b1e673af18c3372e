// The program's entry: reads the command line into the settings and the input
// list (options.cpp), measures the inputs, derives the default block size,
// echoes the settings under -v and hands over to the command. The standard
// streams carry bytes as they are: this system translates no line ends.
//
// mveskMain makes the run's state, one Run, and passes it to each step; see
// run.h for who may write what in it and when.
#include "mvesk/driver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <utility>

#include "libvesk/libvesk.h"
#include "libvesk/vesk.h"
#include "mvesk/assemble.h"
#include "mvesk/collisions.h"
#include "mvesk/files.h"
#include "mvesk/interrupt.h"
#include "mvesk/listing.h"
#include "mvesk/messages.h"
#include "mvesk/options.h"
#include "mvesk/plan.h"
#include "mvesk/platform.h"
#include "mvesk/run.h"
#include "mvesk/scheduler.h"

namespace {

// Opens each named input to learn its size. An input that cannot be opened is
// reported and dropped; one whose size the system cannot tell is reported and
// kept with size -1.
//
// A named pipe is not opened here: its job must be its only reader. Between a
// measuring open and the job's own, the pipe would have no reader, so a writer
// that writes then dies of SIGPIPE and the job waits for a writer that is
// gone. Its size is unknown, as a seek on it would say.
void measureInputs(Run& run) {
  std::vector<FileEntry>& files = run.settings.files;
  bool replaced;  // never set: nothing is planned yet
  for (size_t i = 0; i < files.size();) {
    FileEntry& e = files[i];
    if (e.filename.empty()) {
      ++i;
      continue;
    }
    if (isNamedPipe(e.filename)) {
      e.stamp = statusOf(e.filename, true);
      if (!run.settings.quiet) saySystemError(printable(e.filename), ESPIPE);
      ++i;
      continue;
    }
    // Whatever the name holds, the open does not wait (a FIFO put there
    // meanwhile would wait for a writer).
    FILE* f = openInput(e.filename, FileStatus(), &replaced);
    if (!f) {
      int err = errno;
      saySystemError(printable(e.filename), err);
      run.anyFailure = true;
      files.erase(files.begin() + ptrdiff_t(i));
      continue;
    }
    e.stamp = statusOf(f);
    errno = 0;
    e.size = fileSize(f);
    std::fclose(f);
    if (e.size < 0) {
      int err = errno;
      // A directory opens on some systems but can never be read as an input;
      // any other file of unknown size is read all the same.
      if (err == EISDIR || !run.settings.quiet) saySystemError(printable(e.filename), err);
      if (err == EISDIR) {
        run.anyFailure = true;
        files.erase(files.begin() + ptrdiff_t(i));
        continue;
      }
    }
    ++i;
  }
}

// Without -c, a file named twice (under the same name or another) is taken
// once: compressing or decoding it twice would make one output of it twice
// and then delete it. Under -c each naming is read again, as a concatenation
// asks, and nothing is deleted.
void takeEachInputOnce(std::vector<FileEntry>& files, bool quiet) {
  std::map<std::pair<uint64_t, uint64_t>, std::string> seen;  // file -> the name it came as
  for (size_t i = 0; i < files.size();) {
    const FileStatus& s = files[i].stamp;
    if (!s.exists) {
      ++i;
      continue;
    }
    auto first = seen.emplace(std::make_pair(s.device, s.inode), files[i].filename);
    if (first.second) {
      ++i;
      continue;
    }
    if (!quiet)
      say(printable(files[i].filename) + ": the same file as " + printable(first.first->second) +
          ", taken once\n");
    files.erase(files.begin() + ptrdiff_t(i));
  }
}

void echoSettings(const Settings& settings) {
  std::string line;
  char buf[200];
  // -f, shown only when given, shares the field of -k.
  const char* keep = settings.keep ? (settings.force ? "-k -f" : "-k") : settings.force ? "-f" : "";
  std::snprintf(buf, sizeof buf, " %s -b%d %s %s -m%d -t%d -v", settings.option().c_str(),
                settings.blocksize, settings.concat ? "-c" : "", keep, settings.memlimit,
                settings.threads);
  line = printable(settings.program);
  line += buf;
  for (const FileEntry& e : settings.files) line += " " + printable(e.filename);
  line += "\n\n";
  say(line);
}

// Reads the command line into settings and *request; false when it cannot
// be followed, which has been told in one line and a hint.
bool readCommandLine(Settings& settings, int argc, char** argv, Request* request) {
  try {
    *request = parseArguments(settings, argc, argv);
    return true;
  } catch (const UsageError& e) {
    say("mvesk: " + printable(e.text) + "\nTry 'mvesk -h'.\n");
    return false;
  }
}

// Writes text (the help or the version) on standard output; returns the
// exit status, which says whether it got there.
int printOnStandardOutput(const std::string& text) {
  return std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
}

// Compressed data are never written to a terminal, where they help no one
// and may upset it, nor read from one, where they cannot come from: a run
// that would do either is refused in one line.
bool terminalsAllowRun(const Settings& settings) {
  const bool standardStreams = settings.files.empty() || settings.concat;
  if (settings.compressing() && standardStreams && isTerminal(stdout)) {
    say("mvesk: compressed data not written to a terminal (redirect standard output)\n");
    return false;
  }
  if (!settings.compressing() && settings.files.empty() && isTerminal(stdin)) {
    say("mvesk: compressed data not read from a terminal (redirect standard input)\n");
    return false;
  }
  return true;
}

// The steps of a compression, decompression or extraction run once the inputs
// are measured; returns the exit status.
int planAndRunJobs(Run& run, double startTime) {
  catchStopSignals(run);
  if (run.settings.compressing())
    planCompression(run);
  else
    planDecompression(run);
  // A test creates nothing that could collide.
  if (!run.settings.testing()) refuseCollisions(run);
  // Planning writes nothing, so a stop during it has nothing to undo.
  if (stopSignal(run) == 0) {
    runJobs(run);
    finishRun(run, startTime);
  }
  releaseStopSignals(run);
  if (const int signo = stopSignal(run)) {
    say(std::string("mvesk: stopped by ") + signalName(signo) +
        "; inputs kept, incomplete outputs removed\n");
    return 128 + signo;
  }
  return run.anyFailure ? 1 : 0;
}

}  // namespace

int defaultBlockSize(const std::vector<FileEntry>& files, int threads) {
  int64_t total = 0;
  for (const FileEntry& e : files) {
    if (e.size < 0) return 0;
    total += e.size;
  }
  int64_t b = (total + threads - 1) / threads;
  if (b < 4096) return 4096;
  if (b >= 2147483647) return 2147483647;
  return int(b);
}

int mveskMain(int argc, char** argv) {
  const double startTime = double(std::time(nullptr));
  Run run;
  Settings& settings = run.settings;
  if (argc > 0 && argv[0]) settings.program = argv[0];
  Request request;
  if (!readCommandLine(settings, argc, argv, &request)) return 1;
  switch (request) {
    case Request::RUN: break;
    case Request::HELP: return printOnStandardOutput(helpText);
    case Request::VERSION:
      return printOnStandardOutput(std::string("mvesk " LIBVESK_VERSION_STRING "\nlibvesk ") +
                                   vesk_version() + "\n");
  }
  if (!terminalsAllowRun(settings)) return 1;
  if (settings.files.empty()) {
    settings.threads = 1;
    settings.files.push_back(FileEntry{"", -1});
  }
  settings.keep = settings.keep || settings.concat || settings.extracting() || settings.testing();
  // The scheduler waits on at most 64 threads at a time.
  if (settings.threads > 64) settings.threads = 64;
  readUmask();
  // A write beyond a file-size limit fails like one to a full disk.
  ignoreFileSizeSignal();
  measureInputs(run);
  if (!settings.listing() && !settings.concat) takeEachInputOnce(settings.files, settings.quiet);
  if (settings.blocksize < 0 && settings.compressing())
    settings.blocksize = defaultBlockSize(settings.files, settings.threads);
  if (settings.verbose) echoSettings(settings);

  if (settings.listing()) {
    for (const FileEntry& e : settings.files)
      if (!listArchive(e.filename)) run.anyFailure = true;
    return run.anyFailure ? 1 : 0;
  }
  return planAndRunJobs(run, startTime);
}
