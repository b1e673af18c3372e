// The scheduler: runs the planned jobs on worker threads, at most `threads` at
// a time and only as many as fit under the memory limit, and records for each
// job whether it succeeded. A thread runs one job; in a decompression, when
// more jobs wait than threads are free, a thread runs two, whose data it
// decodes together (decompressJobs), and a thread left with one of them takes
// a waiting job as its new partner. Each job ends on its own.
//
// Shared state, field by field:
// - Job::state: the main thread writes READY -> RUNNING before it hands the
//   job to a thread (and back to READY when the thread cannot take it), and
//   EXITED_* -> SUCCEEDED/FAILED after it read the EXITED_* state holding
//   jobMutex; the worker touches the job no more by then. The worker writes
//   RUNNING -> EXITED_OK/EXITED_FAILED holding jobMutex, once the job has let
//   go of everything it held. The main thread reads the states of running
//   jobs only holding jobMutex.
// - Slot (a thread and the jobs handed to it): see there.
// - Every other field of a Job and the settings: written before the first
//   worker starts, read-only afterwards.
// - Job::alone: the main thread writes it while the job is READY, before it
//   hands the job out again; the worker reads it once the job is handed out.
// - finished, running, used, alone, the picker, the slot table: main thread only.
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

// A worker thread and the jobs the main thread hands it: one compression
// job, or decompression jobs, which it runs up to two at a time and which may
// be handed to it while it runs one (a partner).
// - offers, open: guarded by jobMutex. The main thread appends to offers
//   only while open is true; the thread takes from offers, and sets open to
//   false when it runs no job and finds none offered, after which it ends.
// - thread, jobs: main thread only. jobs holds the indices of the jobs handed
//   to the thread and not yet collected; the thread is joined once it holds
//   none.
class Slot : public JobSource {
 public:
  explicit Slot(Run& r) : run(r) {}

  Job* take(bool idle) override {
    std::lock_guard<std::mutex> lock(run.jobMutex);
    if (offers.empty()) {
      if (idle) open = false;
      return nullptr;
    }
    Job* job = offers.front();
    offers.erase(offers.begin());
    return job;
  }

  void ended(Job& job, bool ok) override { end(job, ok ? EXITED_OK : EXITED_FAILED); }
  void endedForAgain(Job& job) override { end(job, EXITED_AGAIN); }

  // Hands job to the thread; false when the thread has ended its work.
  bool offer(Job* job) {
    std::lock_guard<std::mutex> lock(run.jobMutex);
    if (open) offers.push_back(job);
    return open;
  }

  std::thread thread;
  std::vector<size_t> jobs;

 private:
  void end(Job& job, JobState state) {
    setFailureContext("");
    {
      std::lock_guard<std::mutex> lock(run.jobMutex);
      job.state = state;
    }
    run.jobEnded.notify_one();
  }

  Run& run;
  std::vector<Job*> offers;
  bool open = true;
};

