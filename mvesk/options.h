// The command line (options.cpp): reads the arguments into a run's settings
// and its list of inputs, or says in one line what is wrong with them. Runs on
// the main thread at start-up, before anything else is touched.
#ifndef MVESK_OPTIONS_H
#define MVESK_OPTIONS_H

#include <cstdint>
#include <string>

#include "mvesk/settings.h"

// What the command line asks for besides a run.
enum class Request {
  RUN,      // the settings describe a run
  HELP,     // -h, --help
  VERSION,  // -V, --version
};

// A command line that cannot be followed: what names the fault, one line
// without the program's name ("-b1x: not a size").
struct UsageError {
  std::string text;
};

// Reads the arguments after the program name into settings, left to right.
// Returns at once with HELP or VERSION when one of those is asked for; raises
// UsageError for an unknown option, a value that is not a number or a size,
// or one out of the option's range. Touches no file.
Request parseArguments(Settings& settings, int argc, char** argv);

// text as a block size: decimal digits, then at most one suffix, k, K, KiB,
// M, MiB, G, GiB for powers of 1024 or KB, kB, MB, GB for powers of 1000.
// False when text is anything else (empty, a sign, a blank, an unknown
// suffix) or the size exceeds limit; *value is set only on success.
bool readSize(const std::string& text, int64_t limit, int64_t* value);
// The same for a count: decimal digits only.
bool readCount(const std::string& text, int64_t limit, int64_t* value);

// The help text, as -h prints it.
extern const char helpText[];

#endif  // MVESK_OPTIONS_H
