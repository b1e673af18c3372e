// Speed of the library's codec: compresses and decompresses inputs at each level
// through compressStream / decompressStream and prints MB/s (median of several
// runs) and the compressed size, through the code specialised for the built-in
// models and through the generic code (setSpecialisedCode(false)), in
// alternating runs, with the ratio of the two. Every run checks that the round
// trip restores the input and that both paths make the same archive, so a
// fast wrong codec cannot pass for a fast one.
//
// Usage: codec_bench [-r runs] [-l levels] [-s] [files...]
//   -s: the specialised path only.
//   With no files: the Calgary and Canterbury files under ../shared/corpus
//   (looked for relative to the working directory and to the source tree), or,
//   when those are missing, 1 MB of generated text-like data.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libvesk/builtin/models.h"
#include "libvesk/libvesk.h"

namespace {

typedef std::vector<unsigned char> Bytes;

bool readFile(const std::string& name, Bytes* out) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Words drawn with a skewed distribution, lines of varying length: compresses
// roughly like English text, deterministic from a fixed seed.
Bytes generatedText(size_t size) {
  static const char* words[] = {
      "the",     "of",     "and",   "to",      "in",      "a",     "is",   "that", "for",  "it",
      "as",      "was",    "with",  "be",      "by",      "on",    "not",  "he",   "this", "are",
      "or",      "his",    "from",  "at",      "which",   "but",   "have", "an",   "had",  "they",
      "you",     "were",   "their", "one",     "all",     "we",    "can",  "her",  "has",  "there",
      "been",    "if",     "more",  "when",    "will",    "would", "who",  "so",   "no",   "model",
      "context", "mixing", "block", "archive", "segment", "byte"};
  const int nwords = sizeof words / sizeof words[0];
  Bytes b;
  unsigned x = 12345;
  size_t line = 0;
  while (b.size() < size) {
    x = x * 1103515245u + 12345u;
    unsigned r = (x >> 16) & 0x7fff;
    int w = int((r * r / 32768u) * unsigned(nwords) / 32768u);
    for (const char* p = words[w]; *p; ++p) b.push_back(static_cast<unsigned char>(*p));
    line += std::strlen(words[w]) + 1;
    if (line > 60 + (r & 15)) {
      b.push_back('\n');
      line = 0;
    } else {
      b.push_back(' ');
    }
  }
  b.resize(size);
  return b;
}

double seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Result {
  size_t in = 0, out = 0;
  double ctime = 0, dtime = 0;    // specialised path
  double gctime = 0, gdtime = 0;  // generic path
};

// One compression and decompression of input through the path chosen by
// specialised; returns the archive after checking the round trip.
Bytes roundTrip(const Bytes& input, int level, bool specialised, double* ctime, double* dtime) {
  libvesk::setSpecialisedCode(specialised);
  libvesk::MemoryReader in(reinterpret_cast<const char*>(input.data()), input.size());
  libvesk::StringWriter packed;
  double t0 = seconds();
  libvesk::compressStream(&in, &packed, level);
  double t1 = seconds();
  libvesk::MemoryReader back(packed.s.data(), packed.s.size());
  libvesk::StringWriter restored;
  libvesk::decompressStream(&back, &restored);
  double t2 = seconds();
  if (restored.s.size() != input.size() ||
      !std::equal(input.begin(), input.end(), restored.s.begin(),
                  [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); })) {
    std::fprintf(stderr, "round trip failed at level %d\n", level);
    std::exit(1);
  }
  *ctime = t1 - t0;
  *dtime = t2 - t1;
  return Bytes(packed.s.begin(), packed.s.end());
}

Result measure(const Bytes& input, int level, int runs, bool generic) {
  Result r;
  r.in = input.size();
  std::vector<double> ct, dt, gct, gdt;
  for (int i = 0; i < runs; ++i) {
    double c, d;
    const Bytes packed = roundTrip(input, level, true, &c, &d);
    ct.push_back(c);
    dt.push_back(d);
    r.out = packed.size();
    if (generic) {
      if (roundTrip(input, level, false, &c, &d) != packed) {
        std::fprintf(stderr, "the paths made different archives at level %d\n", level);
        std::exit(1);
      }
      gct.push_back(c);
      gdt.push_back(d);
    }
  }
  libvesk::setSpecialisedCode(true);
  r.ctime = median(ct);
  r.dtime = median(dt);
  if (generic) {
    r.gctime = median(gct);
    r.gdtime = median(gdt);
  }
  return r;
}

