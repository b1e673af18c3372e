// The job functions that worker threads run: compressJob makes one block
// (or, for an input of unknown size cut by -b, a run of blocks) from a job's
// input slices; decompressJobs runs decompression jobs, up to two at a time
// on one thread, their data decoded together: each decodes one block of an
// archive (or every block of an archive of unknown size) and checks each
// segment's SHA-1.
//
// A job owns everything it touches: its Compressor or Decompressor, its
// streams and its files. It shares only standard error and, of its Run, the
// read-only settings and job list, its own entry in the destination table,
// the collision claims, the outputs in the making and the progress count
// (each under the rule run.h gives it). Failures leave through error() for
// the worker to catch; decompressJobs catches each job's own.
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
// A failure is told in one line that names the user's file, and the block for
// an archive: the library's failures through the thread's failure context
// (messages.h), the job's own ones at their check site, after which the job
// ends by throwing the message without printing it again. Two jobs on one
// thread share its failure context, so each sets its own whenever it takes
// up its work again.
#include "mvesk/jobs.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "libvesk/libvesk.h"
#include "mvesk/collisions.h"
#include "mvesk/files.h"
#include "mvesk/interrupt.h"
#include "mvesk/messages.h"
#include "mvesk/names.h"
#include "mvesk/plan.h"
#include "mvesk/platform.h"
#include "mvesk/progress.h"

namespace {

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
  void open(const std::string& name, Kind how, const std::string& shownName, const char* failure) {
    path = name;
    kind = how;
    kept = 0;
    shown = shownName;
    writing.clear();
    if (path.empty()) {
      f = stdout;
      return;
    }
    switch (kind) {
      case Kind::TEMP:
        f = createExclusive(path);
        writing = path;
        break;
      case Kind::NAMED: f = createBeside(path, false, &writing); break;
      case Kind::STORED: f = createBeside(path, true, &writing); break;
    }
    if (!f) {
      const char* reason = openFailureReason(errno);
      sayOnce(shown + (kind == Kind::TEMP ? ": cannot make a temporary file: " : ": ") + reason +
              "\n");
      throw failure;
    }
  }

  // The first bytes of the file that are complete and stay when the job fails.
  void keep(int64_t bytes) { kept = bytes; }

  // Closes the file (standard output: flushes it) and checks that the system
  // took every byte; raises "write failed" when not. With sync, the data
  // are written to stable storage first (see syncsOnFinish).
  void finish(bool sync) {
    FILE* g = f;
    f = nullptr;
    synced = false;
    bool ok;
    if (g == stdout) {
      ok = std::fflush(g) == 0 && !std::ferror(g);
    } else {
      ok = !std::ferror(g);
      if (ok && sync) ok = synced = syncStream(g);
      if (std::fclose(g) != 0) ok = false;
    }
    if (!ok) {
      int err = errno;
      saySystemErrorOnce(shown, err);
      throw "write failed";
    }
  }

  FILE* f = nullptr;
  std::string path;     // the output's name, "" for standard output
  std::string writing;  // the file the bytes go to: beside path, or the temporary file
  std::string shown;    // how messages name the output
  Kind kind = Kind::NAMED;
  bool synced = false;  // finish wrote the data to stable storage

 private:
  void abandon() {
    if (!f) return;
    if (f != stdout) {
      truncateFile(f, kept);
      std::fclose(f);
    } else {
      std::fflush(f);
    }
    f = nullptr;
  }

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

  // Writes what is held to the output f, in order, and holds nothing after.
  // Raises "write failed" when the output or the file refuses a byte, and
  // stops between pieces when the run is being stopped (what went out is
  // checked all the same).
  void release(FILE* f) {
    if (spilled > 0) {
      if (std::fflush(spill) != 0) fail(shownOutput(job.output), errno);
      // The file is the job's own, in a directory only this user may enter.
      std::unique_ptr<FILE, int (*)(FILE*)> back(std::fopen(path.c_str(), "rb"), std::fclose);
      if (!back) fail(shownOutput(job.output), errno);
      char piece[1 << 16];
      for (int64_t left = spilled; left > 0;) {
        checkStop(run);
        const size_t want = left < int64_t(sizeof piece) ? size_t(left) : sizeof piece;
        const size_t got = std::fread(piece, 1, want, back.get());
        if (got == 0) fail(shownOutput(job.output), std::ferror(back.get()) ? errno : EIO);
        write(f, piece, got);
        left -= int64_t(got);
      }
      // The next segment that needs the file writes it over from the start.
      if (!fseek64(spill, 0)) fail(shownOutput(job.output), errno);
      spilled = 0;
    }
    write(f, buffer.data(), n);
    n = 0;
  }

