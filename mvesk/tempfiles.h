// The run's temporary files: one per job with part > 0, holding that job's
// block until it is appended to the output, and one for the job that writes
// standard output itself, holding a segment until it is checked, in a private
// directory made for the run (see tempfiles.cpp).
//
// Thread-safety: the directory's name is written holding the lock, by the
// main thread before the first worker starts and after the last one ended,
// and in a run without later parts by the one job that writes standard
// output itself, the first time it needs a file (no other worker reads the
// name in such a run); workers only read it (exists, name) while no other
// thread writes it. The signal watcher reads it holding the lock to remove
// the directory at once.
#ifndef MVESK_TEMPFILES_H
#define MVESK_TEMPFILES_H

#include <mutex>
#include <string>

class TempFiles {
 public:
  // Makes the directory; called by the scheduler before any worker starts,
  // and only when some job has part > 0, or else later by the job that writes
  // standard output itself (see above). Prints the system's message and
  // returns false on failure.
  bool make();
  // True while the directory exists.
  bool exists() const { return !dir.empty(); }
  // Name of the temporary file of the job with this id, inside the directory
  // (id 0: the job that writes standard output itself).
  std::string name(int id) const;
  // Removes the (then empty) directory at the end of the run.
  void remove();
  // For the signal watcher: removes the directory with whatever files are in
  // it, at any moment of the run.
  void removeNow();

 private:
  std::string dir;   // "" while the run has no temporary directory
  std::mutex mutex;  // held to write dir, and by removeNow to read it
};

#endif  // MVESK_TEMPFILES_H
