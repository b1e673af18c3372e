// One job of a run: a block to make or to decode, as planning (plan.cpp)
// makes it and the Run (run.h) holds it.
//
// Everything here is written by the main thread during planning, before any
// worker starts, and only read afterwards; the exceptions are Job::state,
// which workers write under the scheduler's lock (see scheduler.cpp), and
// Job::alone, which the main thread sets while the job is READY again.
#ifndef MVESK_JOB_H
#define MVESK_JOB_H

#include <cstdint>
#include <string>
#include <vector>

#include "mvesk/settings.h"

// Where a job stands. READY until the scheduler starts it (RUNNING); its
// worker ends it EXITED_OK or EXITED_FAILED, which the scheduler turns into
// SUCCEEDED or FAILED once it has collected the thread. A job refused before
// the run is FAILED without ever running. A decompression job that could not
// get its model's memory while other jobs ran, before it wrote anything, ends
// EXITED_AGAIN: the scheduler makes it READY again, to run alone.
enum JobState { READY, RUNNING, EXITED_FAILED, EXITED_OK, FAILED, SUCCEEDED, EXITED_AGAIN };

// One block to make or to decode. Jobs of the same output are consecutive in
// the job list and numbered by part; part 0 writes the output itself, every
// other part a temporary file (named from id) appended afterwards in list order.
struct Job {
  JobState state = READY;
  std::vector<FileEntry> inputs;
  std::string output;  // "" is standard output
  int id = 0;          // 0 for part 0; 1, 2, 3... over the later parts in list order
  int64_t start = 0;   // offset in the first input where the job begins
  // The job runs with no other beside it: it failed to get its memory
  // beside others once (EXITED_AGAIN).
  bool alone = false;
  // For a decompression job whose block begins with a piece that continues
  // an item whose piece before it has no stated length (an input read from
  // a pipe): the offset that piece states; -1 for any other job. Only
  // decoding tells where the piece before ends, so the job before must be
  // seen to have ended the item there (Destination::itemEnd) before this
  // job's output counts (assemble.cpp).
  int64_t continuesAt = -1;
  int memory = 0;  // megabytes the job needs while it runs
  int part = 0;
  // The job whose output this job's result joins: the one part places before
  // it, which opened the output (itself for part 0). Set with the ids.
  int head = 0;
  // The files the job will create under their final names, as planned: a
  // part 0's output, and under -e and -x every name stored in its block.
  std::vector<std::string> creates;
  // False when planning of this job's archive stopped at an error, so that
  // what the archive holds beyond the planned jobs was never reached.
  bool archiveComplete = true;
  // Refused before the run because a file holds a name it would create and
  // -f was not given; the line that said so is all there is to say.
  bool outputExists = false;
};

#endif  // MVESK_JOB_H
