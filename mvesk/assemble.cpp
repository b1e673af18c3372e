// The end of a compression, decompression or extraction run, on the main
// thread after every worker ended: the temporary files of the later parts are
// appended to their outputs in list order, the inputs that were replaced are
// deleted, and the summary is printed under -v.
//
// No data may be lost on the way. An output is only ever assembled as a
// prefix without holes: once one of its parts failed, its later parts are
// dropped. An input is deleted only when every output made from it is
// complete (and, for an archive, when planning walked it to its end), and
// only after those outputs reached stable storage. Anything less is reported:
// every such case also makes the exit status 1.
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "mvesk/driver.h"
#include "mvesk/files.h"
#include "mvesk/interrupt.h"
#include "mvesk/messages.h"
#include "mvesk/platform.h"

namespace {

// Gives a complete output what it takes over from its input (mode, times). A
// failure is reported but fails nothing: the data are all there.
void takeOverMetadata(const FileEntry& input, const OutputFile& output) {
  if (output.path.empty()) return;  // standard output
  if (!copyMetadata(input.stamp, output.path, output.stored)) {
    const int err = errno;
    say(printable(output.path) + ": cannot set mode and times: " + std::strerror(err) + "\n");
  }
}

// The output of the parts headed by the part-0 job: where it actually wrote
// when it opened something, else the planned name.
std::string outputOf(const Run& run, const Job& head) {
  const Destination& d = destinationOf(run, head);
  return d.opened ? d.path : head.output;
}

bool compressing(const Settings& settings) {
  return settings.command >= '1' && settings.command <= '3';
}

// True when the file at an input's name is no longer the one measured at the
// start: another file, gone, or of another size or modification time.
bool changedSinceMeasured(const FileEntry& entry) {
  const FileStatus& then = entry.stamp;
  if (!then.regular) return false;  // a pipe or device has nothing to compare
  const FileStatus now = statusOf(entry.filename, true);
  return !now.exists || now.device != then.device || now.inode != then.inode ||
         now.size != then.size || now.mtime != then.mtime;
}

}  // namespace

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

