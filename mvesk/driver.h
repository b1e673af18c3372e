// The driver's steps, called in this order by mveskMain: start-up (options,
// measuring inputs), then listing, or planning, scheduling and finishing.
#ifndef MVESK_DRIVER_H
#define MVESK_DRIVER_H

#include <string>

#include "mvesk/settings.h"

// The whole program; returns the exit status.
int mveskMain(int argc, char** argv);

// Prints the help text on standard error and exits with status 1.
[[noreturn]] void usage();

// Planning: fill `jobs` from settings.files, number ids, print jobs under -v.
void planCompression();
void planDecompression();
// Name of the temporary file of the job with this id, inside the run's private
// temporary directory.
std::string tempName(int id);
// The file-name part of a path (drive prefix and directories dropped).
std::string stripDir(const std::string& path);
// "Job %d: state=..." lines for jobs[index] on standard error.
void printJob(const Job& job, int index);
// Where a name stored in an archive may be written under -x (command 'x': the
// stored path without any root or drive prefix, refused when a component is
// "..") or -e (any other command: the file part alone). Refused as well when
// the file part is empty, "." or "..". Sets *path and returns true when the
// name is usable; returns false and leaves *path alone when it is refused.
bool safeStoredName(const std::string& stored, char command, std::string* path);
// The output of -d for an archive name: the name without ".vesk" when it is
// longer than that ending, else the name followed by ".out".
std::string decompressedName(const std::string& archive);
// Whole megabytes of 10^6 bytes, rounded up, of a model's estimate in bytes;
// held at the largest int for estimates beyond it.
int megabytes(double bytes);
// The block size used for compression when -b was not given: 0 when any size
// is unknown, else the total divided among the threads, rounded up, within
// 4096..2147483647.
int defaultBlockSize(const std::vector<FileEntry>& files, int threads);

// Lists one archive ("" is standard input) on standard output.
void listArchive(const std::string& filename);

// Runs every job on worker threads within the thread and memory limits.
void runJobs();
// The two job functions run by workers; they fail through error().
void compressJob(Job& job);
void decompressJob(Job& job);
// Appends later parts to their outputs, deletes replaced inputs, prints the
// summary under -v, removes the run's temporary directory.
void finishRun(double startTime);

#endif  // MVESK_DRIVER_H
