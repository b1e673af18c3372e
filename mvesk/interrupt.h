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
// Threads: catchStopSignals and releaseStopSignals on the main thread only;
// stopSignal and checkStop on any thread; noteCreated and noteSettled on any
// thread (they take a lock of their own, never held while waiting).
#ifndef MVESK_INTERRUPT_H
#define MVESK_INTERRUPT_H

#include <string>

struct Run;

// Thrown by checkStop in a job; the worker ends the job quietly, as failed.
struct Interrupted {};

// Installs the handlers and starts the watcher of run; before planning. run
// must outlive releaseStopSignals.
void catchStopSignals(Run& run);
// Stops the watcher and restores the default handlers; at the end of a run.
void releaseStopSignals();
// 0 while the run goes on, else the signal that stops it.
int stopSignal();
// Throws Interrupted when the run is being stopped.
void checkStop();
// "SIGINT", "SIGTERM" or "SIGHUP".
const char* signalName(int signo);

// The outputs in the making, which a second signal removes: each file a job
// creates under its final name is noted as it is created, and settled once
// the run has decided what becomes of it (complete, or removed, or kept as a
// correct beginning), after which nothing removes it.
void noteCreated(const std::string& path);
void noteSettled(const std::string& path);
// Everything still noted counts as settled from now on.
void settleAll();

#endif  // MVESK_INTERRUPT_H