 private:
  [[noreturn]] static void fail(const std::string& shown, int err) {
    saySystemErrorOnce(shown, err);
    throw "write failed";
  }

  static void write(FILE* f, const char* p, size_t size) {
    if (size > 0 && std::fwrite(p, 1, size, f) != size) fail(shownOutput(""), errno);
  }

  // The memory is full (or not yet taken): it goes to the file.
  void overflow(int c) {
    if (buffer.empty()) {
      buffer.resize(HOLD_BYTES);
    } else {
      if (!spill) openSpill();
      if (std::fwrite(buffer.data(), 1, n, spill) != n) fail(shownOutput(job.output), errno);
      spilled += int64_t(n);
      n = 0;
    }
    buffer[n++] = char(c);
  }

  void openSpill() {
    if (!run.temp.exists()) {
      // Made before the run for the later parts, and failed, which has been
      // said; else made now, by this job alone (see tempfiles.h), which says
      // why when it cannot.
      if (std::any_of(run.jobs.begin(), run.jobs.end(), [](const Job& j) { return j.part > 0; }) ||
          !run.temp.make())
        throw "no temporary directory";
    }
    // The job that writes standard output itself has id 0, which no later
    // part has.
    assert(job.id == 0);
    path = run.temp.name(job.id);
    spill = createExclusive(path);
    if (!spill) {
      const char* reason = openFailureReason(errno);
      sayOnce(shownOutput(job.output) + ": cannot make a temporary file: " + reason + "\n");
      throw "file creation failed";
    }
  }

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
void recordDestination(Run& run, const Job& job, const Output& out) {
  if (out.kind == Kind::TEMP) return;
  if (!out.writing.empty()) noteCreated(run, out.writing);
  Destination& d = run.destination(job);
  d.path = out.path;
  d.writing = out.writing;
  d.stored = out.kind == Kind::STORED;
  d.opened = true;
  d.synced = false;
}

// Opens a job's input slice, or fails the job with one line: the system's
// message, or that the file at the name is no longer the one planned, in
// which case whatever the job's output holds is dropped.
void openInputOf(Run& run, const Job& job, Input& in, const FileEntry& entry) {
  bool replaced;
  if (in.open(entry, &replaced)) return;
  if (replaced) {
    sayOnce(shownInput(entry.filename) +
            ": replaced by another file while the run went on; not read\n");
    run.destination(job).inputReplaced = true;
    throw "input replaced";
  }
  int err = errno;
  saySystemErrorOnce(printable(entry.filename), err);
  throw "input open failed";
}

// Whether a job that completes an output writes its data to stable storage
// now, on its own thread while other jobs work, rather than the run one
// output after another when it puts them in place (see putInPlace): where
// the output must be there after a crash, its input being deleted, or a file
// stands at its name that it is to replace.
bool syncsOnFinish(const Run& run, const Output& out) {
  return !out.path.empty() && out.kind != Kind::TEMP &&
         (!run.settings.keep || regularFileAt(out.path, out.kind == Kind::STORED));
}

// The same for the output a job writes last, which is complete when the job
// ends unless a later part of another job is appended to it.
bool syncsWhenJobEnds(const Run& run, const Job& job, const Output& out) {
  const size_t i = size_t(&job - run.jobs.data());
  const bool ends =
      i + 1 == run.jobs.size() || size_t(run.jobs[i + 1].head) != i || run.jobs[i + 1].part == 0;
  return ends && syncsOnFinish(run, out);
}

// The path and kind of a job's first output: its temporary file, or its output.
std::string firstPath(const Run& run, const Job& job, Kind* kind) {
  if (job.part == 0) {
    *kind = Kind::NAMED;
    return job.output;
  }
  // The directory could not be made, which has been said: nothing to add.
  if (!run.temp.exists()) throw "no temporary directory";
  *kind = Kind::TEMP;
  return run.temp.name(job.id);
}

// Bytes coded or decoded between two looks at whether the run is being
// stopped, and between two reports to the progress line: small enough that a
// stop takes effect within a fraction of a second at the slowest level, large
// enough to cost nothing. The Compressor and Decompressor go on from one call
// to the next exactly as within one call, so the steps leave every byte as it
// was.
constexpr int STEP = 4096;

// The same for two jobs whose data one thread decodes together: bytes of
// each per call. Where the library takes the two one after the other (its
// reference way, and for blocks it cannot interleave), each switch from one
// model to the other costs the caches' warm-up again: at STEP bytes that is
// about 6% of level 1's time, at eight times as many within the noise of the
// two jobs run one after the other. Both at once, the slowest level still
// stops within a fraction of a second.
constexpr int PAIR_STEP = 8 * STEP;

// Codes n bytes of the input (all of it when n < 0), in steps, reporting the
// bytes read from source.
void compressSome(Run& run, libvesk::Compressor& c, const FileSHA1& source, int64_t n) {
  for (;;) {
    checkStop(run);
    const int step = n < 0 || n > STEP ? STEP : int(n);
    const double before = source.sha1.byteCount();
    const bool more = c.compress(step);
    run.progress.add(int64_t(source.sha1.byteCount() - before));
    if (!more || step == n) return;
    if (n > 0) n -= step;
  }
}

// The archive bytes a decompression job has read, reported to the progress
// line as it goes.
struct ArchiveProgress {
  ArchiveProgress(ProgressCount& c, const FileCount& a) : count(c), archive(a) {}
  void report() {
    count.add(archive.count - reported);
    reported = archive.count;
  }
  ProgressCount& count;
  const FileCount& archive;
  int64_t reported = 0;
};

// Opens a job's output, once the run allows its name, and notes it. block:
// the block being read, for a job that reads an archive of unknown size; 0
// for any other job.
void openOutput(Run& run, Output& out, const Job& job, const std::string& path, Kind kind,
                int block, const char* failure) {
  // The refusal has been printed; thrown as error() would throw it.
  if (kind != Kind::TEMP && !path.empty() && !claimOutput(run, job, path, block))
    throw "output refused";
  out.open(path, kind, shownOutput(kind == Kind::TEMP ? job.output : path), failure);
  recordDestination(run, job, out);
}

// seekBlock, and the archive's name with the memory asked for when the block
// is refused for exceeding limit (bytes); either way one line.
bool seekBlockWithin(libvesk::Decompressor& d, const std::string& archive, double limit) {
  double need = 0;
  const char* failure = nullptr;
  try {
    QuietFailures quiet;
    return d.seekBlock(&need);
  } catch (const char* msg) {
    failure = msg;
  }
  if (limit > 0 && need > limit)
    sayf("%s: a block needs %.0f MB of memory, more than this machine has (%.0f MB)\n",
         shownInput(archive).c_str(), std::floor((need + 999999.5) / 1e6), std::floor(limit / 1e6));
  else if (failure)
    sayFailure(failure);
  throw failure;
}

// One decompression job as work that can be taken up step by step, so that
// one thread can carry two jobs. advance() does the job's structural work
// (the archive, its blocks, each segment's header, output and trailer, the
// checks) up to the next bytes to decode; those are decoded a step at a
// time, by decodeStep() (STEP bytes) or by the caller through decompressor()
// and then decoded(). Driven alone, that is the decompression job; every message,
// check and output is the same whichever way the bytes were decoded.
//
// Each call that may fail first makes the job's failure context the
// thread's, since another job may have set its own in between; a failure
// leaves through error() or as the message the job has told, and the object
// is then only destroyed, which leaves the outputs as the job's failure
// leaves them (see Output and HeldSegment).
class BlockDecoding {
 public:
  BlockDecoding(Run& r, Job& j)
      : run(r),
        job(j),
        archiveEntry(j.inputs[0]),
        shownArchive(shownInput(archiveEntry.filename)),
        oneBlock(archiveEntry.size != -1),
        progress(r.progress, source),
        held(r, j) {}
  BlockDecoding(const BlockDecoding&) = delete;
  BlockDecoding& operator=(const BlockDecoding&) = delete;

