// Stopping a run on SIGINT, SIGTERM or SIGHUP, and the outputs a stop must
// not leave behind.
//
// The signal handler only writes the signal's number to a pipe. A watcher
// thread reads it: the first signal sets the stop, which the scheduler and
// every job look at between steps (no new job starts; a running job ends at
// its next chunk of bytes by throwing Interrupted); the main thread then
// removes the temporary directory and every incomplete output and exits with
// 128 + the signal's number. A second signal makes the watcher itself remove
// the temporary directory and the outputs still in the making, and end the
// process at once.
//
// The state of a stop belongs to the run (Run::stopping); only the pipe from
// the handler to the watcher is process-wide, as a handler can reach nothing
// else.
//
// Threads: catchStopSignals and releaseStopSignals on the main thread only;
// stopSignal and checkStop on any thread; noteCreated on any thread (it takes
// a lock of its own, never held while waiting).
#ifndef MVESK_INTERRUPT_H
#define MVESK_INTERRUPT_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct Run;

// The outputs in the making (see noteCreated below). mutex guards paths and
// is held only to change or walk it.
struct OutputsInMaking {
  std::mutex mutex;
  std::vector<std::string> paths;
};

// A run's stop, field by field:
// - signal: 0 while the run goes on, else the signal that stops it; written
//   by the watcher (once), read by every thread.
// - watcher: the thread that reads the handler's pipe; main thread only.
// - making: any thread, holding its lock.
struct Stopping {
  std::atomic<int> signal{0};
  std::thread watcher;
  OutputsInMaking making;
};

// Thrown by checkStop in a job; the worker ends the job quietly, as failed.
struct Interrupted {};

// Installs the handlers and starts the watcher of run; before planning. run
// must outlive releaseStopSignals.
void catchStopSignals(Run& run);
// Stops the watcher and restores the default handlers; at the end of a run.
void releaseStopSignals(Run& run);
// 0 while run goes on, else the signal that stops it.
int stopSignal(const Run& run);
// Throws Interrupted when run is being stopped.
void checkStop(const Run& run);

// The outputs in the making, which a second signal removes: each file a job
// creates beside an output's name is noted as it is created; once the run has
// put every output in place or removed it (complete, removed, or kept as a
// correct beginning), settleAll says so, after which nothing removes them.
void noteCreated(Run& run, const std::string& path);
void settleAll(Run& run);

#endif  // MVESK_INTERRUPT_H
