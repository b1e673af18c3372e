// The driver: start-up (options, measuring inputs), then listing, or
// planning (plan.h), scheduling (scheduler.h) and finishing (assemble.h), each
// step on the Run that mveskMain made (run.h), passed to it.
#ifndef MVESK_DRIVER_H
#define MVESK_DRIVER_H

#include <vector>

#include "mvesk/settings.h"

// The whole program; returns the exit status.
int mveskMain(int argc, char** argv);

// The block size used for compression when -b was not given: 0 when any size
// is unknown, else the total divided among the threads, rounded up, within
// 4096..2147483647.
int defaultBlockSize(const std::vector<FileEntry>& files, int threads);

#endif  // MVESK_DRIVER_H
