// The compression job: one block (or, for an input of unknown size cut by
// -b, a run of blocks) from a job's input slices, written to its output or
// its temporary file (see outputs.h for what stays when it fails).
#include <cstdio>
#include <string>

#include "libvesk/libvesk.h"
#include "mvesk/files.h"
#include "mvesk/interrupt.h"
#include "mvesk/jobs.h"
#include "mvesk/messages.h"
#include "mvesk/outputs.h"

namespace {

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

// Where slice k's segment begins within its file, 0 at its start: offset,
// the bytes of the slice in earlier blocks, or for standard input's later
// blocks the job's start, so that they say where they stand too
// ("-1+OFFSET") and a reader can hold them to their order.
int64_t segmentStart(const Job& job, size_t k, int64_t offset) {
  return k == 0 && job.start > 0 ? job.start : offset;
}

// Codes the open slice from source into the block: all of it, or, for an
// input of unknown size cut by -b, up to a block's bytes. Returns whether the
// slice ended.
bool compressSlice(Run& run, libvesk::Compressor& c, const FileSHA1& source, const FileEntry& slice,
                   std::FILE* f) {
  const int64_t blocksize = run.settings.blocksize;
  bool sliceEnds = true;
  if (blocksize > 0 && slice.size < 0) {
    compressSome(run, c, source, blocksize);
    sliceEnds = double(blocksize) > source.sha1.byteCount();
  } else {
    compressSome(run, c, source, slice.size > blocksize ? -1 : slice.size);
  }
  if (std::ferror(f)) {
    say(shownInput(slice.filename) + ": read error\n");
    throw "input read failed";
  }
  return sliceEnds;
}

}  // namespace

void compressJob(Run& run, Job& job) {
  const Settings& settings = run.settings;
  const int level = settings.level;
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
      const int64_t from = segmentStart(job, k, offset);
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
      const bool sliceEnds = compressSlice(run, c, source, slice, in.f);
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