  // Does the work up to the next bytes of a segment to decode and returns
  // true, or to the job's end and returns false (the job succeeded).
  bool advance() {
    enter();
    for (;;) {
      switch (stage) {
        case Stage::START:
          begin();
          stage = Stage::BLOCK;
          break;
        case Stage::BLOCK:
          setContext(shownArchive + ": block " + itos(block));
          stage = seekBlockWithin(d, archiveEntry.filename, double(physical)) ? Stage::SEGMENT
                                                                              : Stage::END;
          if (stage == Stage::SEGMENT) anyBlock = true;
          break;
        case Stage::SEGMENT:
          if (beginSegment()) {
            stage = Stage::DECODING;
            return true;
          }
          if (run.settings.testing() && run.settings.verbose)
            say(shownArchive + ": block " + itos(block) + ": ok\n");
          // After the block's end: a planned job stops; one on an archive of
          // unknown size looks for the next block.
          if (oneBlock) {
            stage = Stage::END;
          } else {
            ++block;
            stage = Stage::BLOCK;
          }
          break;
        case Stage::DECODING: return true;
        case Stage::TRAILER:
          endSegment();
          stage = Stage::SEGMENT;
          break;
        case Stage::END:
          end();
          stage = Stage::DONE;
          return false;
        case Stage::DONE: return false;
      }
    }
  }

