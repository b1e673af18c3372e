// The scheduler: runs the planned jobs on worker threads, at most `threads` at
// a time and only as many as fit under the memory limit, and records for each
// job whether it succeeded. A thread runs one job, or, when more jobs wait
// than threads are free, two decompression jobs whose data it decodes
// together (decompressPair); each job of such a pair ends on its own.
//
// Shared state, field by field:
// - Job::state: the main thread writes READY -> RUNNING before the job's thread
//   exists, and EXITED_* -> SUCCEEDED/FAILED once it has seen the EXITED_*
//   state, holding jobMutex (the worker never touches the state again; the
//   thread is joined once its last job ended). The worker writes RUNNING ->
//   EXITED_OK/EXITED_FAILED holding jobMutex, when the job has let go of
//   everything it held. The main thread reads the states of running jobs
//   only holding jobMutex.
// - Every other field of a Job and the settings: written before the first
//   worker starts, read-only afterwards.
// - finished, running, used, the picker, the worker table: main thread only.
// Run::jobMutex is the scheduler's only lock; Run::jobEnded tells the main thread,
// waiting on jobMutex, that some worker has set a job's final state.
#include "mvesk/scheduler.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "mvesk/interrupt.h"
#include "mvesk/jobs.h"
#include "mvesk/messages.h"
#include "mvesk/platform.h"
#include "mvesk/progress.h"

namespace {

// Most jobs waited for at once: start-up keeps threads within 64, and a
// thread runs at most two jobs.
[[maybe_unused]] constexpr size_t MAX_WAIT = 2 * 64;  // read by an assert only

// Records the outcome of job, which has ended, and wakes the main thread.
void record(Run* run, Job& job, bool ok) {
  {
    std::lock_guard<std::mutex> lock(run->jobMutex);
    job.state = ok ? EXITED_OK : EXITED_FAILED;
  }
  run->jobEnded.notify_one();
}

// The entry of a worker thread: runs the job, or the pair of job and partner,
// catches each job's failure and records each outcome.
void worker(Run* run, Job* job, Job* partner) {
  setFailureContext("");
  if (partner) {
    decompressPair(*run, *job, *partner, [run](Job& j, bool ok) {
      setFailureContext("");
      record(run, j, ok);
    });
    return;
  }
  bool ok = true;
  try {
    if (run->settings.compressing())
      compressJob(*run, *job);
    else
      decompressJob(*run, *job);  // a listing runs no jobs
  } catch (...) {
    tellFailure(std::current_exception());  // in the job's context, which stays set
    ok = false;
  }
  setFailureContext("");
  record(run, *job, ok);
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

JobPicker::JobPicker(const std::vector<Job>& list_, int threads, bool pairs_)
    : list(list_), order(list_.size()), taken(list_.size(), 0), pairs(pairs_) {
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = int(i);
    taken[i] = list[i].state != READY;
    if (!taken[i]) ++waiting;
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
      take(i);
      return i;
    }
  }
  return -1;
}

int JobPicker::pickPartner(int first, int threads, int running, int64_t used, int64_t memlimit) {
  assert(taken[first] && running < threads);
  const int others = threads - running - 1;  // free threads besides first's
  if (!pairs || !pairable(first) || waiting <= size_t(others)) return -1;
  // A thread that pairs does the work of two more slowly than two threads
  // would: the other free threads must keep room for a job of first's size.
  const int64_t both = used + list[first].memory + int64_t(others) * list[first].memory;
  int other = -1;  // the first that fits, of another memory
  for (size_t k = head; k < order.size(); ++k) {
    const int i = order[k];
    if (taken[i] || !pairable(i) || both + list[i].memory > memlimit) continue;
    if (list[i].memory == list[first].memory) {
      take(i);
      return i;
    }
    if (other < 0) other = i;
  }
  if (other >= 0) take(other);
  return other;
}

void JobPicker::giveBack(int index) {
  assert(taken[index]);
  taken[index] = 0;
  ++waiting;
  head = 0;
}

void JobPicker::take(int index) {
  taken[index] = 1;
  --waiting;
}

bool JobPicker::pairable(int index) const {
  // An archive of unknown size is read to its end by one job, whose memory
  // is not known beforehand.
  const std::vector<FileEntry>& inputs = list[index].inputs;
  return inputs.size() == 1 && inputs[0].size != -1;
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
  JobPicker picker(jobs, settings.threads, !settings.compressing());
  // The running threads and, by job index, the thread that runs the job.
  struct Worker {
    std::thread thread;
    int live = 0;  // its jobs not yet collected
  };
  std::list<Worker> workers;
  std::vector<std::list<Worker>::iterator> workerOf(jobs.size(), workers.end());
  std::vector<size_t> active;  // running jobs by index, in list order
  // Jobs refused before the run count as finished from the start.
  size_t finished = size_t(
      std::count_if(jobs.begin(), jobs.end(), [](const Job& j) { return j.state != READY; }));
  int running = 0;   // threads
  int64_t used = 0;  // megabytes of the running jobs; 64-bit, as estimates may be huge
  while (finished < jobs.size()) {
    // Once the run is being stopped no job starts; the running ones end at
    // their next step.
    if (running < settings.threads && stopSignal(run) == 0) {
      int k = picker.pick(running, used, settings.memlimit);
      if (k >= 0) {
        const int p = picker.pickPartner(k, settings.threads, running, used, settings.memlimit);
        Job& job = jobs[size_t(k)];
        Job* partner = p >= 0 ? &jobs[size_t(p)] : nullptr;
        job.state = RUNNING;
        if (partner) {
          partner->state = RUNNING;
          if (settings.verbose) sayf("Pairing jobs %d and %d on one thread\n", k, p);
        }
        workers.emplace_front();
        try {
          workers.front().thread = std::thread(worker, &run, &job, partner);
        } catch (const std::system_error& e) {
          say(std::string("mvesk: cannot start a thread: ") + e.what() + "\n");
          workers.pop_front();
          // The jobs are the scheduler's again. With others running, try again
          // once one of them has ended; alone, the first fails.
          if (partner) {
            partner->state = READY;
            picker.giveBack(p);
          }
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
          for (int i : {k, p}) {
            if (i < 0) continue;
            active.insert(std::upper_bound(active.begin(), active.end(), size_t(i)), size_t(i));
            workerOf[size_t(i)] = workers.begin();
            ++workers.front().live;
            used += jobs[size_t(i)].memory;
          }
          ++running;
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
    const size_t i = active[a];
    Job& job = jobs[i];
    job.state = job.state == EXITED_OK ? SUCCEEDED : FAILED;
    active.erase(active.begin() + std::ptrdiff_t(a));
    ++finished;
    used -= job.memory;
    // A thread ends after its last job: then its place is free.
    const auto w = workerOf[i];
    if (--w->live == 0) {
      w->thread.join();
      workers.erase(w);
      --running;
    }
  }
}
