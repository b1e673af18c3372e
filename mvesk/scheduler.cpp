// The scheduler: runs the planned jobs on worker threads, at most `threads` at
// a time and only as many as fit under the memory limit, and records for each
// job whether it succeeded.
//
// Shared state, field by field:
// - Job::state: the main thread writes READY -> RUNNING before the job's thread
//   exists, and EXITED_* -> SUCCEEDED/FAILED after it was joined. The worker
//   writes RUNNING -> EXITED_OK/EXITED_FAILED holding jobMutex. The main thread
//   reads the states of running jobs only holding jobMutex.
// - Job::thread: main thread only (created, joined).
// - Every other field of a Job and the settings: written before the first
//   worker starts, read-only afterwards.
// - finished, running, used, the picker: main thread only.
// Run::jobMutex is the scheduler's only lock; Run::jobEnded tells the main thread,
// waiting on jobMutex, that some worker has set its final state.
#include "mvesk/scheduler.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>

#include "mvesk/interrupt.h"
#include "mvesk/jobs.h"
#include "mvesk/messages.h"
#include "mvesk/platform.h"
#include "mvesk/progress.h"

namespace {

// Most threads waited for at once; start-up keeps threads within it.
[[maybe_unused]] constexpr size_t MAX_WAIT = 64;  // read by an assert only

// The entry of a worker thread: runs the job, catches its failure and
// records the outcome.
void worker(Run* run, Job* job) {
  bool ok = true;
  setFailureContext("");
  try {
    if (run->settings.compressing())
      compressJob(*run, *job);
    else
      decompressJob(*run, *job);  // a listing runs no jobs
  } catch (const char*) {
    ok = false;  // error() has printed the message
  } catch (const Interrupted&) {
    ok = false;  // the run is being stopped; the main thread says so once
  } catch (const std::bad_alloc&) {
    sayFailure("Out of memory");  // in the job's context, which stays set
    ok = false;
  } catch (const std::exception& e) {
    sayFailure(e.what());
    ok = false;
  }
  setFailureContext("");
  {
    std::lock_guard<std::mutex> lock(run->jobMutex);
    job->state = ok ? EXITED_OK : EXITED_FAILED;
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
      int s = jobs[active[i]].state;
      assert(s == RUNNING || s == EXITED_OK || s == EXITED_FAILED);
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
// its own lines there, or data for standard output would land on the same
// screen. (-e and -x of standard input write the files the archive names.)
bool showProgress(const Run& run) {
  const Settings& settings = run.settings;
  const std::vector<Job>& jobs = run.jobs;
  if (settings.verbose || !isTerminal(stderr)) return false;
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
    if (taken[i]) continue;
    if (running == 0 || used + list[i].memory <= memlimit) {
      taken[i] = 1;
      return i;
    }
  }
  return -1;
}

void JobPicker::giveBack(int index) {
  taken[index] = 0;
  head = 0;
}

void runJobs(Run& run) {
  const Settings& settings = run.settings;
  std::vector<Job>& jobs = run.jobs;
  // Settings and planned fields are final from here on; workers only read them.
  run.resetDestinations();
  if (std::any_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.part > 0; }))
    run.temp.make();
  // A reader of standard output that goes away fails the job writing to it,
  // like any other failed write, and the run still removes its temporary files.
  ignoreBrokenPipe();

  ProgressDisplay progress(run.progress, runInput(run), showProgress(run));
  JobPicker picker(jobs, settings.threads);
  std::vector<size_t> active;  // running jobs by index, in list order
  // Jobs refused before the run count as finished from the start.
  size_t finished = size_t(
      std::count_if(jobs.begin(), jobs.end(), [](const Job& j) { return j.state != READY; }));
  int running = 0;
  int64_t used = 0;  // megabytes of the running jobs; 64-bit, as estimates may be huge
  while (finished < jobs.size()) {
    // Once the run is being stopped no job starts; the running ones end at
    // their next step.
    if (running < settings.threads && stopSignal(run) == 0) {
      int k = picker.pick(running, used, settings.memlimit);
      if (k >= 0) {
        Job& job = jobs[size_t(k)];
        job.state = RUNNING;
        try {
          job.thread = std::thread(worker, &run, &job);
        } catch (const std::system_error& e) {
          say(std::string("mvesk: cannot start a thread: ") + e.what() + "\n");
          // The job is the scheduler's again. With others running, try again
          // once one of them has ended; alone, it fails.
          if (running == 0) {
            job.state = FAILED;
            ++finished;
            continue;
          }
          job.state = READY;
          picker.giveBack(k);
          k = -1;
        }
        if (k >= 0) {
          active.insert(std::upper_bound(active.begin(), active.end(), size_t(k)), size_t(k));
          ++running;
          used += job.memory;
          continue;
        }
      }
    }
    if (running == 0 && stopSignal(run) != 0) break;
    if (running == 0) {
      // Cannot happen while a job is waiting (one may always start alone).
      say("Not enough memory, try larger -m\n");
      run.anyFailure = true;
      break;
    }
    size_t a = waitForEnd(run, active);
    Job& job = jobs[active[a]];
    job.thread.join();
    job.state = job.state == EXITED_OK ? SUCCEEDED : FAILED;
    active.erase(active.begin() + std::ptrdiff_t(a));
    ++finished;
    --running;
    used -= job.memory;
  }
}
