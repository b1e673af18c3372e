// Job planning: turns the measured inputs into the ordered job list before any
// worker starts.
//
// The list order is the order of the outputs. The jobs of one output follow
// one another, numbered by part; part 0 writes the output itself and every
// later part writes a temporary file, named from its id, that is appended in
// list order once all jobs ended. Everything here runs on the main thread.
#include "mvesk/plan.h"

#include <cerrno>
#include <cstdio>
#include <new>

#include "libvesk/libvesk.h"
#include "mvesk/files.h"
#include "mvesk/messages.h"
#include "mvesk/names.h"
#include "mvesk/platform.h"

namespace {

// Gives the jobs after part 0 of each output the ids 1, 2, 3... in list order
// and prints the list under -v. Standard output is one stream, written in
// list order: every job that writes it after the first one is a later part of
// the first one's output (so a stream of unknown size after others waits in
// a temporary file instead of writing while they do). Under -e and -x
// without -c a job's output follows the stored names, so there it is left.
void numberJobs(Run& run) {
  const Settings& settings = run.settings;
  std::vector<Job>& jobs = run.jobs;
  const bool oneStream = !settings.storesNames();
  int firstStdout = -1, stdoutParts = 0;
  int id = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    Job& job = jobs[i];
    if (settings.testing()) {
      // A test writes nothing, so no job adds to another's output.
      job.part = 0;
      job.head = int(i);
      job.creates.clear();
      continue;
    }
    job.head = int(i) - job.part;
    if (oneStream && job.output.empty()) {
      if (firstStdout < 0) firstStdout = int(i);
      job.part = int(i) == firstStdout ? 0 : ++stdoutParts;
      job.head = firstStdout;
    }
    job.id = job.part > 0 ? ++id : 0;
  }
  if (settings.verbose)
    for (size_t i = 0; i < jobs.size(); ++i) printJob(jobs[i], int(i));
}

// A piece of a stored item that does not start where the item's pieces
// before it end, in the block counted from 1.
struct Hole {
  int block;
  libvesk::SegmentContinuity order;
};

// Where a stored name leads for -e and -x. A refused name is kept as it
// stands: the job that meets its segment refuses it again and fails, so no
// file is written under it.
std::string storedOutput(const std::string& name, Mode mode) {
  std::string path;
  if (!safeStoredName(name, mode, &path)) return name;
  return path;
}

}  // namespace

std::string holeMessage(const std::string& archive, int block,
                        const libvesk::SegmentContinuity& order) {
  return holeMessage(archive, block, order.expected(), order.offset(), order.endsBeyond());
}

std::string holeMessage(const std::string& archive, int block, int64_t expected, int64_t offset,
                        bool beyond) {
  return shownInput(archive) + ": block " + itos(block) + " continues its file at offset " +
         itos(offset) + ", but what comes before ends " + (beyond ? "beyond" : "at") + " offset " +
         itos(expected) + ": a block is missing or out of order\n";
}

int blockNumber(const Run& run, const Job& job) {
  size_t i = size_t(&job - run.jobs.data());
  int n = 1;
  const std::string& archive = job.inputs[0].filename;
  while (i > 0 && run.jobs[i - 1].inputs[0].filename == archive &&
         run.jobs[i - 1].start < run.jobs[i].start) {
    --i;
    ++n;
  }
  return n;
}

int megabytes(double bytes) {
  // A hostile description may claim any amount; the count stays an int.
  double mb = (bytes + 999999.5) / 1000000;
  if (!(mb < 2147483647.0)) return 2147483647;
  return int(mb);
}

void printJob(const Job& job, int index) {
  std::string text(256, '\0');
  text.resize(size_t(std::snprintf(&text[0], text.size(),
                                   "Job %d: state=%d start=%1.0f memory=%d part=%d output=", index,
                                   int(job.state), double(job.start), job.memory, job.part)));
  text += printable(job.output) + " id=" + itos(job.id) + "\n";
  for (const FileEntry& in : job.inputs)
    text += "  " + printable(in.filename) + " " + itos(in.size) + "\n";
  say(text);
}

void planCompression(Run& run) {
  const Settings& settings = run.settings;
  const std::vector<FileEntry>& files = settings.files;
  const int64_t blocksize = settings.blocksize;
  // Every job of the run codes with the same built-in model.
  const int memory = megabytes(libvesk::builtinMemory(settings.level));
  size_t i = 0;
  int64_t pos = 0;
  int p = 0;
  while (i < files.size()) {
    Job job;
    job.state = READY;
    job.start = pos;
    job.memory = memory;
    job.part = p++;
    if (!settings.concat && !files[i].filename.empty()) job.output = files[i].filename + ".vesk";
    int64_t rem = blocksize != 0 ? blocksize : -1;
    for (;;) {
      FileEntry slice = files[i];
      slice.size = files[i].size - pos;
      if (blocksize != 0 && slice.size > rem) {
        slice.size = rem;
        pos += rem;
        job.inputs.push_back(slice);
        break;
      }
      job.inputs.push_back(slice);
      ++i;
      if (!settings.concat) {
        p = 0;
        pos = 0;
        break;
      }
      rem -= slice.size;
      pos = 0;
      if (rem == 0 || i == files.size()) break;
    }
    if (job.part == 0 && !job.output.empty()) job.creates.push_back(job.output);
    run.jobs.push_back(std::move(job));
  }
  numberJobs(run);
}

