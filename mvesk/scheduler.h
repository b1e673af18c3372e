// The scheduler (scheduler.cpp): the run's jobs on worker threads within the
// thread and memory limits. Called on the main thread; its shared state is
// described in scheduler.cpp.
#ifndef MVESK_SCHEDULER_H
#define MVESK_SCHEDULER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mvesk/run.h"

// Runs every job of run on worker threads within the thread and memory limits.
void runJobs(Run& run);
// The scheduler's choice of the next job to start. A candidate is a job not
// yet handed out (nor refused before the run: any state but READY) for which nothing is running or
// whose memory fits beside the running jobs (used + memory <= memlimit). With one thread the first
// candidate in list order is taken; otherwise the one whose first input slice
// is largest, the earliest among equal sizes. Reads only the planned fields of
// the jobs, which stay unchanged while it lives.
class JobPicker {
 public:
  // pairs: the jobs are decompression jobs, which a thread may run two at a
  // time (see pickPartner).
  JobPicker(const std::vector<Job>& list, int threads, bool pairs = false);
  // The index of the job to start now, which counts as handed out from then
  // on; -1 when no job may start.
  int pick(int running, int64_t used, int64_t memlimit);
  // The job to run beside first, just picked, on its thread, handed out like
  // it; -1 for none. Only when the picker pairs, first and the partner each
  // read an archive of known size, and more jobs wait to start than threads
  // are free besides first's (others = threads - running - 1, running
  // counting the threads started before first's), so that the partner would
  // otherwise wait. The partner's memory must fit with first's beside the
  // running jobs, even when nothing runs, and leave room for a job of first's
  // memory on each of the others (used + both + others * first's <=
  // memlimit), so that pairing never idles a thread that memory would have
  // let work. Preferred is the first candidate in the order of preference
  // whose memory equals first's (the same model, whose data gain most from
  // being decoded together), else the first at all.
  int pickPartner(int first, int threads, int running, int64_t used, int64_t memlimit);
  // Hands job index back, as though it had never been picked.
  void giveBack(int index);

 private:
  void take(int index);
  bool pairable(int index) const;

  const std::vector<Job>& list;
  std::vector<int> order;   // job indices in the order of preference
  std::vector<char> taken;  // by job index: handed out
  size_t head = 0;          // order[0..head) are all taken
  size_t waiting = 0;       // jobs not handed out
  bool pairs;
};

#endif  // MVESK_SCHEDULER_H
