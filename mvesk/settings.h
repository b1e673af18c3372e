// The settings of a run and its inputs, as held by the Run (run.h).
//
// Everything here is written by the main thread during start-up and
// planning, before any worker starts, and only read afterwards.
#ifndef MVESK_SETTINGS_H
#define MVESK_SETTINGS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mvesk/platform.h"

// One input, or one slice of an input inside a Job. filename "" is standard
// input. size is a byte count, -1 while unknown; for a slice, the slice's length
// (for a decompression job: the whole archive's size, or -1). stamp is what
// the system said of the file when it was measured, so that a change made
// while the run reads it can be told (the same in every slice).
struct FileEntry {
  FileEntry(std::string name = "", int64_t bytes = -1) : filename(std::move(name)), size(bytes) {}
  std::string filename;
  int64_t size = -1;
  FileStatus stamp;
};

// What the run does, by the option that asked for it (the last one given).
enum class Mode {
  COMPRESS,       // -1 -2 -3... (the default): at Settings::level
  DECOMPRESS,     // -d: each archive to one output named after it
  EXTRACT,        // -e: the stored names' file parts, in the current directory
  EXTRACT_PATHS,  // -x: the stored paths, below the current directory
  LIST,           // -l
  TEST,           // --test: decode every block and check it, write nothing
};

struct Settings {
  const char* program = "mvesk";  // argv[0] as typed, for the -v echo
  Mode mode = Mode::COMPRESS;
  int level = 2;         // the built-in level of a compression, 1..libvesk::builtinLevels()
  int blocksize = -1;    // -bN; -1 not given; 0 one block per input
  int memlimit = 500;    // -mN, megabytes of 10^6 bytes for the jobs running at once
  int threads = 2;       // -tN, 1..64 after start-up
  bool concat = false;   // -c
  bool keep = false;     // -k (also implied by -c, -e, -x)
  bool verbose = false;  // -v
  bool quiet = false;    // -q: no progress line, no warnings (errors still print)
  bool force = false;    // -f: an output may replace the file standing at its name
  std::vector<FileEntry> files;

  bool compressing() const { return mode == Mode::COMPRESS; }
  bool listing() const { return mode == Mode::LIST; }
  bool testing() const { return mode == Mode::TEST; }
  // -e or -x: the outputs are named from the names stored in the archives.
  bool extracting() const { return mode == Mode::EXTRACT || mode == Mode::EXTRACT_PATHS; }
  // The outputs follow the stored names: -e or -x without -c (under -c
  // everything goes to standard output as one stream).
  bool storesNames() const { return extracting() && !concat; }
  // The option of the mode, as the -v echo shows it: the level's digit for a
  // compression.
  std::string option() const {
    switch (mode) {
      case Mode::COMPRESS: return std::string("-") + char('0' + level);
      case Mode::DECOMPRESS: return "-d";
      case Mode::EXTRACT: return "-e";
      case Mode::EXTRACT_PATHS: return "-x";
      case Mode::LIST: return "-l";
      case Mode::TEST: return "--test";
    }
    return "?";
  }
};

#endif  // MVESK_SETTINGS_H
