// The job functions (jobs.cpp), run by the scheduler's workers: one
// compression job, or the decompression jobs that the scheduler hands a
// thread, up to two at a time; what they may touch in the run is said in
// run.h.
#ifndef MVESK_JOBS_H
#define MVESK_JOBS_H

#include <exception>

#include "mvesk/run.h"

// Compresses the slices of job into its block (or run of blocks); fails
// through error().
void compressJob(Run& run, Job& job);

// Where a thread that runs decompression jobs gets them and tells their ends:
// the scheduler. Called on that thread only.
class JobSource {
 public:
  // The next job for the thread, or nullptr for none now. idle: the thread
  // runs no job, and a nullptr then means that it ends: the source hands it
  // nothing more.
  virtual Job* take(bool idle) = 0;
  // job, taken from here, has ended and let go of everything it held: ok
  // when it succeeded, else its failure has been told.
  virtual void ended(Job& job, bool ok) = 0;
  // job, taken from here and untouched (it wrote nothing and told nothing),
  // could not get its memory beside other jobs: it is to run again, alone.
  virtual void endedForAgain(Job& job) = 0;

  virtual ~JobSource() = default;
};

// Runs the decompression jobs that source hands out, on the calling thread,
// until it hands out no more; at most two at a time, taking a new one
// whenever fewer run. Each job decodes the block of its archive (or every
// block of an archive of unknown size) and checks each segment's SHA-1, the
// same whether it runs alone or beside another: while two decode, their
// segments' bytes are decoded together, some kilobytes of each between two
// looks at whether the run is being stopped; while one does the work between
// (a segment's header or trailer, a block, an output), and while one runs
// alone, it goes on by itself. Each job succeeds or fails on its own, its
// failure told in its own context; a stop of the run ends both. Throws
// nothing that a job raises.
void decompressJobs(Run& run, JobSource& source);

// Tells failure, a job's failure being handled on the calling thread, in the
// thread's failure context, unless it has been told: error() and the job's
// own checks tell theirs before throwing, a stop is told once by the main
// thread. kept: the message error() was asked to tell while a QuietFailures
// kept it back, told now when it is failure's. An exception of a kind that
// no job raises is thrown on.
void tellFailure(std::exception_ptr failure, const char* kept = nullptr);

#endif  // MVESK_JOBS_H