namespace {

// Opens an archive to plan; nullptr, said, when it cannot be opened or is no
// longer the file measured.
FILE* openArchive(Run& run, const FileEntry& f) {
  bool replaced;
  FILE* file = openInput(f.filename, f.stamp, &replaced);
  if (file) return file;
  const int err = errno;
  if (replaced)
    say(printable(f.filename) + ": replaced by another file while the run went on; not read\n");
  else
    saySystemError(printable(f.filename), err);
  run.anyFailure = true;
  return nullptr;
}

// The planning of one archive of known size: one job per block, found by
// walking the archive's structure. Only the structure is read: each block's
// description gives where the block lies and its memory, and no model is
// built, so planning takes little memory whatever the blocks claim and the
// limit -m governs the jobs alone. out and part, the output the next block
// writes and its part, go on from one archive to the next under -c.
class ArchivePlanning {
 public:
  ArchivePlanning(Run& r, const FileEntry& f, std::string& o, int& p)
      : run(r),
        settings(r.settings),
        jobs(r.jobs),
        archive(f),
        out(o),
        part(p),
        firstJob(r.jobs.size()) {}

  // Plans the archive read from file; a failure is said, and the archive's
  // jobs are marked as not reaching its end.
  void plan(FILE* file) {
    const char* failed = walk(file);
    setFailureContext("");
    if (failed) {
      run.anyFailure = true;
      // What the archive holds beyond these jobs was never reached, so the
      // archive must outlive them.
      for (size_t j = firstJob; j < jobs.size(); ++j) jobs[j].archiveComplete = false;
    } else if (jobs.size() == firstJob) {
      // Nothing to decode is a failure of its own, not an empty success.
      say(printable(archive.filename) + ": no archive found\n");
      run.anyFailure = true;
    }
  }

 private:
  // Makes a job of every block; the failure that ended the walk (said),
  // nullptr when it reached the archive's end.
  const char* walk(FILE* file) {
    FileCount in(file);
    try {
      libvesk::Decompressor d;
      d.setInput(&in);
      int64_t start = 0;
      double memory = 0;
      // A failure names the archive and the block (the one being looked for
      // when it comes between blocks), on one line.
      for (int block = 1;; ++block) {
        setFailureContext(printable(archive.filename) + ": block " + itos(block));
        if (!d.scanBlock(&memory)) return nullptr;
        Job job;
        job.inputs.push_back(archive);
        job.start = start;
        job.output = out;
        job.part = part;
        job.memory = megabytes(memory);
        placeSegments(d, job, block);
        // The next block's search starts right after this one's end byte,
        // also when the block held no segment.
        start = in.count;
        ++part;
        jobs.push_back(std::move(job));
      }
    } catch (const Hole& hole) {
      // One line, with both positions; the block's job was not made.
      say(holeMessage(archive.filename, hole.block, hole.order));
      return "";
    } catch (const char* msg) {
      return msg ? msg : "";
    } catch (const std::bad_alloc&) {
      // A stored name has no length limit; one too long to hold ends this
      // archive's planning like any other failure of the archive.
      sayFailure("Out of memory");
      return "Out of memory";
    }
  }

  // Reads the segments of the block at hand into job: the names it creates,
  // where a stored name starts a new output, and the place of each piece.
  // The pieces of each stored item must follow one another without a gap: a
  // lost or misplaced block ends the archive's planning before it (Hole), as
  // any other damage does, so only what comes before it is decoded.
  void placeSegments(libvesk::Decompressor& d, Job& job, int block) {
    bool first = true;
    StringWriter name, comment;
    while (d.nextSegment(&name)) {
      d.readSegmentComment(&comment);
      d.readSegmentTrailer(nullptr);
      // A piece that goes on after one of unknown length (standard input's):
      // only decoding tells where that one ends, so the run checks this
      // one's place once both jobs decoded.
      const bool afterUnknown = first && jobs.size() > firstJob && order.statedLength() < 0 &&
                                name.s.empty() && comment.s.find('+') != std::string::npos;
      if (!order.place(name.s, comment.s)) throw Hole{block, order};
      if (afterUnknown) job.continuesAt = order.position();
      comment.s.clear();
      const bool startsFile = !name.s.empty() && settings.storesNames();
      if (first && !startsFile && job.part == 0 && !job.output.empty())
        job.creates.push_back(job.output);
      if (startsFile) {
        out = storedOutput(name.s, settings.mode);
        job.creates.push_back(out);
        if (first) {
          job.part = 0;
          job.output = out;
        }
        part = 0;
      }
      name.s.clear();
      first = false;
    }
  }

  Run& run;
  const Settings& settings;
  std::vector<Job>& jobs;
  const FileEntry& archive;
  std::string& out;
  int& part;
  const size_t firstJob;  // the index of the archive's first job
  libvesk::SegmentContinuity order;
};

}  // namespace

void planDecompression(Run& run) {
  const Settings& settings = run.settings;
  std::string out;
  int part = 0;
  for (const FileEntry& f : settings.files) {
    if (f.size < 0 || f.filename.empty()) {
      // Read to its end by one job, which finds the blocks as it goes.
      Job job;
      job.inputs.push_back(f);
      run.jobs.push_back(std::move(job));
      continue;
    }
    FILE* file = openArchive(run, f);
    if (!file) continue;
    if (!settings.concat) {
      out = decompressedName(f.filename);
      if (settings.mode == Mode::EXTRACT) out = stripDir(out);
      part = 0;
    }
    ArchivePlanning(run, f, out, part).plan(file);
    std::fclose(file);
  }
  numberJobs(run);
}
