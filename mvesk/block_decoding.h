// One decompression job as work taken up step by step (block_decoding.cpp),
// driven by its worker (decompress_job.cpp).
//
// A failure is told in one line that names the user's file and the block:
// the library's failures through the thread's failure context (messages.h),
// the job's own ones at their check site, after which the job ends by
// throwing the message without printing it again. The object belongs to its
// job and is used by one thread.
#ifndef MVESK_BLOCK_DECODING_H
#define MVESK_BLOCK_DECODING_H

#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>

#include "libvesk/libvesk.h"
#include "mvesk/files.h"
#include "mvesk/jobs.h"
#include "mvesk/messages.h"
#include "mvesk/names.h"
#include "mvesk/outputs.h"
#include "mvesk/plan.h"
#include "mvesk/progress.h"
#include "mvesk/run.h"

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

// One decompression job as work taken up step by step. advance() does the
// job's structural work (the archive, its blocks, each segment's header,
// output and trailer, the checks) up to the next bytes to decode; those are
// decoded a step at a time by decodeStep() (STEP bytes), between which the
// job looks at whether the run is being stopped and reports its progress.
// The driver can tell a failure of the structural work, which may be one
// that running alone would mend (the model's memory), from one of decoding.
//
// Each call that may fail first makes the job's failure context the
// thread's; a failure leaves through error() or as the message the job has
// told, and the object is then only destroyed, which leaves the outputs as
// the job's failure leaves them (see Output and HeldSegment).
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
  bool advance();

  // Decodes the next bytes of the current segment, once the run has been
  // found going on. After advance() returned true.
  void decodeStep() {
    assert(stage == Stage::DECODING);
    enter();
    checkStop(run);
    const bool more = d.decompress(STEP);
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

  // Opens the archive at the job's block and readies its first output.
  void begin();

  // Starts the block's next segment, its output ready for decoding; false
  // when the block ended.
  bool beginSegment();

  // The decoded segment's trailer and checks; its bytes then count as kept.
  void endSegment();

  // Closes the outputs and the archive; fails a job that found nothing to
  // decode.
  void end();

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

#endif  // MVESK_BLOCK_DECODING_H