  // Decodes the next bytes of the current segment, once the run has been
  // found going on. After advance() returned true.
  void decodeStep() {
    enter();
    checkStop(run);
    decoded(d.decompress(STEP));
  }

  // The job's Decompressor, for the caller that decodes its bytes itself:
  // only with decompress(n) or its equal, for n of at most PAIR_STEP, then
  // decoded().
  libvesk::Decompressor& decompressor() {
    assert(stage == Stage::DECODING);
    return d;
  }
  // After bytes were decoded on decompressor(): more is what decompress
  // returned.
  void decoded(bool more) {
    assert(stage == Stage::DECODING);
    progress.report();
    if (!more) stage = Stage::TRAILER;
  }

  // Makes the job's failure context the thread's.
  void enter() const { setFailureContext(context); }

  // Whether the job has done nothing yet that destroying it would not undo:
  // no output opened, no segment begun. Such a job can be started again.
  bool untouched() const { return !opened && !anyBlockOpened(); }

 private:
  enum class Stage {
    START,     // nothing done yet
    BLOCK,     // to find the next block
    SEGMENT,   // to start the block's next segment, or end the block
    DECODING,  // the current segment has bytes to decode
    TRAILER,   // the segment's bytes are decoded: its trailer and checks
    END,       // to close the outputs and the archive
    DONE,      // the job succeeded
  };

  void setContext(const std::string& text) {
    context = text;
    enter();
  }

  void begin() {
    checkStop(run);
    // A planned job reads one block; a job on an archive of unknown size
    // counts the blocks as it meets them.
    block = oneBlock ? blockNumber(run, job) : 1;
    setContext(shownArchive + ": block " + itos(block));
    openInputOf(run, job, archive, archiveEntry);
    if (job.start > 0 && !fseek64(archive.f, job.start)) libvesk::error("fseek64");
    source.f = archive.f;  // counts the archive bytes read, for progress
    d.setInput(&source);
    // A block that cannot fit in this machine is refused before its tables are
    // allocated; its claim comes from the archive, which may be hostile.
    physical = physicalMemory();
    if (physical > 0) d.setMemoryLimit(double(physical));
    path = firstPath(run, job, &kind);
    // A job planned for one block takes the place of its first piece from
    // planning, which followed the archive from its start; a job that reads a
    // whole archive of unknown size follows it here.
    if (archiveEntry.size != -1) order.resume();
  }

