// Job planning (plan.cpp): turns the measured inputs into the run's job list,
// on the main thread before any worker starts.
#ifndef MVESK_PLAN_H
#define MVESK_PLAN_H

#include <cstdint>
#include <string>

#include "libvesk/libvesk.h"
#include "mvesk/run.h"

// Planning: fill run.jobs from run.settings.files, number ids, print jobs
// under -v. A failure to plan an archive is reported and sets run.anyFailure.
void planCompression(Run& run);
void planDecompression(Run& run);
// "Job %d: state=..." lines for jobs[index] on standard error.
void printJob(const Job& job, int index);
// The line (ending in a newline) that reports the piece of a stored item that
// SegmentContinuity refused in the given block (counted from 1) of archive.
std::string holeMessage(const std::string& archive, int block,
                        const libvesk::SegmentContinuity& order);
// The same line for a piece at offset where what comes before ends at
// expected (beyond it, when beyond).
std::string holeMessage(const std::string& archive, int block, int64_t expected, int64_t offset,
                        bool beyond = false);
// The number of a decompression job's block in its archive, from 1:
// planning puts the jobs of one archive one after another, in the order of
// their blocks.
int blockNumber(const Run& run, const Job& job);
// Whole megabytes of 10^6 bytes, rounded up, of a model's estimate in bytes;
// held at the largest int for estimates beyond it.
int megabytes(double bytes);

#endif  // MVESK_PLAN_H
