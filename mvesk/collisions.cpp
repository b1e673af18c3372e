// Outputs that would destroy what the run reads or what another of its jobs
// writes: an output that is an input of the run (under its own name or any
// other; standard output too, when it is the file of an input), and one
// output name that two jobs would each create as their own file; and,
// unless -f is given, an output whose name a file already holds. Both are
// refused before anything runs, from the planned outputs of every job; a job
// that meets a name planning did not know (an archive of unknown size, read
// as it is decoded) is checked the same way as it opens the file, against the
// inputs, against what other jobs already claimed, and against the names its
// own earlier blocks wrote.
//
// The tables live in the run's Claims (run.h), which also says who may
// touch them when.
#include "mvesk/collisions.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "mvesk/messages.h"
#include "mvesk/platform.h"

namespace {

// The input that path names, or whose file stands at path; nullptr if none.
const std::string* inputAt(const Claims& claims, const std::string& path, const NameKey& key) {
  auto byName = claims.inputNames.find(key);
  if (byName != claims.inputNames.end()) return &byName->second;
  const FileStatus there = statusOf(path, false);
  if (!there.exists) return nullptr;
  auto byFile = claims.inputFiles.find({there.device, there.inode});
  return byFile != claims.inputFiles.end() ? &byFile->second : nullptr;
}

// Fills the input tables from the run's inputs.
void tableInputs(Claims& claims, const std::vector<FileEntry>& files) {
  claims.inputNames.clear();
  claims.inputFiles.clear();
  for (const FileEntry& f : files) {
    if (f.filename.empty()) continue;
    claims.inputNames.emplace(nameKeyOf(f.filename), f.filename);
    if (f.stamp.exists)
      claims.inputFiles.emplace(std::make_pair(f.stamp.device, f.stamp.inode), f.filename);
  }
}

std::string sourceOf(const Job& job) {
  return shownInput(job.inputs.empty() ? "" : job.inputs[0].filename);
}

void sayRefused(const std::string& path, const Job& job, const std::string& why) {
  sayOnce("refusing " + shownOutput(path) + " (from " + sourceOf(job) + "): " + why + "\n");
}

std::string isTheInput(const std::string& input) { return "it is the input " + printable(input); }

// Without -f a file already standing at an output's name is never replaced:
// true, with the line said, when one stands at path. What is not a regular
// file there (a link, a directory, a device) is refused when the output is
// opened, -f or not.
bool refusedAsExisting(const Run& run, const std::string& path) {
  if (run.settings.force || !statusOf(path, false).regular) return false;
  sayOnce("mvesk: " + shownOutput(path) + ": already exists; -f replaces it\n");
  return true;
}
std::string writesItToo(const Job& other) { return sourceOf(other) + " writes it too"; }
const char* const STORED_TWICE = "the archive stores it twice";

// Standard output is refused to every job that writes it when it is the very
// file that an input is: writing would overwrite what the run reads.
void refuseStandardOutput(Run& run, std::vector<char>& refused) {
  const std::vector<Job>& jobs = run.jobs;
  bool writes = false, reads = false;
  for (const Job& job : jobs) {
    writes = writes || job.output.empty();
    for (const FileEntry& in : job.inputs) reads = reads || in.filename.empty();
  }
  if (!writes) return;
  const FileStatus out = standardStreamFile(1);
  if (!out.exists) return;
  std::string why;
  auto byFile = run.claims.inputFiles.find({out.device, out.inode});
  if (byFile != run.claims.inputFiles.end()) {
    why = isTheInput(byFile->second);
  } else if (reads) {
    const FileStatus in = standardStreamFile(0);
    if (in.exists && in.device == out.device && in.inode == out.inode)
      why = "it is the same file as standard input";
  }
  if (why.empty()) return;
  for (size_t j = 0; j < jobs.size(); ++j) {
    if (!jobs[j].output.empty()) continue;
    sayRefused("", jobs[j], why);  // once for each input, not for each of its blocks
    refused[j] = 1;
  }
}

}  // namespace

void refuseCollisions(Run& run) {
  std::vector<Job>& jobs = run.jobs;
  Claims& claims = run.claims;
  tableInputs(claims, run.settings.files);
  claims.names.clear();

  const size_t n = jobs.size();
  std::vector<char> refused(n, 0);
  std::map<NameKey, std::vector<std::pair<size_t, std::string>>> writers;  // name -> (job, path)
  for (size_t j = 0; j < n; ++j) {
    for (const std::string& path : jobs[j].creates) {
      const NameKey key = nameKeyOf(path);
      if (const std::string* in = inputAt(claims, path, key)) {
        sayRefused(path, jobs[j], isTheInput(*in));
        refused[j] = 1;
      } else if (refusedAsExisting(run, path)) {
        refused[j] = 1;
        jobs[j].outputExists = true;
      } else {
        writers[key].push_back({j, path});
      }
    }
  }
  for (const auto& entry : writers) {
    const auto& list = entry.second;
    std::set<size_t> said;  // jobs already told about this name
    for (const auto& w : list) {
      if (said.count(w.first)) continue;
      for (const auto& other : list) {
        if (other.first == w.first) continue;
        sayRefused(w.second, jobs[w.first], writesItToo(jobs[other.first]));
        refused[w.first] = 1;
        said.insert(w.first);
        break;
      }
    }
    // One job that would write a name twice (its block stores two names that
    // land on it, such as x/a and y/a under -e) would replace its own first
    // file: refused as two jobs are.
    if (said.empty() && list.size() > 1) {
      sayRefused(list.front().second, jobs[list.front().first], STORED_TWICE);
      refused[list.front().first] = 1;
    }
    if (said.empty()) claims.names[entry.first] = {list.front().first, 0};
  }
  refuseStandardOutput(run, refused);
  // A refused job never starts, and neither do the later parts of its output.
  for (size_t j = 0; j < n; ++j) {
    if (!refused[j] && !refused[size_t(jobs[j].head)]) continue;
    jobs[j].state = FAILED;
    run.anyFailure = true;
  }
}

bool claimOutput(Run& run, const Job& job, const std::string& path, int block) {
  const std::vector<Job>& jobs = run.jobs;
  const size_t self = size_t(&job - jobs.data());
  const NameKey key = nameKeyOf(path);
  Claims& claims = run.claims;
  std::lock_guard<std::mutex> lock(claims.mutex);
  if (const std::string* in = inputAt(claims, path, key)) {
    sayRefused(path, job, isTheInput(*in));
    return false;
  }
  auto it = claims.names.find(key);
  // A name that planning did not see (read from an archive of unknown size)
  // meets the rule for existing files here; one it saw met it then.
  if (it == claims.names.end() && refusedAsExisting(run, path)) return false;
  if (it != claims.names.end() && it->second.first != self) {
    sayRefused(path, job, writesItToo(jobs[it->second.first]));
    return false;
  }
  if (it != claims.names.end() && block > 0) {
    // The name again, from another block or from the same one.
    sayRefused(path, job,
               it->second.second != block
                   ? "block " + std::to_string(it->second.second) + " writes it too"
                   : "block " + std::to_string(block) + " stores it twice");
    // The job's own entry, which only its own thread writes: the file its
    // earlier block made under the name goes too.
    for (OutputFile& f : run.destinations[self].finished)
      if (nameKeyOf(f.path) == key) f.refused = true;
    return false;
  }
  claims.names[key] = {self, block};
  return true;
}
