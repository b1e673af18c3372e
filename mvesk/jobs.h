// The job functions, run by the scheduler's workers, each on one job of the
// run: a compression job (compress_job.cpp) or a decompression job
// (decompress_job.cpp, the job a BlockDecoding).
//
// A job owns everything it touches: its Compressor or Decompressor, its
// streams and its files (outputs.h). It shares only standard error and, of
// its Run, the read-only settings and job list, its own entry in the
// destination table, the collision claims, the outputs in the making and the
// progress count (each under the rule run.h gives it). Failures leave
// through error() for the worker to catch; decompressJob catches its job's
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

// Compresses the slices of job into its block (or run of blocks); fails
// through error().
void compressJob(Run& run, Job& job);

// Runs decompression job on the calling thread: decodes the block of its
// archive (or every block of an archive of unknown size) and checks each
// segment's SHA-1. Returns how the job ended: EXITED_OK; EXITED_FAILED, its
// failure told in its own context; or EXITED_AGAIN when the job, not yet
// marked to run alone, could not get its model's memory beside the jobs of
// other threads before it wrote or told anything: it is to run again, alone.
// Throws nothing that the job raises.
JobState decompressJob(Run& run, Job& job);

// Tells failure, a job's failure being handled on the calling thread, in the
// thread's failure context, unless it has been told: error() and the job's
// own checks tell theirs before throwing, a stop is told once by the main
// thread. kept: the message error() was asked to tell while a QuietFailures
// kept it back, told now when it is failure's. An exception of a kind that
// no job raises is thrown on.
void tellFailure(std::exception_ptr failure, const char* kept = nullptr);

#endif  // MVESK_JOBS_H