void printRow(const char* name, int level, const Result& r, bool generic) {
  const double mb = double(r.in) / 1e6;
  std::printf("%-26s %5d %10zu %10zu %8.3f %9.3f %9.3f", name, level, r.in, r.out,
              r.in ? 8.0 * double(r.out) / double(r.in) : 0.0, mb / r.ctime, mb / r.dtime);
  if (generic)
    std::printf(" %9.3f %9.3f %6.2f %6.2f", mb / r.gctime, mb / r.gdtime, r.gctime / r.ctime,
                r.gdtime / r.dtime);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  bool generic = true;
  std::string levels;  // every built-in level unless -l names some
  for (int level = 1; level <= libvesk::BUILTIN_LEVELS; ++level) levels += char('0' + level);
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-r") && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "-l") && i + 1 < argc) {
      levels = argv[++i];
    } else if (!std::strcmp(argv[i], "-s")) {
      generic = false;
    } else {
      files.push_back(argv[i]);
    }
  }

  std::vector<std::pair<std::string, Bytes>> inputs;
  if (files.empty()) {
    static const char* corpus[] = {"calgary/bib",
                                   "calgary/book1",
                                   "calgary/book2",
                                   "calgary/geo",
                                   "calgary/news",
                                   "calgary/obj1",
                                   "calgary/obj2",
                                   "calgary/paper1",
                                   "calgary/paper2",
                                   "calgary/pic",
                                   "calgary/progc",
                                   "calgary/progl",
                                   "calgary/progp",
                                   "calgary/trans",
                                   "canterbury/alice29.txt",
                                   "canterbury/asyoulik.txt",
                                   "canterbury/cp.html",
                                   "canterbury/fields.c",
                                   "canterbury/grammar.lsp",
                                   "canterbury/kennedy.xls",
                                   "canterbury/lcet10.txt",
                                   "canterbury/plrabn12.txt",
                                   "canterbury/ptt5",
                                   "canterbury/sum",
                                   "canterbury/xargs.1"};
    const std::string roots[] = {"../shared/corpus/", "../../shared/corpus/",
                                 std::string(VESK_SOURCE_DIR) + "/../shared/corpus/"};
    for (const std::string& root : roots) {
      for (const char* f : corpus) {
        Bytes b;
        if (readFile(root + f, &b)) inputs.emplace_back(f, std::move(b));
      }
      if (!inputs.empty()) break;
    }
    if (inputs.empty()) inputs.emplace_back("generated text (1 MB)", generatedText(1 << 20));
  } else {
    for (const std::string& f : files) {
      Bytes b;
      if (!readFile(f, &b)) {
        std::perror(f.c_str());
        return 1;
      }
      inputs.emplace_back(f, std::move(b));
    }
  }

  std::printf("%-26s %5s %10s %10s %8s %9s %9s", "input", "level", "bytes", "packed", "bits/B",
              "comp MB/s", "dec MB/s");
  if (generic) std::printf(" %9s %9s %6s %6s", "gen comp", "gen dec", "comp x", "dec x");
  std::printf("\n");
  for (char lc : levels) {
    int level = lc - '0';
    if (level < 1 || level > libvesk::BUILTIN_LEVELS) continue;
    Result total;
    for (const auto& [name, data] : inputs) {
      Result r = measure(data, level, runs, generic);
      printRow(name.c_str(), level, r, generic);
      total.in += r.in;
      total.out += r.out;
      total.ctime += r.ctime;
      total.dtime += r.dtime;
      total.gctime += r.gctime;
      total.gdtime += r.gdtime;
    }
    if (inputs.size() > 1) printRow("TOTAL", level, total, generic);
  }
  return 0;
}
