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
#include "mvesk/messages.h"
#include "mvesk/platform.h"

namespace {

// The output of the parts headed by the part-0 job: where it actually wrote
// when it opened something, else the planned name.
std::string outputOf(const Job& head) {
  const Destination& d = destinationOf(head);
  return d.opened ? d.path : head.output;
}

}  // namespace

bool exists(const std::string& name) {
  FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

void deleteFile(const std::string& name) {
  if (settings.verbose && exists(name)) say("Deleting " + printable(name) + "\n");
  std::remove(name.c_str());
}

bool append(const std::string& to, const std::string& from, bool stored) {
  if (settings.verbose) say("Appending to " + printable(to) + " from " + printable(from) + "\n");
  FILE* in = from.empty() ? stdin : std::fopen(from.c_str(), "rb");
  if (!in) {
    int err = errno;
    saySystemError(printable(from), err);
    return false;
  }
  FILE* out = to.empty() ? stdout : stored ? openBelowCurrentDir(to, true) : openForWriting(to, true);
  if (!out) {
    int err = errno;
    saySystemError(printable(to), err);
    if (in != stdin) std::fclose(in);
    return false;
  }
  // A failed append is undone, so the output stays what it was: a prefix.
  const int64_t before = out == stdout ? -1 : fileSize(out);
  const std::string* failed = nullptr;  // the name of the stream that failed
  int err = 0;
  char buf[4096];
  for (;;) {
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
  if (failed) saySystemError(failed == &to ? shownOutput(to) : shownInput(from), err);
  if (in != stdin) {
    std::fclose(in);
    if (!failed) deleteFile(from);
  }
  return !failed;
}

void finishRun(double startTime) {
  const size_t n = jobs.size();

  // Assembly. The job that opened an output is the head of its later parts:
  // the job part places before each of them. That is a part-0 job, or, when
  // a stored name starts a new file in the middle of a block, the job of that
  // block. complete[g], for a head g: every part of its output so far is in
  // place; it starts out as the head's own success.
  std::vector<char> complete(n, 0);
  for (size_t i = 0; i < n; ++i) complete[i] = jobs[i].state == SUCCEEDED;
  for (size_t i = 0; i < n; ++i) {
    const Job& job = jobs[i];
    if (job.part == 0) continue;
    assert(size_t(job.part) <= i);
    const size_t g = i - size_t(job.part);
    if (!haveTempDir()) {
      complete[g] = 0;
      continue;
    }
    const std::string t = tempName(job.id);
    if (complete[g] && job.state == SUCCEEDED) {
      const Destination& d = destinationOf(jobs[g]);
      if (!append(d.path, t, d.stored)) {
        complete[g] = 0;
        anyFailure = true;
      }
    } else {
      // After a missing part the output ends; later parts would leave a hole.
      complete[g] = 0;
      deleteFile(t);
    }
  }
  if (haveTempDir()) {
    for (const Job& job : jobs)
      if (job.part > 0) std::remove(tempName(job.id).c_str());  // left by failed appends
    removeTempDir();
  }

  // Deleting inputs. Each input is decided once, at the first job that began
  // at its first byte, and only deleted when every output made from it is
  // complete and on stable storage.
  std::vector<char> named(n, 0);  // by head: its output was named incomplete
  if (!settings.keep) {
    std::map<std::string, std::vector<size_t>> readers;  // input -> jobs reading it
    for (size_t i = 0; i < n; ++i)
      for (const FileEntry& in : jobs[i].inputs)
        if (!in.filename.empty()) readers[in.filename].push_back(i);
    std::set<std::string> decided;
    for (const Job& job : jobs) {
      for (size_t k = 0; k < job.inputs.size(); ++k) {
        const std::string& input = job.inputs[k].filename;
        if (input.empty() || (k == 0 && job.start != 0)) continue;
        if (!decided.insert(input).second) continue;
        std::set<size_t> outputs;  // heads of the outputs made from input
        long incomplete = -1;
        for (size_t r : readers[input]) {
          const size_t g = r - size_t(jobs[r].part);
          outputs.insert(g);
          if (!complete[g] || !jobs[r].archiveComplete) {
            incomplete = long(g);
            break;
          }
        }
        if (incomplete >= 0) {
          const Job& head = jobs[size_t(incomplete)];
          say("keeping " + printable(input) + ": " + shownOutput(outputOf(head)) +
              (destinationOf(head).opened ? " is incomplete\n" : " was not created\n"));
          named[size_t(incomplete)] = 1;
          anyFailure = true;
          continue;
        }
        bool synced = true;
        for (size_t g : outputs) {
          const std::string out = outputOf(jobs[g]);
          if (!out.empty() && !syncToDisk(out)) {
            int err = errno;
            saySystemError(printable(out), err);
            say("keeping " + printable(input) + ": " + printable(out) + " is not safely on disk\n");
            anyFailure = true;
            synced = false;
            break;
          }
        }
        if (synced) deleteFile(input);
      }
    }
  }

  // Outputs left incomplete that no line above has named yet.
  for (size_t g = 0; g < n; ++g) {
    if (complete[g] || named[g] || !destinationOf(jobs[g]).opened) continue;
    say(shownOutput(outputOf(jobs[g])) + " is incomplete\n");
  }

  for (size_t i = 0; i < n; ++i) {
    if (jobs[i].state == SUCCEEDED) continue;
    anyFailure = true;
    if (settings.verbose) {
      say("failed: ");
      printJob(jobs[i], int(i));
    }
  }
  if (settings.verbose)
    sayf("%1.0f seconds\n", double(std::time(nullptr)) - startTime);
}
