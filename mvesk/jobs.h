// The job functions, run by the scheduler's workers: one compression job
// (compress_job.cpp), or the decompression jobs that the scheduler hands a
// thread, up to two at a time (decompress_jobs.cpp, each job a BlockDecoding).
//
// A job owns everything it touches: its Compressor or Decompressor, its
// streams and its files (outputs.h). It shares only standard error and, of
// its Run, the read-only settings and job list, its own entry in the
// destination table, the collision claims, the outputs in the making and the
// progress count (each under the rule run.h gives it). Failures leave
// through error() for the worker to catch; decompressJobs catches each job's
// own.
#ifndef MVESK_JOBS_H
#define MVESK_JOBS_H

#include <exception>

#include "mvesk/run.h"

// Bytes coded or decoded between two looks at whether the run is being
// stopped, and between two reports to the progress line: small enough that a
// stop takes effect within a fraction of a second at the slowest level, large
// enough to cost nothing. The Compressor and Decompressor go on from one call
// to the next exactly as within one call, so the steps leave every byte as it
// was.
constexpr int STEP = 4096;

// The same for two jobs whose data one thread decodes together: bytes of
// each per call. Where the library takes the two one after the other (its
// reference way, and for blocks it cannot interleave), each switch from one
// model to the other costs the caches' warm-up again: at STEP bytes that is
// about 6% of level 1's time, at eight times as many within the noise of the
// two jobs run one after the other. Both at once, the slowest level still
// stops within a fraction of a second.
constexpr int PAIR_STEP = 8 * STEP;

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
