// The job functions (jobs.cpp), run by the scheduler's workers, each on one
// job of the run, or two decompression jobs on one thread; what they may touch
// in the run is said in run.h.
#ifndef MVESK_JOBS_H
#define MVESK_JOBS_H

#include <exception>
#include <functional>

#include "mvesk/run.h"

// Compresses or decodes the block of job; fails through error().
void compressJob(Run& run, Job& job);
void decompressJob(Run& run, Job& job);

// Told the end of a job of a pair: ok when it succeeded, else its failure
// has been told. Called on the pair's thread, once for each job, as soon as
// that job ended and let go of everything it held.
typedef std::function<void(Job& job, bool ok)> JobEnded;

// Runs two decompression jobs on the calling thread, each exactly as
// decompressJob runs it: while both decode, their segments' bytes are decoded
// together, STEP bytes of each at a time; while one does the work between
// (a segment's header or trailer, a block, an output), and once one has
// ended, the other goes on alone. Each job succeeds or fails on its own, its
// failure told in its own context, and a stop of the run ends both. Throws
// nothing that a job raises.
void decompressPair(Run& run, Job& first, Job& second, const JobEnded& ended);

// Tells failure, a job's failure being handled on the calling thread, in the
// thread's failure context, unless it has been told: error() and the job's
// own checks tell theirs before throwing, a stop is told once by the main
// thread. kept: the message error() was asked to tell while a QuietFailures
// kept it back, told now when it is failure's. An exception of a kind that
// no job raises is thrown on.
void tellFailure(std::exception_ptr failure, const char* kept = nullptr);

#endif  // MVESK_JOBS_H