// The entry of a worker thread: runs the jobs of slot, catches each job's
// failure and records each outcome.
void worker(Run* run, Slot* slot) {
  setFailureContext("");
  if (!run->settings.compressing()) {
    decompressJobs(*run, *slot);  // a listing runs no jobs
    return;
  }
  Job* job = slot->take(false);
  bool ok = true;
  try {
    compressJob(*run, *job);
  } catch (...) {
    tellFailure(std::current_exception());  // in the job's context, which stays set
    ok = false;
  }
  slot->ended(*job, ok);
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
    if (taken[i] || (list[i].alone && running > 0)) continue;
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
  return inputs.size() == 1 && inputs[0].size != -1 && !list[index].alone;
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
  const bool pairs = !settings.compressing();
  JobPicker picker(jobs, settings.threads, pairs);
  std::list<Slot> slots;                                                    // the running threads
  std::vector<std::list<Slot>::iterator> slotOf(jobs.size(), slots.end());  // by job index
  std::vector<size_t> active;  // running jobs by index, in list order
  // Jobs refused before the run count as finished from the start.
  size_t finished = size_t(
      std::count_if(jobs.begin(), jobs.end(), [](const Job& j) { return j.state != READY; }));
  int running = 0;     // threads
  int64_t used = 0;    // megabytes of the running jobs; 64-bit, as estimates may be huge
  bool alone = false;  // a job that runs alone is running: nothing starts beside it
  // Job i now runs on the thread of slot, which it holds until collected.
  auto handOut = [&](size_t i, std::list<Slot>::iterator slot) {
    active.insert(std::upper_bound(active.begin(), active.end(), i), i);
    slotOf[i] = slot;
    slot->jobs.push_back(i);
    used += jobs[i].memory;
    alone = alone || jobs[i].alone;
  };
  while (finished < jobs.size()) {
    // Once the run is being stopped no job starts; the running ones end at
    // their next step.
    const bool going = stopSignal(run) == 0;
    if (running < settings.threads && going && !alone) {
      int k = picker.pick(running, used, settings.memlimit);
      if (k >= 0) {
        const int p = picker.pickPartner(k, settings.threads, running, used, settings.memlimit);
        slots.emplace_front(run);
        Slot& slot = slots.front();
        for (int i : {k, p}) {
          if (i < 0) continue;
          jobs[size_t(i)].state = RUNNING;
          slot.offer(&jobs[size_t(i)]);
        }
        if (p >= 0 && settings.verbose) sayf("Pairing jobs %d and %d on one thread\n", k, p);
        try {
          slot.thread = std::thread(worker, &run, &slot);
        } catch (const std::system_error& e) {
          say(std::string("mvesk: cannot start a thread: ") + e.what() + "\n");
          slots.pop_front();
          // The jobs are the scheduler's again. With others running, try again
          // once one of them has ended; alone, the first fails.
          if (p >= 0) {
            jobs[size_t(p)].state = READY;
            picker.giveBack(p);
          }
          if (running == 0) {
            jobs[size_t(k)].state = FAILED;
            ++finished;
            continue;
          }
          jobs[size_t(k)].state = READY;
          picker.giveBack(k);
          k = -1;
        }
        if (k >= 0) {
          for (int i : {k, p})
            if (i >= 0) handOut(size_t(i), slots.begin());
          ++running;
          continue;
        }
      }
    }
    // No thread can start: a thread running one decompression job may take
    // a partner instead (pickPartner decides, as for a new thread).
    bool offered = false;
    for (auto s = slots.begin(); pairs && going && !alone && s != slots.end(); ++s) {
      if (s->jobs.size() != 1) continue;
      const size_t y = s->jobs[0];
      const int p = picker.pickPartner(int(y), settings.threads, running - 1, used - jobs[y].memory,
                                       settings.memlimit);
      if (p < 0) continue;
      jobs[size_t(p)].state = RUNNING;
      if (!s->offer(&jobs[size_t(p)])) {
        // Its job has ended and the thread with it; it is collected below.
        jobs[size_t(p)].state = READY;
        picker.giveBack(p);
        continue;
      }
      if (settings.verbose) sayf("Pairing jobs %d and %d on one thread\n", int(y), p);
      handOut(size_t(p), s);
      offered = true;
    }
    if (offered) continue;
    if (running == 0 && !going) break;
    if (running == 0) {
      // Cannot happen while a job is waiting (one may always start alone).
      say("Not enough memory, try larger -m\n");
      run.anyFailure = true;
      break;
    }
    size_t a = waitForEnd(run, active);
    const size_t i = active[a];
    Job& job = jobs[i];
    active.erase(active.begin() + std::ptrdiff_t(a));
    used -= job.memory;
    if (job.alone) alone = false;
    if (job.state == EXITED_AGAIN) {
      // It could not get its memory beside the others: it waits until none
      // runs, then runs alone, where a lack of memory fails it.
      job.state = READY;
      job.alone = true;
      picker.giveBack(int(i));
    } else {
      job.state = job.state == EXITED_OK ? SUCCEEDED : FAILED;
      ++finished;
    }
    // A thread ends after its last job: then its place is free.
    const auto slot = slotOf[i];
    slot->jobs.erase(std::find(slot->jobs.begin(), slot->jobs.end(), i));
    if (slot->jobs.empty()) {
      slot->thread.join();
      slots.erase(slot);
      --running;
    }
  }
}
