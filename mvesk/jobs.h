// The two job functions (jobs.cpp), run by the scheduler's workers, each on
// one job of the run; what they may touch in the run is said in run.h.
#ifndef MVESK_JOBS_H
#define MVESK_JOBS_H

#include "mvesk/run.h"

// Compresses or decodes the block of job; fails through error().
void compressJob(Run& run, Job& job);
void decompressJob(Run& run, Job& job);

#endif  // MVESK_JOBS_H
