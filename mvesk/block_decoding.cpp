// One decompression job, step by step (see block_decoding.h).
#include "mvesk/block_decoding.h"

#include <cmath>

namespace {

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

}  // namespace

bool BlockDecoding::advance() {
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

void BlockDecoding::begin() {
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

bool BlockDecoding::beginSegment() {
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

void BlockDecoding::endSegment() {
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

void BlockDecoding::end() {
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