  // Starts the block's next segment, its output ready for decoding; false
  // when the block ended.
  bool beginSegment() {
    const Settings& settings = run.settings;
    if (!d.nextSegment(&name)) return false;
    d.readSegmentComment(&comment);
    if (!order.place(name.s, comment.s)) {
      // The line is the whole report; thrown as error() would throw it.
      say(holeMessage(archiveEntry.filename, block, order));
      throw "a block is missing or out of order";
    }
    sha.reset();
    d.setHasher(&sha);
    if (settings.testing()) {
      // A test decodes and checks every byte and writes none.
      name.s.clear();
      comment.s.clear();
      opened = true;
      d.setOutput(nullptr);
      return true;
    }
    if (!name.s.empty() && settings.storesNames()) {
      std::string safe;
      if (!safeStoredName(name.s, settings.mode, &safe)) {
        say(printable(name.s) + ": refusing unsafe stored name\n");
        throw "unsafe stored name";
      }
      path = safe;
      kind = Kind::STORED;
      if (settings.verbose)
        sayf("Decompressing %s %s -> %s\n", printable(name.s).c_str(), printable(comment.s).c_str(),
             printable(path).c_str());
      // Standard output, once written to, stays the destination. A file
      // ends where the next name starts: complete, it waits beside its
      // name for the end of the run.
      if (out.isOpen() && !out.isStdout()) {
        out.finish(syncsOnFinish(run, out));
        if (out.kind != Kind::TEMP) {
          // Listed as finished, it is no longer the job's current output.
          Destination& dest = run.destination(job);
          dest.finished.push_back(
              {out.path, out.kind == Kind::STORED, out.writing, false, out.synced});
          dest.opened = false;
        }
      }
    }
    name.s.clear();
    comment.s.clear();
    if (!out.isOpen()) {
      openOutput(run, out, job, path, kind, oneBlock ? 0 : block, "file creation failed");
      opened = true;
      written = 0;
      sink.f = out.f;
    }
    if (out.isStdout())
      d.setOutput(&held);
    else
      d.setOutput(&sink);
    return true;
  }

  // The decoded segment's trailer and checks; its bytes then count as kept.
  void endSegment() {
    const double got = sha.byteCount();
    if (run.settings.verbose)
      sayf("%s -> %s %1.0f\n", printable(archiveEntry.filename).c_str(), printable(path).c_str(),
           got);
    d.readSegmentTrailer(trailer);
    if (trailer[0] != 0 && std::memcmp(trailer + 1, sha.digest(), 20) != 0)
      libvesk::error("checksum mismatch");
    if (!order.lengthAgrees(got, trailer[0] != 0)) {
      // Named by the output it belongs to, never by a temporary file.
      const std::string& shown = kind == Kind::TEMP ? job.output : path;
      say(shownInput(archiveEntry.filename) + " -> " + shownOutput(shown) + ": " +
          itos(int64_t(got)) + " bytes decoded, the archive states " + itos(order.statedLength()) +
          "\n");
      throw "segment length differs from its comment";
    }
    if (out.isStdout()) held.release(out.f);
    written += int64_t(got);
    out.keep(written);
  }

  void end() {
    run.destination(job).itemEnd = order.position();
    if (out.isOpen()) {
      out.finish(syncsWhenJobEnds(run, job, out));
      if (out.synced) run.destination(job).synced = true;
    }
    archive.close();
    if (!opened) {
      // One line naming the archive; the message is thrown as error() would,
      // already reported.
      const char* why = anyBlock ? "no compressed data found" : "no archive found";
      say(shownInput(archiveEntry.filename) + (anyBlock ? ": mvesk error: " : ": ") + why + "\n");
      throw why;
    }
  }

  Run& run;
  Job& job;
  const FileEntry& archiveEntry;
  const std::string shownArchive;
  const bool oneBlock;
  Stage stage = Stage::START;
  std::string context;  // the job's failure context
  int block = 1;        // the block being read, from 1
  Input archive;
  FileCount source{nullptr};
  ArchiveProgress progress;
  libvesk::Decompressor d;
  int64_t physical = 0;  // bytes of memory the machine has, 0 when not known
  Kind kind = Kind::NAMED;
  std::string path;
  Output out;
  bool opened = false;
  bool anyBlockOpened() const { return stage != Stage::START && stage != Stage::BLOCK; }
  int64_t written = 0;  // bytes of the current output file that decoded and checked
  File sink{stdout};
  HeldSegment held;  // what goes to standard output, until checked
  StringWriter name, comment;
  libvesk::SHA1 sha;
  char trailer[21] = {};
  libvesk::SegmentContinuity order;
  bool anyBlock = false;
};

}  // namespace

