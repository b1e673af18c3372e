// The files a job reads and writes (outputs.cpp): how an output is opened
// (Kind), the output itself (Output), a segment's bytes held back from
// standard output until they checked (HeldSegment), an input (Input), and the
// steps that open them for a job and note them in the run.
//
// A job never writes under an output's own name: it writes a new file beside
// it, which the end of the run puts in place once the output is complete
// (assemble.cpp), so that a file already standing there survives a job that
// fails. What a job wrote stays a correct prefix when the job fails: its file
// is cut back to the end of the last complete block (compression) or the last
// segment that decoded and checked (decompression). Standard output cannot
// be cut back, so a segment's decoded bytes reach it only once the segment
// checked (HeldSegment). A write that the system refuses fails the job, so
// that nothing is later deleted on the strength of an output that never
// reached the disk.
//
// Every object here belongs to one job and is used by its thread only.
#ifndef MVESK_OUTPUTS_H
#define MVESK_OUTPUTS_H

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "libvesk/libvesk.h"
#include "mvesk/files.h"
#include "mvesk/interrupt.h"
#include "mvesk/messages.h"
#include "mvesk/platform.h"
#include "mvesk/run.h"

// How a job's output path is opened.
enum class Kind {
  TEMP,    // the job's temporary file: created exclusively, mode 0600
  NAMED,   // an output named from the command line: written beside its name
  STORED,  // a name stored in the archive: the same, below the current directory only
};

// The file a job writes, opened lazily; "" is standard output, which is never
// closed. A named output's bytes go to a new file beside its name (writing).
// Until finish() succeeds the file counts as abandoned: it is cut back to the
// bytes marked as kept and closed.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { abandon(); }

  bool isOpen() const { return f != nullptr; }
  bool isStdout() const { return f == stdout; }

  // Opens path; messages call it shownName (for a temporary file, the
  // output it belongs to). On failure prints the system's message and throws
  // failure.
  void open(const std::string& name, Kind how, const std::string& shownName, const char* failure);

  // The first bytes of the file that are complete and stay when the job fails.
  void keep(int64_t bytes) { kept = bytes; }

  // Closes the file (standard output: flushes it) and checks that the system
  // took every byte; raises "write failed" when not. With sync, the data
  // are written to stable storage first (see syncsOnFinish).
  void finish(bool sync);

  FILE* f = nullptr;
  std::string path;     // the output's name, "" for standard output
  std::string writing;  // the file the bytes go to: beside path, or the temporary file
  std::string shown;    // how messages name the output
  Kind kind = Kind::NAMED;
  bool synced = false;  // finish wrote the data to stable storage

 private:
  void abandon();

  int64_t kept = 0;
};

// How many decoded bytes of a segment bound for standard output wait in
// memory before the rest waits in a file: next to a block's model, nothing.
constexpr size_t HOLD_BYTES = size_t(1) << 18;

// The decoded bytes of one segment on their way to standard output. Bytes
// that reached standard output cannot be taken back, so a segment's bytes
// wait here until its checks passed (release); when one fails, the job ends
// and they are dropped with it, so that standard output holds only segments
// that checked. They wait in memory up to HOLD_BYTES, the rest in a file of
// the run's temporary directory. A segment that stores no checksum has
// nothing to check but its stated length, yet it waits too: whether it
// stores one is read only in its trailer, after its bytes.
class HeldSegment : public libvesk::Writer {
 public:
  HeldSegment(Run& r, const Job& j) : run(r), job(j) {}
  HeldSegment(const HeldSegment&) = delete;
  HeldSegment& operator=(const HeldSegment&) = delete;
  ~HeldSegment() {
    if (!spill) return;
    std::fclose(spill);
    std::remove(path.c_str());
  }

  void put(int c) override {
    if (n < buffer.size())
      buffer[n++] = char(c);
    else
      overflow(c);
  }
  void write(const char* p, size_t size) override;

  // Writes what is held to the output f, in order, and holds nothing after.
  // Raises "write failed" when the output or the file refuses a byte, and
  // stops between pieces when the run is being stopped (what went out is
  // checked all the same).
  void release(FILE* f);

 private:
  [[noreturn]] static void fail(const std::string& shown, int err);

  static void send(FILE* f, const char* p, size_t size);

  // The memory is full (or not yet taken): it goes to the file.
  void overflow(int c);

  void openSpill();

  Run& run;
  const Job& job;
  std::vector<char> buffer;  // HOLD_BYTES once the first byte came
  size_t n = 0;              // bytes held in buffer, after those in the file
  FILE* spill = nullptr;     // the file, once a segment outgrew the memory
  std::string path;          // its name
  int64_t spilled = 0;       // bytes of the segment held in the file
};

// An input opened for reading; "" is standard input, which is never closed.
class Input {
 public:
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() { close(); }

  bool isOpen() const { return f != nullptr; }
  // False when the file cannot be opened (errno set) or is no longer the file
  // planned (*replaced set), see openInput.
  bool open(const FileEntry& entry, bool* replaced) {
    *replaced = false;
    f = entry.filename.empty() ? stdin : openInput(entry.filename, entry.stamp, replaced);
    return f != nullptr;
  }
  void close() {
    if (f && f != stdin) std::fclose(f);
    f = nullptr;
  }

  FILE* f = nullptr;
};

// Notes an output that the job opened; its own temporary file is none.
void recordDestination(Run& run, const Job& job, const Output& out);
// Opens a job's input slice, or fails the job with one line: the system's
// message, or that the file at the name is no longer the one planned, in
// which case whatever the job's output holds is dropped.
void openInputOf(Run& run, const Job& job, Input& in, const FileEntry& entry);
// Whether a job that completes an output writes its data to stable storage
// now, on its own thread while other jobs work, rather than the run one
// output after another when it puts them in place (see putInPlace): where
// the output must be there after a crash, its input being deleted, or a file
// stands at its name that it is to replace.
bool syncsOnFinish(const Run& run, const Output& out);
// The same for the output a job writes last, which is complete when the job
// ends unless a later part of another job is appended to it.
bool syncsWhenJobEnds(const Run& run, const Job& job, const Output& out);
// The path and kind of a job's first output: its temporary file, or its output.
std::string firstPath(const Run& run, const Job& job, Kind* kind);

// Opens a job's output, once the run allows its name, and notes it. block:
// the block being read, for a job that reads an archive of unknown size; 0
// for any other job.
void openOutput(Run& run, Output& out, const Job& job, const std::string& path, Kind kind,
                int block, const char* failure);

#endif  // MVESK_OUTPUTS_H
