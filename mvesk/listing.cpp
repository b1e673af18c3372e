// The listing of -l: for each block of an archive the memory its model needs,
// and for each segment its checksum prefix, name, comment and the archive
// bytes it takes. Coded data is skipped, never decoded, and no block's model
// is built, so an archive is listed at the speed it is read and in little
// memory, whatever its blocks claim. Runs on the main thread only.
#include "mvesk/listing.h"

#include <cerrno>
#include <cstdio>
#include <new>

#include "libvesk/libvesk.h"
#include "mvesk/files.h"
#include "mvesk/messages.h"
#include "mvesk/plan.h"

namespace {

// One segment's line: its checksum prefix (blank when it stores none), its
// name and comment, and the archive bytes read since the line before.
void printSegment(const char* trailer, const std::string& name, const std::string& comment,
                  double bytes) {
  if (trailer[0])
    std::printf("  %02x%02x%02x%02x ", trailer[1] & 255, trailer[2] & 255, trailer[3] & 255,
                trailer[4] & 255);
  else
    std::printf("           ");
  std::printf("%s %s -> %1.0f\n", printable(name).c_str(), printable(comment).c_str(), bytes);
}

}  // namespace

bool listArchive(const std::string& filename) {
  bool ok = true;
  FileCount in(stdin);
  if (!filename.empty()) {
    std::printf("%s\n", printable(filename).c_str());
    in.f = std::fopen(filename.c_str(), "rb");
    if (!in.f) {
      int err = errno;
      std::fflush(stdout);
      saySystemError(printable(filename), err);
      return false;
    }
  }
  try {
    libvesk::Decompressor d;
    d.setInput(&in);
    // The count printed on a segment's line covers the archive bytes read
    // since the previous line. Starting at 1 makes the numbers of an archive
    // add up to its size: the last end-of-block byte is read after the last
    // line and so is never printed.
    in.count = 1;
    StringWriter name, comment;
    char trailer[21];
    double memory = 0;
    // A lost or misplaced block is reported once, at the first piece out of
    // place; the listing goes on, as every block there is can be shown.
    libvesk::SegmentContinuity order;
    bool hole = false;
    int b = 1;
    // A failure names the archive and the block (the one being looked for
    // when it comes between blocks), as decompression does.
    auto inBlock = [&] { setFailureContext(shownInput(filename) + ": block " + itos(b)); };
    for (inBlock(); d.scanBlock(&memory); ++b, inBlock()) {
      std::printf("Block %d level %d needs %d MB\n", b, d.builtinModel(), megabytes(memory));
      while (d.nextSegment(&name)) {
        d.readSegmentComment(&comment);
        d.readSegmentTrailer(trailer);
        if (!hole && !order.place(name.s, comment.s)) {
          hole = true;
          ok = false;
          std::fflush(stdout);
          say(holeMessage(filename, b, order));
        }
        printSegment(trailer, name.s, comment.s, double(in.count));
        name.s.clear();
        comment.s.clear();
        in.count = 0;
      }
    }
    if (b == 1) {
      std::fflush(stdout);
      say(shownInput(filename) + ": no archive found\n");
      ok = false;
    }
  } catch (const char*) {
    // error() has printed the reason; this archive's listing ends here.
    ok = false;
  } catch (const std::bad_alloc&) {
    // A stored name or comment too long to hold.
    std::fflush(stdout);
    sayFailure("Out of memory");
    ok = false;
  }
  setFailureContext("");
  if (in.f != stdin) std::fclose(in.f);
  std::printf("\n");
  // A listing that did not reach its reader is no listing. Reported once:
  // the stream stays failed for the archives after this one.
  static bool outputFailed = false;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const int err = errno;
    if (!outputFailed) saySystemError("standard output", err);
    outputFailed = true;
    ok = false;
  }
  return ok;
}
