// The progress line: while the jobs of a run work, one line on a terminal
// shows the share of the run's input done, the speed and the time left.
//
// Jobs report the input bytes they have coded with reportCoded(), a relaxed
// atomic add made once per step of a few kilobytes, never per byte, so the
// counting costs nothing measurable and runs whether a line is shown or not.
// A ProgressDisplay, owned by the scheduler for the length of the run, reads
// the count from a thread of its own and draws the line through the status
// line of messages.h, which every message erases first.
#ifndef MVESK_PROGRESS_H
#define MVESK_PROGRESS_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// Adds bytes to the run's count of input coded. Any thread.
void reportCoded(int64_t bytes);

// The line for done of total bytes (total < 0: not known) after seconds:
// " 42.3%  12.3 MB of 29.3 MB  3.10 MB/s  0:07 left", or without a known
// total "12.3 MB  3.10 MB/s".
std::string progressLine(int64_t done, int64_t total, double seconds);

class ProgressDisplay {
 public:
  // Starts counting a run over total input bytes (-1 when not known); when
  // show is true, draws the line from about a second on, twice a second,
  // whenever the process runs in the foreground of its terminal.
  ProgressDisplay(int64_t total, bool show);
  // Stops drawing and erases the line.
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

 private:
  void draw();

  const int64_t total;
  std::mutex mutex;  // guards stop
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;
};

#endif  // MVESK_PROGRESS_H
