// The scheduler: runs the planned jobs on worker threads, at most `threads` at
// a time and only as many as fit under the memory limit, and records for each
// job whether it succeeded. Each worker runs one job from start to end and
// then ends. A decompression job whose model could not get its memory beside
// the jobs of other threads ends untouched, and runs again once nothing else
// runs, with nothing started beside it.
//
// Shared state, field by field:
// - Job::state: the main thread writes READY -> RUNNING before the job's
//   thread exists (and back to READY when the thread cannot be started), and
//   EXITED_* -> SUCCEEDED/FAILED, or EXITED_AGAIN -> READY, after it has
//   joined the thread. The worker writes RUNNING -> EXITED_OK/EXITED_FAILED/
//   EXITED_AGAIN holding jobMutex, once the job has let go of everything it
//   held. The main thread reads the states of running jobs only holding
//   jobMutex.
// - Every other field of a Job and the settings: written before the first
//   worker starts, read-only afterwards.
// - Job::alone: the main thread writes it while the job is READY, before it
//   hands the job out again; the worker reads it once the job is handed out.
// - the threads, active, finished, used, alone, the picker: main thread only.
// Run::jobMutex is the scheduler's only lock; Run::jobEnded tells the main thread,
// waiting on jobMutex, that some worker has set its job's final state.
#include "mvesk/scheduler.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "mvesk/interrupt.h"
#include "mvesk/jobs.h"
#include "mvesk/messages.h"
#include "mvesk/platform.h"
#include "mvesk/progress.h"

namespace {

// Most threads waited for at once; start-up keeps threads within it.
[[maybe_unused]] constexpr size_t MAX_WAIT = 64;  // read by an assert only

// The entry of a worker thread: runs job, catches its failure and records
// its outcome.
void worker(Run* run, Job* job) {
  setFailureContext("");
  JobState end = EXITED_OK;
  if (!run->settings.compressing()) {
    end = decompressJob(*run, *job);  // a listing runs no jobs
  } else {
    try {
      compressJob(*run, *job);
    } catch (...) {
      tellFailure(std::current_exception());  // in the job's context, which stays set
      end = EXITED_FAILED;
    }
  }
  setFailureContext("");
  {
    std::lock_guard<std::mutex> lock(run->jobMutex);
    job->state = end;
  }
  run->jobEnded.notify_one();
}

// Waits until one of the running jobs (listed by index, in list order) has
// set its final state and returns the first such in list order.
size_t waitForEnd(Run& run, const std::vector<size_t>& active) {
  assert(!active.empty() && active.size() <= MAX_WAIT);
  const std::vector<Job>& jobs = run.jobs;
  std::unique_lock<std::mutex> lock(run.jobMutex);
  size_t ended = active.size();
  run.jobEnded.wait(lock, [&] {
    for (size_t i = 0; i < active.size(); ++i) {
      const JobState s = jobs[active[i]].state;
      assert(s == RUNNING || s == EXITED_OK || s == EXITED_FAILED || s == EXITED_AGAIN);
      if (s != RUNNING) {
        ended = i;
        return true;
      }
    }
    return false;
  });
  return ended;
}

// The input bytes the run's jobs read, -1 when not known: the slices of a
// compression, each archive of a decompression once.
int64_t runInput(const Run& run) {
  const Settings& settings = run.settings;
  const bool compressing = settings.compressing();
  int64_t total = 0;
  const std::string* archive = nullptr;
  for (const Job& job : run.jobs) {
    for (const FileEntry& in : job.inputs) {
      if (!compressing && archive && *archive == in.filename) continue;
      if (in.size < 0) return -1;
      total += in.size;
      archive = &in.filename;
    }
  }
  return total;
}

// The progress line goes to a terminal on standard error, unless -v prints
// its own lines there, -q asks for silence, or data for standard output
// would land on the same screen. (-e and -x of standard input write the files the archive names.)
bool showProgress(const Run& run) {
  const Settings& settings = run.settings;
  const std::vector<Job>& jobs = run.jobs;
  if (settings.verbose || settings.quiet || !isTerminal(stderr)) return false;
  const bool toStdout =
      !settings.storesNames() &&
      std::any_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.output.empty(); });
  return !(toStdout && isTerminal(stdout));
}

}  // namespace

JobPicker::JobPicker(const std::vector<Job>& list_, int threads)
    : list(list_), order(list_.size()), taken(list_.size(), 0) {
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = int(i);
    taken[i] = list[i].state != READY;
  }
  if (threads > 1) {
    auto firstSlice = [&](int i) { return list[i].inputs.empty() ? -1 : list[i].inputs[0].size; };
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return firstSlice(a) > firstSlice(b); });
  }
}

