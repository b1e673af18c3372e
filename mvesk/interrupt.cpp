// Stopping a run on a signal (see interrupt.h).
//
// Shared state: the run's Stopping (interrupt.h). The signals reach the
// watcher thread through the pipe of platform.h, whose handler writes each
// one's number there.
#include "mvesk/interrupt.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "mvesk/messages.h"
#include "mvesk/platform.h"
#include "mvesk/run.h"

namespace {

// A second signal: remove what must not outlive the run, then end at once.
[[noreturn]] void stopAtOnce(Run& run, int signo) {
  run.temp.removeNow();
  {
    OutputsInMaking& making = run.stopping.making;
    std::lock_guard<std::mutex> lock(making.mutex);
    for (const std::string& path : making.paths) std::remove(path.c_str());
  }
  // Without any lock: a lock held by a stuck thread must not hold this up.
  writeErrorUnlocked(statusLineErasure() + "mvesk: second signal (" + signalName(signo) +
                     "): stopped at once; inputs kept, incomplete outputs removed\n");
  endProcessNow(128 + signo);
}

void watch(Run* run) {
  std::atomic<int>& stopping = run->stopping.signal;
  while (const int signo = nextStopSignal()) {
    if (stopping.load() == 0)
      stopping.store(signo);
    else
      stopAtOnce(*run, signo);
  }
}

}  // namespace

void catchStopSignals(Run& run) {
  // Without the pipe the signals keep their default effect.
  if (!openStopSignalPipe()) return;
  run.stopping.watcher = std::thread(watch, &run);
  sendStopSignalsToPipe();
}

void releaseStopSignals(Run& run) {
  std::thread& watcher = run.stopping.watcher;
  if (!watcher.joinable()) return;
  endStopSignalWait();
  watcher.join();
  closeStopSignalPipe();
}

int stopSignal(const Run& run) { return run.stopping.signal.load(std::memory_order_relaxed); }

void checkStop(const Run& run) {
  if (stopSignal(run) != 0) throw Interrupted();
}

void noteCreated(Run& run, const std::string& path) {
  OutputsInMaking& making = run.stopping.making;
  std::lock_guard<std::mutex> lock(making.mutex);
  making.paths.push_back(path);
}

void settleAll(Run& run) {
  OutputsInMaking& making = run.stopping.making;
  std::lock_guard<std::mutex> lock(making.mutex);
  making.paths.clear();
}