void compressJob(Run& run, Job& job) {
  const Settings& settings = run.settings;
  const int level = settings.level;
  const int64_t blocksize = settings.blocksize;
  checkStop(run);
  setFailureContext(shownInput(job.inputs[0].filename));
  Kind kind;
  const std::string path = firstPath(run, job, &kind);
  Output out;
  openOutput(run, out, job, path, kind, 0, "output open failed");
  FileCount sink(out.f);
  libvesk::Compressor c;
  c.setOutput(&sink);
  c.writeLocatorTag();

  // The slices are compressed in order. Normally a job is one block; an input
  // of unknown size is cut into blocks of blocksize bytes, each continuing the
  // same open stream where the previous block stopped (reopening a named file
  // would start it over), so its later blocks are continuation segments.
  size_t k = 0;        // the slice being compressed
  Input in;            // slice k, once opened
  int64_t offset = 0;  // bytes of slice k compressed in earlier blocks
  bool done = false;
  while (!done) {
    c.beginBlock(level);
    for (bool first = true;; first = false) {
      const FileEntry& slice = job.inputs[k];
      const char* filename = slice.filename.c_str();
      std::string comment = itos(slice.size);
      int64_t from = 0;  // where the segment begins, when inside its file
      // Standard input's later blocks say where they stand too ("-1+OFFSET"),
      // so that a reader can hold them to their order.
      if (k == 0 && job.start > 0)
        from = job.start;
      else if (offset > 0)
        from = offset;
      if (from > 0) comment += "+" + itos(from);
      c.beginSegment(from > 0 ? nullptr : filename, comment.c_str());
      if (first) c.writePostProcessing();
      if (!in.isOpen()) {
        setFailureContext(shownInput(slice.filename));
        openInputOf(run, job, in, slice);
        if (k == 0 && job.start > 0 && !fseek64(in.f, job.start)) libvesk::error("fseek64 failed");
      }
      FileSHA1 source(in.f);
      c.setInput(&source);
      if (settings.verbose) {
        std::string at = from > 0 ? "+" + itos(from) : "";
        sayf("Compressing %s%s %1.0f -> %s\n", printable(slice.filename).c_str(), at.c_str(),
             double(slice.size), printable(path).c_str());
      }
      bool sliceEnds = true;
      if (blocksize > 0 && slice.size < 0) {
        compressSome(run, c, source, blocksize);
        sliceEnds = double(blocksize) > source.sha1.byteCount();
      } else {
        compressSome(run, c, source, slice.size > blocksize ? -1 : slice.size);
      }
      if (std::ferror(in.f)) {
        say(shownInput(slice.filename) + ": read error\n");
        throw "input read failed";
      }
      const double got = source.sha1.byteCount();
      if (settings.verbose)
        sayf("%s %1.0f -> %s %1.0f\n", printable(slice.filename).c_str(), got,
             printable(path).c_str(), double(sink.count));
      c.finishSegment(source.sha1.digest());
      if (!sliceEnds) {
        offset += int64_t(got);
        break;  // the block is full; the next one continues this slice
      }
      in.close();
      offset = 0;
      if (++k == job.inputs.size()) {
        done = true;
        break;
      }
    }
    c.finishBlock();
    out.keep(sink.count);
  }
  out.finish(syncsWhenJobEnds(run, job, out));
  if (out.synced) run.destination(job).synced = true;
}

