// The end of a compression, decompression or extraction run, on the main
// thread after every worker ended: the temporary files of the later parts are
// appended to their outputs in list order, the inputs that were replaced are
// deleted, and the summary is printed under -v.
//
// No data may be lost on the way. An output is only ever assembled as a
// prefix without holes: once one of its parts failed, its later parts are
// dropped. Every named output was written beside its name (jobs.cpp) and is
// put in place here, once complete and on stable storage, by a rename over
// its name: whatever stood there before is replaced only by a complete
// output, and stays as it was otherwise. An input is deleted only when every
// output made from it is complete (and, for an archive, when planning walked
// it to its end), and only after those outputs reached stable storage.
// Anything less is reported: every such case also makes the exit status 1.
#include "mvesk/assemble.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "mvesk/files.h"
#include "mvesk/housekeeping.h"
#include "mvesk/interrupt.h"
#include "mvesk/messages.h"
#include "mvesk/plan.h"
#include "mvesk/platform.h"

namespace {

// Gives a complete output what it takes over from its input (mode, times),
// while it still waits beside its name. A failure is a warning (unless
// quiet) but fails nothing: the data are all there.
void takeOverMetadata(const FileEntry& input, const OutputFile& output, bool quiet) {
  if (output.path.empty()) return;  // standard output
  if (!copyMetadata(input.stamp, output.writing, output.stored) && !quiet) {
    const int err = errno;
    say(printable(output.path) + ": cannot set mode and times: " + std::strerror(err) + "\n");
  }
}

// What became of an output that a job opened.
enum class Fate {
  IN_PLACE,  // complete, under its name
  PREFIX,    // a decompression's correct beginning, under its name
  REMOVED,   // incomplete and dropped; nothing stood at its name
  OLD_KEPT,  // incomplete and dropped; the file that stood at its name is as it was
  FAILED,    // complete, but it could not be put in place (said why)
};

// Settles one output: puts it in place when complete, else keeps a correct
// beginning (keepPrefix) where nothing stands at its name, else drops it.
// durable: its data must reach stable storage, its input being deleted
// afterwards (see putInPlace). quiet: no warning.
Fate settle(const OutputFile& f, const FileEntry& input, bool complete, bool keepPrefix,
            bool durable, bool quiet) {
  if (complete) {
    takeOverMetadata(input, f, quiet);
    if (putInPlace(f.writing, f.path, f.stored, true, durable, f.synced)) return Fate::IN_PLACE;
    const int err = errno;
    say(printable(f.path) + ": " + openFailureReason(err) + "\n");
    removeBeside(f.writing, f.stored);
    return Fate::FAILED;
  }
  if (keepPrefix && !regularFileAt(f.path, f.stored) &&
      putInPlace(f.writing, f.path, f.stored, false, durable, false))
    return Fate::PREFIX;
  removeBeside(f.writing, f.stored);
  return regularFileAt(f.path, f.stored) ? Fate::OLD_KEPT : Fate::REMOVED;
}

// The output of the parts headed by the part-0 job: where it actually wrote
// when it opened something, else the planned name.
std::string outputOf(const Run& run, const Job& head) {
  const Destination& d = run.destination(head);
  return d.opened ? d.path : head.output;
}

// True when the file at an input's name is no longer the one measured at the
// start: another file, gone, or of another size or modification time.
bool changedSinceMeasured(const FileEntry& entry) {
  const FileStatus& then = entry.stamp;
  if (!then.regular) return false;  // a pipe or device has nothing to compare
  const FileStatus now = statusOf(entry.filename, true);
  return !now.exists || now.device != then.device || now.inode != then.inode ||
         now.size != then.size || now.mtime != then.mtime ||
         (then.birth >= 0 && now.birth >= 0 && now.birth != then.birth);
}

// What finishRun learns of the outputs, by the index of the job that heads
// them (Job::head; entries of the other jobs stay unused).
struct Assembly {
  explicit Assembly(size_t n) : complete(n, 0), dropped(n, 0), fate(n, Fate::PREFIX), named(n, 0) {}
  // Every part of the output so far is in place; it starts out as the head's
  // own success.
  std::vector<char> complete;
  // A job of the output read a replaced input.
  std::vector<char> dropped;
  // What became of the output; standard output keeps what it got.
  std::vector<Fate> fate;
  // A line has named the output incomplete.
  std::vector<char> named;
};

// Holds each piece that continues an item after a piece of unknown length
// (Job::continuesAt) to where the job before it ended that item, now that
// both decoded: a job whose piece does not start there is failed, with the
// line a hole gives, so that its output stops before it.
void checkContinuations(Run& run) {
  std::vector<Job>& jobs = run.jobs;
  for (size_t i = 1; i < jobs.size(); ++i) {
    Job& job = jobs[i];
    if (job.continuesAt < 0 || job.state != SUCCEEDED || jobs[i - 1].state != SUCCEEDED) continue;
    // Planning marks only a block that follows another of its archive.
    assert(jobs[i - 1].inputs[0].filename == job.inputs[0].filename);
    const int64_t end = run.destination(jobs[i - 1]).itemEnd;
    if (end == job.continuesAt) continue;
    say(holeMessage(job.inputs[0].filename, blockNumber(run, job), end, job.continuesAt));
    job.state = FAILED;
    run.anyFailure = true;
  }
}

// Appends each later part to its output. The job that opened an output is
// the head of its later parts (Job::head): a part-0 job, or, when a stored
// name starts a new file in the middle of a block, the job of that block.
void appendLaterParts(Run& run, Assembly& a) {
  const std::vector<Job>& jobs = run.jobs;
  const size_t n = jobs.size();
  for (size_t i = 0; i < n; ++i) a.complete[i] = jobs[i].state == SUCCEEDED;
  for (size_t i = 0; i < n; ++i) {
    const Job& job = jobs[i];
    if (job.part == 0) continue;
    assert(size_t(job.head) < i);
    const size_t g = size_t(job.head);
    if (!run.temp.exists()) {
      a.complete[g] = 0;
      continue;
    }
    const std::string t = run.temp.name(job.id);
    if (a.complete[g] && job.state == SUCCEEDED && stopSignal(run) == 0) {
      const Destination& d = run.destination(jobs[g]);
      const std::string shown = shownOutput(d.path);
      if (!append(run, d.writing, t, d.stored, &shown)) {
        a.complete[g] = 0;
        run.anyFailure = true;
      }
    } else {
      // After a missing part the output ends; later parts would leave a hole.
      a.complete[g] = 0;
      deleteFile(run, t);
    }
  }
}

// Removes the run's temporary directory with what failed appends left in it.
void removeTemporaryFiles(Run& run) {
  if (!run.temp.exists()) return;
  for (const Job& job : run.jobs)
    if (job.part > 0) std::remove(run.temp.name(job.id).c_str());  // left by failed appends
  run.temp.remove();
}

// Settles every output. A complete one is put in place. One that is not
// complete is dropped when the run compressed (a shorter archive would still
// list and decode as though it were the whole input), when the run is being
// stopped (then nothing incomplete stays), or when a job found its input
// replaced by another file; a decompression otherwise keeps its correct
// beginning, named incomplete later, unless a file stands at its name: that
// one stays as it was. A file that one stream wrote twice is dropped as well.
void settleOutputs(Run& run, Assembly& a, bool stopping) {
  const Settings& settings = run.settings;
  const std::vector<Job>& jobs = run.jobs;
  const size_t n = jobs.size();
  for (size_t i = 0; i < n; ++i)
    if (run.destination(jobs[i]).inputReplaced) a.dropped[size_t(jobs[i].head)] = 1;
  for (size_t i = 0; i < n; ++i) {
    const Destination& d = run.destination(jobs[i]);
    const FileEntry& input = jobs[i].inputs[0];
    for (const OutputFile& f : d.finished) {
      if (f.refused) {
        removeBeside(f.writing, f.stored);
        run.anyFailure = true;
      } else if (settle(f, input, true, false, !settings.keep, settings.quiet) == Fate::FAILED) {
        run.anyFailure = true;
      }
    }
    if (!d.opened || d.path.empty()) continue;
    const bool keepPrefix = !settings.compressing() && !stopping && !a.dropped[i];
    a.fate[i] = settle(d, input, a.complete[i] && !a.dropped[i], keepPrefix, !settings.keep,
                       settings.quiet);
    if (a.fate[i] == Fate::FAILED) {
      a.complete[i] = 0;
      run.anyFailure = true;
    }
  }
  settleAll(run);
}

// How a line names the incomplete output of head g.
std::string incompleteOutput(const Run& run, const Assembly& a, size_t g) {
  const std::string out = shownOutput(outputOf(run, run.jobs[g]));
  if (!run.destination(run.jobs[g]).opened) return out + " was not created";
  switch (a.fate[g]) {
    case Fate::REMOVED: return "removed " + out + ", which is incomplete";
    case Fate::OLD_KEPT: return out + " is incomplete; the file already there is left as it was";
    case Fate::FAILED: return out + " could not be put in place";
    case Fate::PREFIX:
    case Fate::IN_PLACE: break;
  }
  return out + " is incomplete";
}

// Decides the inputs. Each is decided once, at the first job that began at
// its first byte: one that changed while it was read is kept (and named,
// also under -k); otherwise, unless kept anyway, it is deleted when it is a
// regular file and every output made from it is complete and on stable
// storage.
void decideInputs(Run& run, Assembly& a) {
  const Settings& settings = run.settings;
  const std::vector<Job>& jobs = run.jobs;
  const size_t n = jobs.size();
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
        if (!a.complete[g] || !jobs[r].archiveComplete) {
          incomplete = long(g);
          break;
        }
      }
      if (incomplete >= 0 && !settings.keep) {
        if (!jobs[size_t(incomplete)].outputExists)
          say("keeping " + printable(input) + ": " + incompleteOutput(run, a, size_t(incomplete)) +
              "\n");
        a.named[size_t(incomplete)] = 1;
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
        if (!settings.quiet) say("keeping " + printable(input) + ": not a regular file\n");
        continue;
      }
      bool synced = true;
      for (size_t g : outputs) {
        const std::string out = outputOf(run, jobs[g]);
        if (!out.empty() && !syncDirectoryOf(out)) {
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
}

// Names the outputs left incomplete that no line has named yet.
void nameIncompleteOutputs(const Run& run, const Assembly& a) {
  for (size_t g = 0; g < run.jobs.size(); ++g) {
    if (a.complete[g] || a.named[g] || !run.destination(run.jobs[g]).opened) continue;
    say(incompleteOutput(run, a, g) + "\n");
  }
}

// Counts the failed jobs into the exit status and, under -v, lists them and
// the time the run took.
void reportJobs(Run& run, double startTime) {
  const Settings& settings = run.settings;
  const std::vector<Job>& jobs = run.jobs;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].state == SUCCEEDED) continue;
    run.anyFailure = true;
    if (settings.verbose) {
      say("failed: ");
      printJob(jobs[i], int(i));
    }
  }
  if (settings.verbose) sayf("%1.0f seconds\n", double(std::time(nullptr)) - startTime);
}

}  // namespace

void finishRun(Run& run, double startTime) {
  Assembly a(run.jobs.size());
  checkContinuations(run);
  appendLaterParts(run, a);
  removeTemporaryFiles(run);
  const bool stopping = stopSignal(run) != 0;
  settleOutputs(run, a, stopping);
  if (stopping) return;  // every input is kept; the caller says why
  decideInputs(run, a);
  nameIncompleteOutputs(run, a);
  reportJobs(run, startTime);
}
