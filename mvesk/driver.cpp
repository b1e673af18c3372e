// The program's entry: reads the command line into the settings and the input
// list, measures the inputs, derives the default block size, echoes the
// settings under -v and hands over to the command.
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
#include "mvesk/assemble.h"
#include "mvesk/collisions.h"
#include "mvesk/files.h"
#include "mvesk/interrupt.h"
#include "mvesk/listing.h"
#include "mvesk/messages.h"
#include "mvesk/plan.h"
#include "mvesk/platform.h"
#include "mvesk/run.h"
#include "mvesk/scheduler.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

const char helpText[] = "mvesk " LIBVESK_VERSION_STRING
                        " - Parallel VESK compressor\n"
                        "\n"
                        "Usage: mvesk [-options]... [files]...\n"
                        "Default is to compress, replacing each file with file.vesk\n"
                        "If no files are specified, then compress stdin to stdout. Options:\n"
                        "-123  Compress fast, mid, or max (default -2 = mid)\n"
                        "-bN   Compress in N byte blocks, -b0=infinite (default = size/threads)\n"
                        "-c    Concatenate to standard output, keep input files\n"
                        "-d    Decompress, replacing file.vesk with file\n"
                        "-e    Extract to current directory using saved names, keep input files\n"
                        "-h    Help (print this message)\n"
                        "-k    Keep (don't delete) input files\n"
                        "-l    List compressed file contents\n"
                        "-mN   Memory limit of N MB (default -m500)\n"
                        "-tN   (De)compress blocks in parallel using N Threads (default -t2)\n"
                        "-v    Verbose\n"
                        "-x    Extract to original directory using saved paths, keep input files\n"
                        "--    Stop option processing\n";

// An option value read as atoi reads it: leading blanks, an optional sign,
// the digits up to the first non-digit, 0 when there are none. A value beyond
// the range of int is held at its nearest limit instead of wrapping.
int optionValue(const char* s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool negative = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  int64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s)
    if (v <= 2147483648) v = v * 10 + (*s - '0');
  if (negative) v = -v;
  if (v > 2147483647) return 2147483647;
  if (v < -2147483647 - 1) return -2147483647 - 1;
  return int(v);
}

// Line ends are translated only where the system does that; elsewhere this
// does nothing.
void setBinary(FILE* f) {
#ifdef _WIN32
  _setmode(_fileno(f), _O_BINARY);
#else
  (void)f;
#endif
}

// Reads the arguments after the program name into settings.
void parseArguments(Settings& settings, int argc, char** argv) {
  bool options = true;
  for (int a = 1; a < argc; ++a) {
    const char* arg = argv[a];
    // While options are read, "-" alone is an empty group: it names no file.
    if (!options || arg[0] != '-') {
      settings.files.push_back(FileEntry{arg, -1});
      continue;
    }
    for (const char* c = arg + 1; *c; ++c) {
      switch (*c) {
        case 'd': settings.mode = Mode::DECOMPRESS; break;
        case 'e': settings.mode = Mode::EXTRACT; break;
        case 'l': settings.mode = Mode::LIST; break;
        case 'x': settings.mode = Mode::EXTRACT_PATHS; break;
        case 'c': settings.concat = true; break;
        case 'k': settings.keep = true; break;
        case 'v': settings.verbose = true; break;
        case 'b': settings.blocksize = optionValue(c + 1); goto nextArgument;
        case 'm': settings.memlimit = optionValue(c + 1); goto nextArgument;
        case 't': settings.threads = optionValue(c + 1); goto nextArgument;
        case '-': options = false; break;
        default:
          // A digit names a built-in level; any other letter, or a level the
          // library does not have, is no option.
          if (*c < '1' || *c > '0' + libvesk::builtinLevels()) usage();
          settings.mode = Mode::COMPRESS;
          settings.level = *c - '0';
      }
    }
  nextArgument:;
  }
}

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
      saySystemError(printable(e.filename), ESPIPE);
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
      saySystemError(printable(e.filename), err);
      // A directory opens on some systems but can never be read as an input.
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
void takeEachInputOnce(std::vector<FileEntry>& files) {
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
    say(printable(files[i].filename) + ": the same file as " + printable(first.first->second) +
        ", taken once\n");
    files.erase(files.begin() + ptrdiff_t(i));
  }
}

void echoSettings(const Settings& settings) {
  std::string line;
  char buf[200];
  std::snprintf(buf, sizeof buf, " -%c -b%d %s %s -m%d -t%d -v", settings.option(),
                settings.blocksize, settings.concat ? "-c" : "", settings.keep ? "-k" : "",
                settings.memlimit, settings.threads);
  line = printable(settings.program);
  line += buf;
  for (const FileEntry& e : settings.files) line += " " + printable(e.filename);
  line += "\n\n";
  say(line);
}

// The steps of a compression, decompression or extraction run once the inputs
// are measured; returns the exit status.
int planAndRunJobs(Run& run, double startTime) {
  catchStopSignals(run);
  if (run.settings.compressing())
    planCompression(run);
  else
    planDecompression(run);
  refuseCollisions(run);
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

void usage() {
  std::fputs(helpText, stderr);
  std::exit(1);
}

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
  parseArguments(settings, argc, argv);
  if (settings.threads < 1) usage();
  // Compressed data are never written to a terminal, where they help no one
  // and may upset it: with no file names, or with -c, they would go there.
  if (settings.compressing() && (settings.files.empty() || settings.concat) && isTerminal(stdout)) {
    say("mvesk: compressed data not written to a terminal (redirect standard output)\n");
    return 1;
  }
  if (settings.files.empty()) {
    settings.threads = 1;
    settings.files.push_back(FileEntry{"", -1});
  }
  settings.keep = settings.keep || settings.concat || settings.extracting();
  // The scheduler waits on at most 64 threads at a time.
  if (settings.threads > 64) settings.threads = 64;
  readUmask();
  // A write beyond a file-size limit fails like one to a full disk.
  ignoreFileSizeSignal();
  if (!settings.listing()) setBinary(stdout);
  setBinary(stdin);
  measureInputs(run);
  if (!settings.listing() && !settings.concat) takeEachInputOnce(settings.files);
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