bool append(Run& run, const std::string& to, const std::string& from, bool stored) {
  if (run.settings.verbose)
    say("Appending to " + printable(to) + " from " + printable(from) + "\n");
  FILE* in = from.empty() ? stdin : std::fopen(from.c_str(), "rb");
  if (!in) {
    int err = errno;
    saySystemError(printable(from), err);
    return false;
  }
  FILE* out = to.empty() ? stdout : stored ? openBelowCurrentDir(to, true) : openForWriting(to, true);
  if (!out) {
    const char* reason = openFailureReason(errno);
    say(printable(to) + ": " + reason + "\n");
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
  if (failed && !stopped) saySystemError(failed == &to ? shownOutput(to) : shownInput(from), err);
  if (in != stdin) {
    std::fclose(in);
    if (!failed) deleteFile(run, from);
  }
  return !failed;
}

void finishRun(Run& run, double startTime) {
  const Settings& settings = run.settings;
  const std::vector<Job>& jobs = run.jobs;
  const size_t n = jobs.size();

  // Assembly. The job that opened an output is the head of its later parts
  // (Job::head). That is a part-0 job, or, when
  // a stored name starts a new file in the middle of a block, the job of that
  // block. complete[g], for a head g: every part of its output so far is in
  // place; it starts out as the head's own success.
  std::vector<char> complete(n, 0);
  for (size_t i = 0; i < n; ++i) complete[i] = jobs[i].state == SUCCEEDED;
  for (size_t i = 0; i < n; ++i) {
    const Job& job = jobs[i];
    if (job.part == 0) continue;
    assert(size_t(job.head) < i);
    const size_t g = size_t(job.head);
    if (!run.temp.exists()) {
      complete[g] = 0;
      continue;
    }
    const std::string t = run.temp.name(job.id);
    if (complete[g] && job.state == SUCCEEDED && stopSignal(run) == 0) {
      const Destination& d = destinationOf(run, jobs[g]);
      if (!append(run, d.path, t, d.stored)) {
        complete[g] = 0;
        run.anyFailure = true;
      }
    } else {
      // After a missing part the output ends; later parts would leave a hole.
      complete[g] = 0;
      deleteFile(run, t);
    }
  }
  if (run.temp.exists()) {
    for (const Job& job : jobs)
      if (job.part > 0) std::remove(run.temp.name(job.id).c_str());  // left by failed appends
    run.temp.remove();
  }

  // A compression's output that is not complete is removed: a shorter
  // archive would still list and decode as though it were the whole input.
  // A decompression keeps its correct beginning, named incomplete below,
  // unless the run is being stopped: then nothing incomplete stays. From here
  // on every output is settled.
  const bool stopping = stopSignal(run) != 0;
  std::vector<char> removed(n, 0);  // by head: its incomplete output was removed
  if (compressing(settings) || stopping) {
    for (size_t g = 0; g < n; ++g) {
      const Destination& d = destinationOf(run, jobs[g]);
      if (complete[g] || !d.opened || d.path.empty()) continue;
      if (std::remove(d.path.c_str()) == 0 || errno == ENOENT) {
        removed[g] = 1;
      } else {
        const int err = errno;
        saySystemError(printable(d.path), err);
      }
    }
  }
  settleAll(run);
  if (stopping) return;  // every input is kept; the caller says why

  // Complete outputs take over their input's mode and times (for -d, -e and
  // -x the archive's), now that nothing more is written to them, and before
  // they are synced. Incomplete ones keep the private mode they were made
  // with and the time they were written, so that nothing takes them for the
  // real thing.
  for (size_t i = 0; i < n; ++i) {
    const Destination& d = destinationOf(run, jobs[i]);
    const FileEntry& input = jobs[i].inputs[0];
    for (const OutputFile& f : d.finished) takeOverMetadata(input, f);
    if (d.opened && complete[i]) takeOverMetadata(input, d);
  }

  // The inputs. Each is decided once, at the first job that began at its
  // first byte: one that changed while it was read is kept (and named, also
  // under -k); otherwise, unless kept anyway, it is deleted when it is a
  // regular file and every output made from it is complete and on stable
  // storage.
  std::vector<char> named(n, 0);  // by head: its output was named incomplete
  std::map<std::string, std::vector<size_t>> readers;  // input -> jobs reading it
  for (size_t i = 0; i < n; ++i)
    for (const FileEntry& in : jobs[i].inputs)
      if (!in.filename.empty()) readers[in.filename].push_back(i);
  std::set<std::string> decided;
  for (const Job& job : jobs) {
    for (size_t k = 0; k < job.inputs.size() && stopSignal(run) == 0; ++k) {
      const FileEntry& entry = job.inputs[k];
      const std::string& input = entry.filename;
      if (input.empty() || (k == 0 && job.start != 0)) continue;
      if (!decided.insert(input).second) continue;
      long incomplete = -1;
      std::set<size_t> outputs;  // heads of the outputs made from input
      for (size_t r : readers[input]) {
        const size_t g = size_t(jobs[r].head);
        outputs.insert(g);
        if (!complete[g] || !jobs[r].archiveComplete) {
          incomplete = long(g);
          break;
        }
      }
      if (incomplete >= 0 && !settings.keep) {
        const Job& head = jobs[size_t(incomplete)];
        const std::string out = shownOutput(outputOf(run, head));
        say("keeping " + printable(input) + ": " +
            (removed[size_t(incomplete)] ? "removed " + out + ", which is incomplete\n"
             : destinationOf(run, head).opened ? out + " is incomplete\n"
                                          : out + " was not created\n"));
        named[size_t(incomplete)] = 1;
        run.anyFailure = true;
        continue;
      }
      if (changedSinceMeasured(entry)) {
        say(settings.keep ? printable(input) + " changed while it was read\n"
                          : "keeping " + printable(input) + ": it changed while it was read\n");
        run.anyFailure = true;
        continue;
      }
      if (settings.keep) continue;
      if (!entry.stamp.regular || !statusOf(input, false).regular) {
        say("keeping " + printable(input) + ": not a regular file\n");
        continue;
      }
      bool synced = true;
      for (size_t g : outputs) {
        const std::string out = outputOf(run, jobs[g]);
        if (!out.empty() && !syncToDisk(out)) {
          const int err = errno;
          saySystemError(printable(out), err);
          say("keeping " + printable(input) + ": " + printable(out) + " is not safely on disk\n");
          run.anyFailure = true;
          synced = false;
          break;
        }
      }
      if (synced) deleteFile(run, input);
    }
  }

  // Outputs left incomplete that no line above has named yet.
  for (size_t g = 0; g < n; ++g) {
    if (complete[g] || named[g] || !destinationOf(run, jobs[g]).opened) continue;
    if (removed[g])
      say("removed " + printable(outputOf(run, jobs[g])) + ", which is incomplete\n");
    else
      say(shownOutput(outputOf(run, jobs[g])) + " is incomplete\n");
  }

  for (size_t i = 0; i < n; ++i) {
    if (jobs[i].state == SUCCEEDED) continue;
    run.anyFailure = true;
    if (settings.verbose) {
      say("failed: ");
      printJob(jobs[i], int(i));
    }
  }
  if (settings.verbose)
    sayf("%1.0f seconds\n", double(std::time(nullptr)) - startTime);
}
