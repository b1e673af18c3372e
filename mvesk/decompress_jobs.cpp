// The decompression jobs that a worker thread runs, up to two at a time, their
// data decoded together (see jobs.h); each job is a BlockDecoding.
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "libvesk/libvesk.h"
#include "mvesk/block_decoding.h"
#include "mvesk/interrupt.h"
#include "mvesk/jobs.h"
#include "mvesk/messages.h"

namespace {

// Whether a failure is the lack of memory.
bool outOfMemory(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const char* msg) {
    return msg && std::strcmp(msg, "Out of memory") == 0;
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The two places of a thread that runs decompression jobs, and the jobs in
// them. Used by that thread only.
class JobPair {
 public:
  JobPair(Run& r, JobSource& s) : run(r), source(s) {}

  // Fills each free place with the next job there is, if any, and takes it
  // up to its first bytes to decode. False when both places are free and the
  // source has no more: the thread's work is done.
  bool takeJobs() {
    for (int i = 0; i < 2; ++i) {
      if (work[i]) continue;
      if (waiting) {
        // Once the other has ended, the job that waited starts alone.
        if (work[1 - i]) continue;
        jobs[i] = waiting;
        waiting = nullptr;
      } else {
        const bool idle = !work[1 - i];
        jobs[i] = source.take(idle);
        if (!jobs[i]) {
          if (idle) return false;
          continue;
        }
      }
      try {
        work[i].reset(new BlockDecoding(run, *jobs[i]));
      } catch (...) {
        setFailureContext("");  // the job has said nothing of itself yet
        tellFailure(std::current_exception());
        source.ended(*jobs[i], false);
        continue;
      }
      advance(i);
    }
    return true;
  }

  // How many jobs decode now.
  int running() const { return int(bool(work[0])) + int(bool(work[1])); }

  // One job runs: it goes on alone, a step.
  void decodeAlone() {
    const int i = work[0] ? 0 : 1;
    try {
      work[i]->decodeStep();
    } catch (...) {
      fail(i, std::current_exception(), nullptr);
    }
    advance(i);
  }

  // Both decode, a step of each together. A failure belongs to the one job
  // whose Decompressor says so; error() keeps its message back meanwhile, as
  // this thread's context cannot yet name the job, and it is told once, in
  // that job's context. The other job was left between two bytes and
  // carries on; its flag holds what its decompress would have returned, true
  // while its segment has not ended.
  void decodeTogether() {
    try {
      checkStop(run);
    } catch (...) {
      for (int i = 0; i < 2; ++i) fail(i, std::current_exception(), nullptr);
      return;
    }
    bool more[2] = {true, true};
    std::exception_ptr failure;
    const char* kept = nullptr;
    {
      QuietFailures quiet;
      try {
        libvesk::decompressTogether(work[0]->decompressor(), work[1]->decompressor(), PAIR_STEP,
                                    more[0], more[1]);
      } catch (...) {
        failure = std::current_exception();
        kept = quiet.kept();
      }
    }
    int failed = -1;
    if (failure) {
      failed = work[0]->decompressor().failed() ? 0 : 1;
      assert(work[failed]->decompressor().failed());
      fail(failed, failure, kept);
    }
    for (int i = 0; i < 2; ++i)
      if (i != failed) {
        work[i]->decoded(more[i]);
        advance(i);
      }
  }

 private:
  // Job i's failure, being handled: told, then its work destroyed (which
  // leaves its outputs as a failed job leaves them), then recorded.
  void fail(int i, std::exception_ptr failure, const char* kept) {
    work[i]->enter();
    tellFailure(failure, kept);
    work[i].reset();
    source.ended(*jobs[i], false);
  }

  // Takes job i up to its next bytes to decode, or to its end.
  void advance(int i) {
    if (!work[i]) return;
    bool more = false;
    std::exception_ptr failure;
    const char* kept = nullptr;
    {
      // Beside other jobs, a failure is kept back until it is known not to
      // be one that running alone would mend.
      std::unique_ptr<QuietFailures> quiet(jobs[i]->alone ? nullptr : new QuietFailures);
      try {
        more = work[i]->advance();
      } catch (...) {
        failure = std::current_exception();
        if (quiet) kept = quiet->kept();
      }
    }
    if (failure) {
      if (!jobs[i]->alone && work[i]->untouched() && outOfMemory(failure)) {
        runLater(i);
        return;
      }
      fail(i, failure, kept);
      return;
    }
    if (more) return;
    work[i].reset();
    source.ended(*jobs[i], true);
  }

  // Job i could not get its model's memory beside other jobs, before it did
  // anything: it runs again once none is beside it.
  void runLater(int i) {
    work[i].reset();
    if (work[1 - i] && !waiting) {
      // Its partner here holds the memory: it runs once that has ended.
      waiting = jobs[i];
    } else {
      // Jobs on other threads may hold it: the scheduler runs it again when
      // no other job runs.
      source.endedForAgain(*jobs[i]);
    }
  }

  Run& run;
  JobSource& source;
  Job* jobs[2] = {nullptr, nullptr};
  std::unique_ptr<BlockDecoding> work[2];
  // A job that could not get its model's memory beside the other one: it
  // waits, untouched, until the other has ended, and then runs without one.
  // The run's limit counts both, but what the system grants is another
  // matter. (One that failed so beside jobs of other threads goes back to
  // the scheduler, which runs it alone.)
  Job* waiting = nullptr;
};

}  // namespace

void decompressJobs(Run& run, JobSource& source) {
  JobPair pair(run, source);
  while (pair.takeJobs()) {
    if (pair.running() == 1)
      pair.decodeAlone();
    else if (pair.running() == 2)
      pair.decodeTogether();
  }
}

void tellFailure(std::exception_ptr failure, const char* kept) {
  try {
    std::rethrow_exception(failure);
  } catch (const char* msg) {
    // error() and the job's own checks have said it, unless it was kept back.
    if (msg && msg == kept) sayFailure(msg);
  } catch (const Interrupted&) {
    // The run is being stopped; the main thread says so once.
  } catch (const std::bad_alloc&) {
    sayFailure("Out of memory");
  } catch (const std::exception& e) {
    sayFailure(e.what());
  }
}
