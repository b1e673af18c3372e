// Speed of decoding two blocks on one thread: together (decompressTogether)
// against one after the other (decompress of each), for each level. Each
// input is cut in two halves, each half compressed into a block of its own;
// every round decodes both blocks both ways, in alternating order, and
// checks that each way restores both halves exactly. Reported: the median
// time of each way over the rounds and the median of the per-round ratios
// together / alone, in wall time and in the thread's processor time, both
// measured from the start of decoding (the models are built before), and
// the ratio of the fastest rounds (the least disturbed on a busy machine).
//
// Usage: together_bench [-r rounds] [-l levels] [-m alone|together] files...
//   -m: one decoding of each input that way and no timing, for counting
//   instructions under a profiler.
//   With no files: calgary/book1 under ../shared/corpus, looked for as
//   codec_bench looks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <time.h>

#include "libvesk/libvesk.h"

namespace {

double seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The processor time of the calling thread: less disturbed than the wall
// time by other work on a shared machine (though not by its effect on the
// caches).
double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

struct Times {
  double wall, cpu;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool readFile(const std::string& name, std::string* out) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// A block's reader, set up to decode its one segment.
struct Reading {
  explicit Reading(const std::string& archive) : in(archive.data(), archive.size()) {
    d.setInput(&in);
    d.setOutput(&out);
    if (!d.seekBlock() || !d.nextSegment()) {
      std::fprintf(stderr, "no block\n");
      std::exit(1);
    }
    d.readSegmentComment();
  }
  libvesk::MemoryReader in;
  libvesk::StringWriter out;
  libvesk::Decompressor d;
};

// Decodes both blocks, together or one after the other; returns the seconds
// the decoding took (wall and processor) after checking what it restored.
Times decodeBoth(const std::string* archive, const std::string* half, bool together) {
  Reading a(archive[0]), b(archive[1]);
  const double t0 = seconds(), c0 = cpuSeconds();
  if (together) {
    bool moreA, moreB;
    libvesk::decompressTogether(a.d, b.d, -1, moreA, moreB);
  } else {
    a.d.decompress(-1);
    b.d.decompress(-1);
  }
  const Times t = {seconds() - t0, cpuSeconds() - c0};
  if (a.out.s != half[0] || b.out.s != half[1]) {
    std::fprintf(stderr, "%s decoding restored something else\n", together ? "together" : "alone");
    std::exit(1);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::string levels = "123", mode;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-r") && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "-l") && i + 1 < argc)
      levels = argv[++i];
    else if (!std::strcmp(argv[i], "-m") && i + 1 < argc)
      mode = argv[++i];
    else
      files.push_back(argv[i]);
  }
  if (files.empty()) {
    const std::string roots[] = {"../shared/corpus/", "../../shared/corpus/",
                                 std::string(VESK_SOURCE_DIR) + "/../shared/corpus/"};
    for (const std::string& root : roots) {
      std::string probe;
      if (readFile(root + "calgary/book1", &probe)) {
        files.push_back(root + "calgary/book1");
        break;
      }
    }
    if (files.empty()) {
      std::fprintf(stderr, "no input\n");
      return 1;
    }
  }
  if (mode.empty())
    std::printf("%-28s %5s %10s %9s %9s %9s %12s %9s %9s\n", "input (two halves)", "level", "bytes",
                "alone s", "tog. s", "tog/alone", "min..max", "cpu ratio", "of mins");
  for (const std::string& f : files) {
    std::string data;
    if (!readFile(f, &data)) {
      std::perror(f.c_str());
      return 1;
    }
    const std::string half[2] = {data.substr(0, data.size() / 2), data.substr(data.size() / 2)};
    for (char lc : levels) {
      const int level = lc - '0';
      const std::string archive[2] = {
          libvesk::compressBuffer(half[0].data(), half[0].size(), level),
          libvesk::compressBuffer(half[1].data(), half[1].size(), level)};
      if (!mode.empty()) {
        decodeBoth(archive, half, mode == "together");
        continue;
      }
      std::vector<double> alone, together, ratio, cpuRatio;
      for (int r = 0; r < rounds; ++r) {
        Times ta, tt;
        if (r % 2 == 0) {
          ta = decodeBoth(archive, half, false);
          tt = decodeBoth(archive, half, true);
        } else {
          tt = decodeBoth(archive, half, true);
          ta = decodeBoth(archive, half, false);
        }
        alone.push_back(ta.wall);
        together.push_back(tt.wall);
        ratio.push_back(tt.wall / ta.wall);
        cpuRatio.push_back(tt.cpu / ta.cpu);
      }
      const std::string name = f.size() > 28 ? f.substr(f.size() - 28) : f;
      const double minAlone = *std::min_element(alone.begin(), alone.end());
      const double minTogether = *std::min_element(together.begin(), together.end());
      std::printf("%-28s %5d %10zu %9.3f %9.3f %9.3f %.3f..%.3f %9.3f %9.3f\n", name.c_str(), level,
                  data.size(), median(alone), median(together), median(ratio),
                  *std::min_element(ratio.begin(), ratio.end()),
                  *std::max_element(ratio.begin(), ratio.end()), median(cpuRatio),
                  minTogether / minAlone);
      std::fflush(stdout);
    }
  }
  return 0;
}