namespace {

// Whether a failure is the lack of memory.
bool outOfMemory(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const char* msg) {
    return msg && std::strcmp(msg, "Out of memory") == 0;
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void decompressJobs(Run& run, JobSource& source) {
  Job* jobs[2] = {nullptr, nullptr};
  std::unique_ptr<BlockDecoding> work[2];
  // A job that could not get its model's memory beside the other one: it
  // waits, untouched, until the other has ended, and then runs without one.
  // The run's limit counts both, but what the system grants is another
  // matter. (One that failed so beside jobs of other threads goes back to
  // the scheduler, which runs it alone.)
  Job* waiting = nullptr;
  // Job i's failure, being handled: told, then its work destroyed (which
  // leaves its outputs as a failed job leaves them), then recorded.
  auto fail = [&](int i, std::exception_ptr failure, const char* kept) {
    work[i]->enter();
    tellFailure(failure, kept);
    work[i].reset();
    source.ended(*jobs[i], false);
  };
  // Takes job i up to its next bytes to decode, or to its end.
  auto advance = [&](int i) {
    if (!work[i]) return;
    bool more = false;
    std::exception_ptr failure;
    const char* kept = nullptr;
    {
      // Beside other jobs, a failure is kept back until it is known not to
      // be one that running alone would mend.
      std::unique_ptr<QuietFailures> quiet(jobs[i]->alone ? nullptr : new QuietFailures);
      try {
        more = work[i]->advance();
      } catch (...) {
        failure = std::current_exception();
        if (quiet) kept = quiet->kept();
      }
    }
    if (failure) {
      if (!jobs[i]->alone && work[i]->untouched() && outOfMemory(failure)) {
        work[i].reset();
        if (work[1 - i] && !waiting) {
          // Its partner here holds the memory: it runs once that has ended.
          waiting = jobs[i];
        } else {
          // Jobs on other threads may hold it: the scheduler runs it again
          // when no other job runs.
          source.endedForAgain(*jobs[i]);
        }
        return;
      }
      fail(i, failure, kept);
      return;
    }
    if (more) return;
    work[i].reset();
    source.ended(*jobs[i], true);
  };
  for (;;) {
    // A free place takes the next job there is, if any; with both free and
    // none, the thread's work is done.
    for (int i = 0; i < 2; ++i) {
      if (work[i]) continue;
      if (waiting) {
        // Once the other has ended, the job that waited starts alone.
        if (work[1 - i]) continue;
        jobs[i] = waiting;
        waiting = nullptr;
      } else {
        const bool idle = !work[1 - i];
        jobs[i] = source.take(idle);
        if (!jobs[i]) {
          if (idle) return;
          continue;
        }
      }
      try {
        work[i].reset(new BlockDecoding(run, *jobs[i]));
      } catch (...) {
        setFailureContext("");  // the job has said nothing of itself yet
        tellFailure(std::current_exception());
        source.ended(*jobs[i], false);
        continue;
      }
      advance(i);
    }
    if (!work[0] && !work[1]) continue;
    if (!work[0] || !work[1]) {
      // One job runs: it goes on alone.
      const int i = work[0] ? 0 : 1;
      try {
        work[i]->decodeStep();
      } catch (...) {
        fail(i, std::current_exception(), nullptr);
      }
      advance(i);
      continue;
    }
    try {
      checkStop(run);
    } catch (...) {
      for (int i = 0; i < 2; ++i) fail(i, std::current_exception(), nullptr);
      continue;
    }
    // Both decode. A failure belongs to the one job whose Decompressor says
    // so; error() keeps its message back meanwhile, as this thread's context
    // cannot yet name the job, and it is told once, in that job's context.
    // The other job was left between two bytes and carries on; its flag
    // holds what its decompress would have returned, true while its segment
    // has not ended.
    bool more[2] = {true, true};
    std::exception_ptr failure;
    const char* kept = nullptr;
    {
      QuietFailures quiet;
      try {
        libvesk::decompressTogether(work[0]->decompressor(), work[1]->decompressor(), PAIR_STEP,
                                    more[0], more[1]);
      } catch (...) {
        failure = std::current_exception();
        kept = quiet.kept();
      }
    }
    int failed = -1;
    if (failure) {
      failed = work[0]->decompressor().failed() ? 0 : 1;
      assert(work[failed]->decompressor().failed());
      fail(failed, failure, kept);
    }
    for (int i = 0; i < 2; ++i)
      if (i != failed) {
        work[i]->decoded(more[i]);
        advance(i);
      }
  }
}

void tellFailure(std::exception_ptr failure, const char* kept) {
  try {
    std::rethrow_exception(failure);
  } catch (const char* msg) {
    // error() and the job's own checks have said it, unless it was kept back.
    if (msg && msg == kept) sayFailure(msg);
  } catch (const Interrupted&) {
    // The run is being stopped; the main thread says so once.
  } catch (const std::bad_alloc&) {
    sayFailure("Out of memory");
  } catch (const std::exception& e) {
    sayFailure(e.what());
  }
}
