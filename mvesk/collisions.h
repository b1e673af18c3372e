// Outputs refused because they would destroy an input or another job's
// output (collisions.cpp). The tables are the run's Claims (run.h), which says
// who may touch them when.
#ifndef MVESK_COLLISIONS_H
#define MVESK_COLLISIONS_H

#include <string>

#include "mvesk/run.h"

// Refuses, before any job runs, every planned output that is an input of the
// run, that two jobs (or one job twice) would create, or (without -f) that a file holds already,
// and standard output when it is the file of an input (standard input included): prints a line
// naming both and marks the jobs that would write it, and the later parts of their outputs, FAILED.
void refuseCollisions(Run& run);
// Called by a job about to create path under its final name: true when the
// run lets it (path is no input, no other job creates it, and a name planning
// did not know holds no file unless -f), which claims
// path for the job; otherwise prints why and returns false. block: for a job
// that reads an archive of unknown size, the block the name is stored in
// (from 1), else 0. Such a job, which planning could not read ahead, may not
// write one name twice either (from two of its blocks, or from one), just as
// planned jobs may not: the second is refused, and the file the first made
// is dropped.
bool claimOutput(Run& run, const Job& job, const std::string& path, int block);

#endif  // MVESK_COLLISIONS_H
