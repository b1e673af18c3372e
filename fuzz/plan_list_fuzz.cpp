// Plans the decompression of arbitrary bytes as an archive (for -d, -x and
// -e -c) and lists them (-l), the way the program meets a hostile archive:
// any claims in its model descriptions, any names, truncation anywhere. No
// memory cap is set: planning and listing read descriptions only and must
// never allocate what a block claims (the fuzzer's malloc limit catches it).
//
// Invariants checked, beyond "no crash, no leak, no escaping exception":
//   - every planned job starts after the previous one, inside the archive,
//     and a reader that starts there finds exactly that job's block, with the
//     memory planned for it, and can walk the block's segments;
//   - jobs after part 0 are numbered 1, 2, 3... in list order; under -d every
//     block of the one archive is the next part of the one output;
//   - planning fails exactly when walking the archive fails;
//   - the listing shows one "Block" line per planned job (one more when the
//     walk failed inside a block's segments), with the same memory, and the
//     archive bytes its segment lines count add up to no more than its size
//     (one more when the archive breaks off after its last segment).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libvesk/builtin/models.h"
#include "libvesk/libvesk.h"
#include "mvesk/listing.h"
#include "mvesk/plan.h"

namespace {

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "plan_list_fuzz: %s\n", what);
  std::abort();
}

// A private directory holding the archive under test, and standard output
// sent to a file there so that the listing can be read back.
struct Scratch {
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/plan_list_fuzz_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    if (!mkdtemp(name.data())) mismatch("cannot make a scratch directory");
    dir = name.data();
    archive = dir + "/a.vesk";
    listing = dir + "/listing";
    std::fflush(stdout);
    int fd = open(listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (fd < 0 || dup2(fd, 1) < 0) mismatch("cannot redirect standard output");
    close(fd);
  }
  ~Scratch() {
    unlink(archive.c_str());
    unlink(listing.c_str());
    rmdir(dir.c_str());
  }
  void write(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(archive.c_str(), "wb");
    if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
      mismatch("cannot write the archive");
  }
  // What standard output received since the last call.
  std::string takeOutput() {
    std::fflush(stdout);
    std::string text;
    FILE* f = std::fopen(listing.c_str(), "rb");
    if (!f) mismatch("cannot read the listing");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    if (ftruncate(1, 0) != 0) mismatch("cannot empty the listing");
    return text;
  }
  std::string dir, archive, listing;
};

// What walking the archive with the library directly finds.
struct Walk {
  std::vector<int> megabytes;  // per block found
  bool failed = false;
  bool failedInSegments = false;
  // What planning sees: it also stops at the first piece of a stored item
  // that does not continue it where its earlier pieces end (a hole), while a
  // listing reports the hole and goes on.
  size_t planned = 0;       // blocks planning walks whole
  bool planFailed = false;  // planning meets a failure or a hole
  bool hole = false;
};

Walk walk(const uint8_t* data, size_t size) {
  Walk w;
  libvesk::MemoryReader in(reinterpret_cast<const char*>(data), size);
  libvesk::Decompressor d;
  d.setInput(&in);
  libvesk::SegmentContinuity order;
  bool& hole = w.hole;
  try {
    double memory = 0;
    while (d.scanBlock(&memory)) {
      w.failedInSegments = true;
      libvesk::StringWriter name, comment;
      while (d.nextSegment(&name)) {
        d.readSegmentComment(&comment);
        d.readSegmentTrailer();
        if (!hole && !order.place(name.s, comment.s)) {
          hole = w.planFailed = true;
          w.planned = w.megabytes.size();
        }
        name.s.clear();
        comment.s.clear();
      }
      w.failedInSegments = false;
      w.megabytes.push_back(megabytes(memory));
    }
  } catch (const char*) {
    w.failed = true;
    if (!hole) w.planFailed = true;
  }
  if (!hole) w.planned = w.megabytes.size();
  return w;
}

// Reading from a job's start finds its block, with the memory planned, and
// passes over its segments: a job is planned only for a block walked whole.
void checkJobStart(const uint8_t* data, size_t size, const Job& job) {
  if (job.start < 0 || uint64_t(job.start) > size) mismatch("job starts outside the archive");
  libvesk::MemoryReader in(reinterpret_cast<const char*>(data) + job.start,
                           size - size_t(job.start));
  libvesk::Decompressor d;
  d.setInput(&in);
  double memory = -1;
  try {
    if (!d.scanBlock(&memory)) mismatch("no block where a job starts");
    if (megabytes(memory) != job.memory) mismatch("job memory differs from its block's");
    while (d.nextSegment()) {
      d.readSegmentComment();
      d.readSegmentTrailer();
    }
  } catch (const char*) {
    mismatch("a planned block fails when read from its start");
  }
}

