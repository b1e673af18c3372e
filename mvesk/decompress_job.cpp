// A decompression job on its worker thread: its BlockDecoding taken step by
// step to its end, and how the job ended (see jobs.h).
#include <cstring>
#include <exception>
#include <memory>
#include <new>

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

// Tells the failure of work in its job's context; the job has failed.
JobState failed(const BlockDecoding& work, std::exception_ptr failure, const char* kept) {
  work.enter();
  tellFailure(failure, kept);
  return EXITED_FAILED;
}

}  // namespace

JobState decompressJob(Run& run, Job& job) {
  // Destroying the work leaves the job's outputs as its failure leaves them;
  // it happens before the job's end is recorded.
  std::unique_ptr<BlockDecoding> work;
  try {
    work.reset(new BlockDecoding(run, job));
  } catch (...) {
    tellFailure(std::current_exception());  // the job has said nothing of itself yet
    return EXITED_FAILED;
  }
  for (;;) {
    bool more = false;
    std::exception_ptr failure;
    const char* kept = nullptr;
    {
      // Beside other jobs, a failure is kept back until it is known not to
      // be one that running alone would mend.
      std::unique_ptr<QuietFailures> quiet(job.alone ? nullptr : new QuietFailures);
      try {
        more = work->advance();
      } catch (...) {
        failure = std::current_exception();
        if (quiet) kept = quiet->kept();
      }
    }
    if (failure) {
      // The model could not get its memory while jobs of other threads held
      // theirs, before the job did anything: it runs again, alone.
      if (!job.alone && work->untouched() && outOfMemory(failure)) return EXITED_AGAIN;
      return failed(*work, failure, kept);
    }
    if (!more) return EXITED_OK;
    try {
      work->decodeStep();
    } catch (...) {
      return failed(*work, std::current_exception(), nullptr);
    }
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
