// The progress line (see progress.h).
//
// The count is shared as ProgressCount says; the display's stop flag is
// guarded by its mutex.
#include "mvesk/progress.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "mvesk/messages.h"
#include "mvesk/platform.h"

namespace {

// "850 kB", "12.3 MB", "4.56 GB" (units of 10^3, as the program's megabytes).
std::string amount(double bytes) {
  char buf[32];
  if (bytes < 1e6)
    std::snprintf(buf, sizeof buf, "%.0f kB", bytes / 1e3);
  else if (bytes < 1e9)
    std::snprintf(buf, sizeof buf, "%.1f MB", bytes / 1e6);
  else
    std::snprintf(buf, sizeof buf, "%.2f GB", bytes / 1e9);
  return buf;
}

// "0:07", "12:34", "1:02:03"; "--:--" when the time is not known.
std::string duration(double seconds) {
  if (!(seconds >= 0) || seconds > 360000) return "--:--";
  long s = long(seconds + 0.5);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

}  // namespace

std::string progressLine(int64_t done, int64_t total, double seconds) {
  if (total >= 0 && done > total) done = total;  // an input that grew meanwhile
  const double speed = seconds > 0 ? double(done) / seconds : 0;
  std::string line;
  if (total >= 0) {
    char share[16];
    std::snprintf(share, sizeof share, "%5.1f%%",
                  total > 0 ? 100.0 * double(done) / double(total) : 100.0);
    line = std::string(share) + "  " + amount(double(done)) + " of " + amount(double(total));
  } else {
    line = amount(double(done));
  }
  line += "  " + amount(speed) + "/s";
  if (total >= 0) line += "  " + duration(speed > 0 ? double(total - done) / speed : -1) + " left";
  return line;
}

ProgressDisplay::ProgressDisplay(ProgressCount& count_, int64_t total_, bool show)
    : count(count_), total(total_) {
  count_.reset();
  if (!show) return;
  try {
    thread = std::thread(&ProgressDisplay::draw, this);
  } catch (const std::system_error&) {
    // No thread to spare: the run goes on without the line.
  }
}

ProgressDisplay::~ProgressDisplay() {
  if (!thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  wake.notify_one();
  thread.join();
  // In the background the line is left as it is: writing there could stop
  // the process.
  if (inForeground(stderr)) clearStatusLine();
}

void ProgressDisplay::draw() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // Nothing for a run that ends within the first second, so that small files
  // do not flash a line.
  Clock::time_point next = start + std::chrono::seconds(1);
  std::unique_lock<std::mutex> lock(mutex);
  while (!wake.wait_until(lock, next, [this] { return stop; })) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (inForeground(stderr)) showStatusLine(progressLine(count.read(), total, seconds));
    next += std::chrono::milliseconds(500);
  }
}
