// The driver's steps, called in this order by mveskMain: start-up (options,
// measuring inputs), then listing, or planning, scheduling and finishing.
// Each step works on the Run that mveskMain made (run.h), passed to it.
#ifndef MVESK_DRIVER_H
#define MVESK_DRIVER_H

#include <string>

#include "mvesk/run.h"

// The whole program; returns the exit status.
int mveskMain(int argc, char** argv);

// Prints the help text on standard error and exits with status 1.
[[noreturn]] void usage();

// Planning: fill run.jobs from run.settings.files, number ids, print jobs
// under -v. A failure to plan an archive is reported and sets run.anyFailure.
void planCompression(Run& run);
void planDecompression(Run& run);
// The file-name part of a path (drive prefix and directories dropped).
std::string stripDir(const std::string& path);
// "Job %d: state=..." lines for jobs[index] on standard error.
void printJob(const Job& job, int index);
// Where a name stored in an archive may be written under -x (mode
// EXTRACT_PATHS: the stored path without any root or drive prefix, refused
// when a component is "..") or -e (any other mode: the file part alone). Refused as well when
// the file part is empty, "." or "..". Sets *path and returns true when the
// name is usable; returns false and leaves *path alone when it is refused.
bool safeStoredName(const std::string& stored, Mode mode, std::string* path);
// The output of -d for an archive name: the name without ".vesk" when it is
// longer than that ending, else the name followed by ".out".
std::string decompressedName(const std::string& archive);
// The line (ending in a newline) that reports the piece of a stored item that
// SegmentContinuity refused in the given block (counted from 1) of archive.
std::string holeMessage(const std::string& archive, int block, int64_t expected,
                        int64_t offset);
// Whole megabytes of 10^6 bytes, rounded up, of a model's estimate in bytes;
// held at the largest int for estimates beyond it.
int megabytes(double bytes);
// The block size used for compression when -b was not given: 0 when any size
// is unknown, else the total divided among the threads, rounded up, within
// 4096..2147483647.
int defaultBlockSize(const std::vector<FileEntry>& files, int threads);

// Lists one archive ("" is standard input) on standard output; false when it
// could not be opened or listed to its end, or holds no block.
bool listArchive(const std::string& filename);

// Refuses, before any job runs, every planned output that is an input of the
// run or that two jobs would create, and standard output when it is the file
// of an input (standard input included): prints a line naming both and marks
// the jobs that would write it, and the later parts of their outputs, FAILED.
void refuseCollisions(Run& run);
// Called by a job about to create path under its final name: true when the
// run lets it (path is no input, and no other job creates it), which claims
// path for the job; otherwise prints why and returns false. block: for a job
// that reads an archive of unknown size, the block the name is stored in
// (from 1), else 0. Such a job, which planning could not read ahead, may not
// write one name from two of its blocks either, just as two planned jobs may
// not: the second is refused, and the file the first made is dropped.
bool claimOutput(Run& run, const Job& job, const std::string& path, int block);

// Runs every job of run on worker threads within the thread and memory limits.
void runJobs(Run& run);
// The scheduler's choice of the next job to start. A candidate is a job not
// yet handed out (nor refused before the run: any state but READY) for which nothing is running or whose memory fits beside the
// running jobs (used + memory <= memlimit). With one thread the first
// candidate in list order is taken; otherwise the one whose first input slice
// is largest, the earliest among equal sizes. Reads only the planned fields of
// the jobs, which stay unchanged while it lives.
class JobPicker {
 public:
  JobPicker(const std::vector<Job>& list, int threads);
  // The index of the job to start now, which counts as handed out from then
  // on; -1 when no job may start.
  int pick(int running, int64_t used, int64_t memlimit);
  // Hands job index back, as though it had never been picked.
  void giveBack(int index);

 private:
  const std::vector<Job>& list;
  std::vector<int> order;  // job indices in the order of preference
  std::vector<char> taken; // by job index: handed out
  size_t head = 0;         // order[0..head) are all taken
};
// The two job functions run by workers on a job of run; they fail through
// error().
void compressJob(Run& run, Job& job);
void decompressJob(Run& run, Job& job);
// Appends later parts to their outputs, deletes replaced inputs, prints the
// summary under -v, removes the run's temporary directory.
void finishRun(Run& run, double startTime);

// The destination table of run (Destination, run.h). Each job writes only its
// own entry, the main thread reads them after the job ended.
void resetDestinations(Run& run);  // sizes the table for run.jobs; before workers start
const Destination& destinationOf(const Run& run, const Job& job);

// File housekeeping (assemble.cpp). exists: the file can be opened for
// reading. deleteFile: removes it, under -v with "Deleting %s" first; a file
// the system will not remove sets run.anyFailure. append: appends from to to
// (below the current directory only when stored) and then deletes from; on
// failure prints the system's message, leaves to as it was before and
// returns false. Messages name to as *shownTo when given (the output whose
// bytes wait in to). Both on the main thread.
bool exists(const std::string& name);
void deleteFile(Run& run, const std::string& name);
bool append(Run& run, const std::string& to, const std::string& from, bool stored = false,
            const std::string* shownTo = nullptr);

#endif  // MVESK_DRIVER_H
