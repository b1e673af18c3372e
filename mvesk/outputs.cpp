// The files a job reads and writes: opening them for a job and noting them
// in the run (see outputs.h).
#include "mvesk/outputs.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "mvesk/collisions.h"
#include "mvesk/interrupt.h"
#include "mvesk/messages.h"
#include "mvesk/platform.h"

void Output::open(const std::string& name, Kind how, const std::string& shownName,
                  const char* failure) {
  path = name;
  kind = how;
  kept = 0;
  shown = shownName;
  writing.clear();
  if (path.empty()) {
    f = stdout;
    return;
  }
  switch (kind) {
    case Kind::TEMP:
      f = createExclusive(path);
      writing = path;
      break;
    case Kind::NAMED: f = createBeside(path, false, &writing); break;
    case Kind::STORED: f = createBeside(path, true, &writing); break;
  }
  if (!f) {
    const char* reason = openFailureReason(errno);
    sayOnce(shown + (kind == Kind::TEMP ? ": cannot make a temporary file: " : ": ") + reason +
            "\n");
    throw failure;
  }
}

void Output::finish(bool sync) {
  FILE* g = f;
  f = nullptr;
  synced = false;
  bool ok;
  if (g == stdout) {
    ok = std::fflush(g) == 0 && !std::ferror(g);
  } else {
    ok = !std::ferror(g);
    if (ok && sync) ok = synced = syncStream(g);
    if (std::fclose(g) != 0) ok = false;
  }
  if (!ok) {
    int err = errno;
    saySystemErrorOnce(shown, err);
    throw "write failed";
  }
}

void Output::abandon() {
  if (!f) return;
  if (f != stdout) {
    truncateFile(f, kept);
    std::fclose(f);
  } else {
    std::fflush(f);
  }
  f = nullptr;
}

void HeldSegment::release(FILE* f) {
  if (spilled > 0) {
    if (std::fflush(spill) != 0) fail(shownOutput(job.output), errno);
    // The file is the job's own, in a directory only this user may enter.
    std::unique_ptr<FILE, int (*)(FILE*)> back(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!back) fail(shownOutput(job.output), errno);
    char piece[1 << 16];
    for (int64_t left = spilled; left > 0;) {
      checkStop(run);
      const size_t want = left < int64_t(sizeof piece) ? size_t(left) : sizeof piece;
      const size_t got = std::fread(piece, 1, want, back.get());
      if (got == 0) fail(shownOutput(job.output), std::ferror(back.get()) ? errno : EIO);
      send(f, piece, got);
      left -= int64_t(got);
    }
    // The next segment that needs the file writes it over from the start.
    if (!fseek64(spill, 0)) fail(shownOutput(job.output), errno);
    spilled = 0;
  }
  send(f, buffer.data(), n);
  n = 0;
}

void HeldSegment::fail(const std::string& shown, int err) {
  saySystemErrorOnce(shown, err);
  throw "write failed";
}

void HeldSegment::send(FILE* f, const char* p, size_t size) {
  if (size > 0 && std::fwrite(p, 1, size, f) != size) fail(shownOutput(""), errno);
}

void HeldSegment::write(const char* p, size_t size) {
  while (size > 0) {
    if (n == buffer.size()) {
      // Full, or not yet taken: overflow makes room and holds one byte.
      overflow(*p++);
      --size;
      continue;
    }
    const size_t now = std::min(size, buffer.size() - n);
    std::memcpy(buffer.data() + n, p, now);
    n += now;
    p += now;
    size -= now;
  }
}

void HeldSegment::overflow(int c) {
  if (buffer.empty()) {
    buffer.resize(HOLD_BYTES);
  } else {
    if (!spill) openSpill();
    if (std::fwrite(buffer.data(), 1, n, spill) != n) fail(shownOutput(job.output), errno);
    spilled += int64_t(n);
    n = 0;
  }
  buffer[n++] = char(c);
}

void HeldSegment::openSpill() {
  if (!run.temp.exists()) {
    // Made before the run for the later parts, and failed, which has been
    // said; else made now, by this job alone (see tempfiles.h), which says
    // why when it cannot.
    if (std::any_of(run.jobs.begin(), run.jobs.end(), [](const Job& j) { return j.part > 0; }) ||
        !run.temp.make())
      throw "no temporary directory";
  }
  // The job that writes standard output itself has id 0, which no later
  // part has.
  assert(job.id == 0);
  path = run.temp.name(job.id);
  spill = createExclusive(path);
  if (!spill) {
    const char* reason = openFailureReason(errno);
    sayOnce(shownOutput(job.output) + ": cannot make a temporary file: " + reason + "\n");
    throw "file creation failed";
  }
}

// Notes an output that the job opened; its own temporary file is none.
void recordDestination(Run& run, const Job& job, const Output& out) {
  if (out.kind == Kind::TEMP) return;
  if (!out.writing.empty()) noteCreated(run, out.writing);
  Destination& d = run.destination(job);
  d.path = out.path;
  d.writing = out.writing;
  d.stored = out.kind == Kind::STORED;
  d.opened = true;
  d.synced = false;
}

// Opens a job's input slice, or fails the job with one line: the system's
// message, or that the file at the name is no longer the one planned, in
// which case whatever the job's output holds is dropped.
void openInputOf(Run& run, const Job& job, Input& in, const FileEntry& entry) {
  bool replaced;
  if (in.open(entry, &replaced)) return;
  if (replaced) {
    sayOnce(shownInput(entry.filename) +
            ": replaced by another file while the run went on; not read\n");
    run.destination(job).inputReplaced = true;
    throw "input replaced";
  }
  int err = errno;
  saySystemErrorOnce(printable(entry.filename), err);
  throw "input open failed";
}

// Whether a job that completes an output writes its data to stable storage
// now, on its own thread while other jobs work, rather than the run one
// output after another when it puts them in place (see putInPlace): where
// the output must be there after a crash, its input being deleted, or a file
// stands at its name that it is to replace.
bool syncsOnFinish(const Run& run, const Output& out) {
  return !out.path.empty() && out.kind != Kind::TEMP &&
         (!run.settings.keep || regularFileAt(out.path, out.kind == Kind::STORED));
}

// The same for the output a job writes last, which is complete when the job
// ends unless a later part of another job is appended to it.
bool syncsWhenJobEnds(const Run& run, const Job& job, const Output& out) {
  const size_t i = size_t(&job - run.jobs.data());
  const bool ends =
      i + 1 == run.jobs.size() || size_t(run.jobs[i + 1].head) != i || run.jobs[i + 1].part == 0;
  return ends && syncsOnFinish(run, out);
}

// The path and kind of a job's first output: its temporary file, or its output.
std::string firstPath(const Run& run, const Job& job, Kind* kind) {
  if (job.part == 0) {
    *kind = Kind::NAMED;
    return job.output;
  }
  // The directory could not be made, which has been said: nothing to add.
  if (!run.temp.exists()) throw "no temporary directory";
  *kind = Kind::TEMP;
  return run.temp.name(job.id);
}

// Opens a job's output, once the run allows its name, and notes it. block:
// the block being read, for a job that reads an archive of unknown size; 0
// for any other job.
void openOutput(Run& run, Output& out, const Job& job, const std::string& path, Kind kind,
                int block, const char* failure) {
  // The refusal has been printed; thrown as error() would throw it.
  if (kind != Kind::TEMP && !path.empty() && !claimOutput(run, job, path, block))
    throw "output refused";
  out.open(path, kind, shownOutput(kind == Kind::TEMP ? job.output : path), failure);
  recordDestination(run, job, out);
}
