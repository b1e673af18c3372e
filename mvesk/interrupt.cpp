// Stopping a run on a signal (see interrupt.h).
//
// Shared state: the run's Stopping (interrupt.h), and wakeup, the pipe: the
// handler writes to it, the watcher reads it. Both ends are made by the main
// thread before the handlers are installed.
#include "mvesk/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "mvesk/messages.h"
#include "mvesk/run.h"

namespace {

const int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Process-wide: an asynchronous signal handler can reach nothing but statics.
int wakeup[2] = {-1, -1};

extern "C" void onStopSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  ssize_t written = write(wakeup[1], &b, 1);
  (void)written;  // a full pipe already holds a signal to act on
  errno = saved;
}

// One line on standard error without taking any lock: the process is about
// to end, and a lock held by a stuck thread must not hold it up.
void writeLine(const std::string& line) {
  ssize_t written = write(2, line.data(), line.size());
  (void)written;
}

// A second signal: remove what must not outlive the run, then end at once.
[[noreturn]] void stopAtOnce(Run& run, int signo) {
  run.temp.removeNow();
  {
    OutputsInMaking& making = run.stopping.making;
    std::lock_guard<std::mutex> lock(making.mutex);
    for (const std::string& path : making.paths) unlink(path.c_str());
  }
  writeLine(statusLineErasure() + "mvesk: second signal (" + signalName(signo) +
            "): stopped at once; inputs kept, incomplete outputs removed\n");
  _exit(128 + signo);
}

void watch(Run* run) {
  std::atomic<int>& stopping = run->stopping.signal;
  for (;;) {
    unsigned char b = 0;
    ssize_t got = read(wakeup[0], &b, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || b == 0) return;  // the run ended
    if (stopping.load() == 0)
      stopping.store(b);
    else
      stopAtOnce(*run, b);
  }
}

}  // namespace

void catchStopSignals(Run& run) {
  if (pipe(wakeup) != 0) return;  // then signals keep their default effect
  fcntl(wakeup[0], F_SETFD, FD_CLOEXEC);
  fcntl(wakeup[1], F_SETFD, FD_CLOEXEC);
  run.stopping.watcher = std::thread(watch, &run);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  // Interrupted system calls resume, so no stream sees a stray EINTR.
  sa.sa_flags = SA_RESTART;
  for (int s : STOP_SIGNALS) sigaction(s, &sa, nullptr);
}

void releaseStopSignals(Run& run) {
  std::thread& watcher = run.stopping.watcher;
  if (!watcher.joinable()) return;
  for (int s : STOP_SIGNALS) signal(s, SIG_DFL);
  const unsigned char end = 0;
  ssize_t written = write(wakeup[1], &end, 1);
  (void)written;
  watcher.join();
  close(wakeup[0]);
  close(wakeup[1]);
  wakeup[0] = wakeup[1] = -1;
}

int stopSignal(const Run& run) { return run.stopping.signal.load(std::memory_order_relaxed); }

void checkStop(const Run& run) {
  if (stopSignal(run) != 0) throw Interrupted();
}

const char* signalName(int signo) {
  switch (signo) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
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
