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
// yet handed out (nor refused before the run: any state but READY) for which
// nothing is running or whose memory fits beside the running jobs (used +
// memory <= memlimit); a job to run alone is a candidate only while nothing
// runs. With one thread the first candidate in list order is taken; otherwise
// the one whose first input slice is largest, the earliest among equal sizes.
// Reads only the jobs' planned fields, which stay unchanged while it lives,
// and Job::alone, which the scheduler sets before it gives a job back.
class JobPicker {
 public:
  JobPicker(const std::vector<Job>& list, int threads);
  // The index of the job to start now, which counts as handed out from then
  // on; -1 when no job may start.
  int pick(int running, int64_t used, int64_t memlimit);
  // Hands job index back, as though it had never been picked.
  void giveBack(int index);

 private:
  const std::vector<Job>& list;
  std::vector<int> order;   // job indices in the order of preference
  std::vector<char> taken;  // by job index: handed out
  size_t head = 0;          // order[0..head) are all taken
};

#endif  // MVESK_SCHEDULER_H