int JobPicker::pick(int running, int64_t used, int64_t memlimit) {
  while (head < order.size() && taken[order[head]]) ++head;
  for (size_t k = head; k < order.size(); ++k) {
    int i = order[k];
    if (taken[i] || (list[i].alone && running > 0)) continue;
    if (running == 0 || used + list[i].memory <= memlimit) {
      taken[i] = 1;
      return i;
    }
  }
  return -1;
}

void JobPicker::giveBack(int index) {
  assert(taken[index]);
  taken[index] = 0;
  head = 0;
}

namespace {

// The main thread's side of one run of the jobs: which jobs run, on which
// threads, and the memory they hold. Main thread only.
class Scheduling {
 public:
  explicit Scheduling(Run& r)
      : run(r),
        settings(r.settings),
        jobs(r.jobs),
        picker(jobs, settings.threads),
        threads(jobs.size()),
        // Jobs refused before the run count as finished from the start.
        finished(size_t(std::count_if(jobs.begin(), jobs.end(),
                                      [](const Job& j) { return j.state != READY; }))) {}

  // Runs every job to its end, or until the run is being stopped and no job
  // runs any more.
  void runAll() {
    while (finished < jobs.size()) {
      // Once the run is being stopped no job starts; the running ones end at
      // their next step.
      const bool going = stopSignal(run) == 0;
      if (going && !alone && running() < settings.threads && startThread()) continue;
      if (running() == 0 && !going) break;
      if (running() == 0) {
        // Cannot happen while a job is waiting (one may always start alone).
        say("Not enough memory, try larger -m\n");
        run.anyFailure = true;
        break;
      }
      collectOne();
    }
  }

 private:
  // Threads running, one job each.
  int running() const { return int(active.size()); }

  // Starts a thread with the next job that fits; true when it did, or when
  // it had to fail that job because no thread could be started and none
  // runs.
  bool startThread() {
    const int k = picker.pick(running(), used, settings.memlimit);
    if (k < 0) return false;
    const size_t i = size_t(k);
    Job& job = jobs[i];
    job.state = RUNNING;
    try {
      threads[i] = std::thread(worker, &run, &job);
    } catch (const std::system_error& e) {
      say(std::string("mvesk: cannot start a thread: ") + e.what() + "\n");
      // The job is the scheduler's again. With others running, try again
      // once one of them has ended; alone, it fails.
      if (running() > 0) {
        giveBack(i);
        return false;
      }
      job.state = FAILED;
      ++finished;
      return true;
    }
    active.insert(std::upper_bound(active.begin(), active.end(), i), i);
    used += job.memory;
    alone = alone || job.alone;
    return true;
  }

  // Waits for a running job to end, joins its thread and records its
  // outcome.
  void collectOne() {
    const size_t a = waitForEnd(run, active);
    const size_t i = active[a];
    Job& job = jobs[i];
    threads[i].join();
    active.erase(active.begin() + std::ptrdiff_t(a));
    used -= job.memory;
    if (job.alone) alone = false;
    if (job.state == EXITED_AGAIN) {
      // It could not get its memory beside the others: it waits until none
      // runs, then runs alone, where a lack of memory fails it.
      job.alone = true;
      giveBack(i);
    } else {
      job.state = job.state == EXITED_OK ? SUCCEEDED : FAILED;
      ++finished;
    }
  }

  // Job i, picked, did not run to its end: it waits again.
  void giveBack(size_t i) {
    jobs[i].state = READY;
    picker.giveBack(int(i));
  }

  Run& run;
  const Settings& settings;
  std::vector<Job>& jobs;
  JobPicker picker;
  std::vector<std::thread> threads;  // by job index: the thread of a running job
  std::vector<size_t> active;        // running jobs by index, in list order
  size_t finished;                   // jobs with their final state
  int64_t used = 0;    // megabytes of the running jobs; 64-bit, as estimates may be huge
  bool alone = false;  // a job that runs alone is running: nothing starts beside it
};

}  // namespace

void runJobs(Run& run) {
  // Settings and planned fields are final from here on; workers only read them.
  run.resetDestinations();
  const std::vector<Job>& jobs = run.jobs;
  if (std::any_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.part > 0; }))
    run.temp.make();
  // A reader of standard output that goes away fails the job writing to it,
  // like any other failed write, and the run still removes its temporary files.
  ignoreBrokenPipe();
  ProgressDisplay progress(run.progress, runInput(run), showProgress(run));
  Scheduling(run).runAll();
}
