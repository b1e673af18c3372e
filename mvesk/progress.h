// The progress line: while the jobs of a run work, one line on a terminal
// shows the share of the run's input done, the speed and the time left.
//
// Jobs report the input bytes they have coded to the run's ProgressCount
// (Run::progress), a relaxed atomic add made once per step of a few
// kilobytes, never per byte, so the counting costs nothing measurable and
// runs whether a line is shown or not. A ProgressDisplay, owned by the
// scheduler for the length of the run, reads the count from a thread of its
// own and draws the line through the status line of messages.h, which every
// message erases first.
#ifndef MVESK_PROGRESS_H
#define MVESK_PROGRESS_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// A run's count of input bytes coded. Jobs add to it, the display thread
// reads it, both relaxed, since the line needs no ordering with anything
// else. Any thread.
class ProgressCount {
 public:
  void add(int64_t bytes) { coded.fetch_add(bytes, std::memory_order_relaxed); }
  int64_t read() const { return coded.load(std::memory_order_relaxed); }
  void reset() { coded.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> coded{0};
};

// The line for done of total bytes (total < 0: not known) after seconds:
// " 42.3%  12.3 MB of 29.3 MB  3.10 MB/s  0:07 left", or without a known
// total "12.3 MB  3.10 MB/s".
std::string progressLine(int64_t done, int64_t total, double seconds);

class ProgressDisplay {
 public:
  // Starts counting a run over total input bytes (-1 when not known) in
  // count, which must outlive the display; when show is true, draws the line
  // from about a second on, twice a second, whenever the process runs in the
  // foreground of its terminal.
  ProgressDisplay(ProgressCount& count, int64_t total, bool show);
  // Stops drawing and erases the line.
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

 private:
  void draw();

  const ProgressCount& count;
  const int64_t total;
  std::mutex mutex;  // guards stop
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;
};

#endif  // MVESK_PROGRESS_H
