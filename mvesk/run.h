// One run of the program: its settings, its job list and what the jobs share
// while they work. mveskMain makes the one Run of the process and hands it by
// reference to every step that needs it; nothing reaches it any other way.
//
// Thread-safety, field by field:
// - settings and every planned field of jobs: written by the main thread
//   during start-up and planning, before any worker exists; read-only after.
// - Job::state: see scheduler.cpp (workers write it holding jobMutex).
// - anyFailure: any thread may set it; the main thread reads it at the end.
// - destinations: entry i is written only by the worker of jobs[i], and read
//   by the main thread after that worker was joined.
// - claims: see Claims; temp: see tempfiles.h; stopping: see interrupt.h;
//   progress: see progress.h.
#ifndef MVESK_RUN_H
#define MVESK_RUN_H

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mvesk/interrupt.h"
#include "mvesk/job.h"
#include "mvesk/progress.h"
#include "mvesk/settings.h"
#include "mvesk/tempfiles.h"

// A file a job wrote. path is its name, the one the user sees; stored is
// true when the path came from a name stored in an archive and so must stay
// below the current directory. Until the run puts it in place (assemble.cpp)
// its bytes are in writing, a new file beside path ("" with path, standard
// output). refused: the name turned out to be written twice by one stream
// (collisions.cpp), so the file is dropped instead. synced: its job wrote
// its data to stable storage when it completed it, and nothing was appended
// since.
struct OutputFile {
  std::string path;
  bool stored = false;
  std::string writing;
  bool refused = false;
  bool synced = false;
};

// The output that a job opened last, its temporary file aside (jobs.cpp): the
// later parts that planning placed after it are appended there. opened is
// false when the job opened no output. finished: the files the job completed
// and closed before (under -e and -x a stored name ends one file and starts
// the next); nothing is appended to those. inputReplaced: the job found its
// input replaced by another file, so that what its output holds is dropped
// rather than kept as a beginning.
struct Destination : OutputFile {
  bool opened = false;
  // Where the item of the job's last segment stood after it, -1 when not
  // known (see Job::continuesAt).
  int64_t itemEnd = -1;
  std::vector<OutputFile> finished;
  bool inputReplaced = false;
};

// The run's inputs, and the output names its jobs create (collisions.cpp).
// refuseCollisions fills all of it on the main thread before any worker
// starts; afterwards workers only read the input tables, and read and extend
// names holding mutex.
struct Claims {
  std::map<NameKey, std::string> inputNames;  // by name, each giving the name as given
  // By the file read (device and inode, links followed), giving the name as given.
  std::map<std::pair<uint64_t, uint64_t>, std::string> inputFiles;
  std::mutex mutex;  // guards names while workers run
  // An output name -> the job that creates it and, for a job that reads an
  // archive of unknown size block after block, the block (from 1; 0 for a
  // planned job, whose block is the job).
  std::map<NameKey, std::pair<size_t, int>> names;
};

struct Run {
  Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  Settings settings;
  std::vector<Job> jobs;
  // Set when anything failed (a job, an input that could not be opened or
  // planned, an append, a listing error); the exit status is then 1.
  std::atomic<bool> anyFailure{false};
  // By job index, sized by resetDestinations before the workers start.
  std::vector<Destination> destinations;
  // Sizes the destination table for jobs; before the workers start.
  void resetDestinations() { destinations.assign(jobs.size(), Destination()); }
  // The entry of job, one of jobs. Its job writes it while it runs; the main
  // thread reads it after that job ended.
  Destination& destination(const Job& job) { return destinations[indexOf(job)]; }
  const Destination& destination(const Job& job) const { return destinations[indexOf(job)]; }
  Claims claims;
  TempFiles temp;  // the private directory of the temporary files
  Stopping stopping;
  // The scheduler's lock, guarding Job::state while workers run, and how a
  // worker that has set its final state wakes the main thread waiting on it.
  std::mutex jobMutex;
  std::condition_variable jobEnded;
  ProgressCount progress;  // input bytes coded, for the progress line

 private:
  // The index of job in the job list and the destination table.
  size_t indexOf(const Job& job) const {
    const size_t i = size_t(&job - jobs.data());
    assert(i < destinations.size());
    return i;
  }
};

#endif  // MVESK_RUN_H