// The starts of the first plan's jobs; the first plan of an input is checked
// against the archive, the later ones against these.
std::vector<int64_t> starts;

void checkPlan(const Run& run, const uint8_t* data, size_t size, const Walk& w, Mode mode,
               bool first) {
  const std::vector<Job>& jobs = run.jobs;
  if (first) starts.clear();
  if (run.anyFailure != (w.planFailed || w.planned == 0)) mismatch("planning failed differently");
  if (jobs.size() != w.planned) mismatch("planned jobs differ from the blocks found");
  int id = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const Job& job = jobs[i];
    if (job.inputs.size() != 1 || job.state != READY) mismatch("job not ready for its archive");
    if (i > 0 && job.start <= jobs[i - 1].start) mismatch("jobs out of order");
    if (job.id != (job.part > 0 ? ++id : 0)) mismatch("job ids not numbered in list order");
    if (mode == Mode::DECOMPRESS && (job.part != int(i) || job.output != jobs[0].output))
      mismatch("-d blocks are not consecutive parts of one output");
    if (!job.archiveComplete != w.planFailed) mismatch("archive completeness misreported");
    // Where blocks start does not depend on the command: check the starts
    // once (each check builds a reader, which costs), compare the rest.
    if (first) {
      checkJobStart(data, size, job);
      starts.push_back(job.start);
    } else if (job.start != starts[i]) {
      mismatch("job starts depend on the command");
    }
  }
}

void checkListing(const std::string& text, const std::string& name, const Walk& w, size_t size) {
  if (text.compare(0, name.size() + 1, name + "\n") != 0) mismatch("listing lacks the name line");
  if (text.size() < 2 || text.compare(text.size() - 2, 2, "\n\n") != 0)
    mismatch("listing lacks its empty last line");
  size_t blocks = 0;
  double counted = 0;
  for (size_t p = name.size() + 1; p < text.size();) {
    size_t e = text.find('\n', p);
    const std::string line = text.substr(p, e - p);
    p = e + 1;
    if (line.empty()) continue;
    int b = 0, level = -1, mb = -1;
    char tail = 0;
    if (line.compare(0, 6, "Block ") == 0) {
      if (std::sscanf(line.c_str(), "Block %d level %d needs %d MB%c", &b, &level, &mb, &tail) != 3)
        mismatch("malformed block line");
      if (b != int(++blocks) || level < 0 || level > libvesk::BUILTIN_LEVELS)
        mismatch("block numbers or level wrong");
      if (blocks <= w.megabytes.size() && mb != w.megabytes[blocks - 1])
        mismatch("listed memory differs from planned memory");
      continue;
    }
    const size_t arrow = line.rfind(" -> ");
    if (arrow == std::string::npos) mismatch("segment line without a count");
    counted += std::strtod(line.c_str() + arrow + 4, nullptr);
  }
  const size_t expected = w.megabytes.size() + (w.failedInSegments ? 1 : 0);
  if (blocks != expected) mismatch("listing shows a different number of blocks");
  // The counts start from 1 and never include the last end-of-block byte,
  // so they reach the size only when the archive ends without that byte.
  if (counted > double(size) + (w.failed ? 1 : 0)) mismatch("segment counts exceed the archive");
}

Scratch* scratch = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!scratch) scratch = new Scratch;  // lives for the run; removed at exit
  static struct Cleanup {
    ~Cleanup() { delete scratch; }
  } cleanup;
  scratch->write(data, size);
  const Walk w = walk(data, size);

  const struct {
    Mode mode;
    bool concat;
  } plans[] = {{Mode::DECOMPRESS, false}, {Mode::EXTRACT_PATHS, false}, {Mode::EXTRACT, true}};
  bool first = true;
  for (const auto& plan : plans) {
    Run run;
    run.settings.mode = plan.mode;
    run.settings.concat = plan.concat;
    run.settings.files = {FileEntry{scratch->archive, int64_t(size)}};
    planDecompression(run);
    checkPlan(run, data, size, w, plan.mode, first);
    first = false;
  }
  scratch->takeOutput();  // planning prints nothing there; drop anything

  const bool listed = listArchive(scratch->archive);
  checkListing(scratch->takeOutput(), scratch->archive, w, size);
  if (!listed != (w.failed || w.hole || w.megabytes.empty()))
    mismatch("listing failed differently");
  return 0;
}
