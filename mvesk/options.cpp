// The command line. Short options come in groups after one '-' (-kv); a
// value option (-b, -m, -t) takes the rest of its argument as its value
// (-b64M). Every short option has a long name (--keep); a long value option
// takes its value after '=' or as the next argument (--block-size=64M,
// --block-size 64M). "--" alone ends the options, and so does a '-' inside a
// group (-v-): every later argument is a file name. "-" alone names nothing.
//
// A value is read whole: a number with anything after it, an empty value
// and a value beyond the option's range are faults of the command line,
// reported before any file is touched, never read as some smaller number.
#include "mvesk/options.h"

#include <cstdint>
#include <cstring>
#include <thread>

#include "libvesk/libvesk.h"

const char helpText[] = "mvesk " LIBVESK_VERSION_STRING
                        " - Parallel VESK compressor\n"
                        "\n"
                        "Usage: mvesk [-options]... [files]...\n"
                        "Default is to compress, replacing each file with file.vesk\n"
                        "If no files are specified, then compress stdin to stdout. Options:\n"
                        "-123  Compress fast, mid, or max (default -2 = mid)\n"
                        "-bN   Compress in N byte blocks, -b0=infinite (default = size/threads)\n"
                        "-c    Concatenate to standard output, keep input files\n"
                        "-d    Decompress, replacing file.vesk with file\n"
                        "-e    Extract to current directory using saved names, keep input files\n"
                        "-h    Help (print this message)\n"
                        "-k    Keep (don't delete) input files\n"
                        "-l    List compressed file contents\n"
                        "-mN   Memory limit of N MB (default -m500)\n"
                        "-tN   (De)compress blocks in parallel using N Threads (default -t2)\n"
                        "-v    Verbose\n"
                        "-x    Extract to original directory using saved paths, keep input files\n"
                        "--    Stop option processing\n";

namespace {

// What an option does. The levels' digits are options of their own (-1..-N,
// as many as the library has levels), outside this table.
enum class Action {
  FAST,           // the first level
  BEST,           // the last level
  BLOCKSIZE,      // value: bytes, with a suffix
  CONCAT,         //
  DECOMPRESS,     //
  EXTRACT,        // the stored names' file parts, here
  EXTRACT_PATHS,  // the stored paths
  FORCE,          //
  HELP,           //
  KEEP,           //
  LIST,           //
  MEMORY,         // value: megabytes
  QUIET,          //
  TEST,           //
  THREADS,        // value: a count, 0 for every processor
  VERBOSE,        //
  VERSION,        //
};

struct Option {
  char letter;  // 0: a long name only
  const char* name;
  Action action;
};

const Option OPTIONS[] = {
    {'b', "block-size", Action::BLOCKSIZE},
    {'c', "stdout", Action::CONCAT},
    {'d', "decompress", Action::DECOMPRESS},
    {'e', "extract-here", Action::EXTRACT},
    {'f', "force", Action::FORCE},
    {'h', "help", Action::HELP},
    {'k', "keep", Action::KEEP},
    {'l', "list", Action::LIST},
    {'m', "memory", Action::MEMORY},
    {'q', "quiet", Action::QUIET},
    {'t', "threads", Action::THREADS},
    {'v', "verbose", Action::VERBOSE},
    {'V', "version", Action::VERSION},
    {'x', "extract", Action::EXTRACT_PATHS},
    {0, "fast", Action::FAST},
    {0, "best", Action::BEST},
    {0, "test", Action::TEST},
};

bool takesValue(Action a) {
  return a == Action::BLOCKSIZE || a == Action::MEMORY || a == Action::THREADS;
}

const Option* byLetter(char c) {
  for (const Option& o : OPTIONS)
    if (o.letter == c) return &o;
  return nullptr;
}

const Option* byName(const std::string& name) {
  for (const Option& o : OPTIONS)
    if (name == o.name) return &o;
  return nullptr;
}

// The largest value of an int setting.
constexpr int64_t INT_LIMIT = 2147483647;

// Decimal digits at the start of text, at least one, as *value, and where
// they end as *end; false when there is none. A value beyond 2^32, past
// every option's range, is held at 2^32, so that a size made of it and a
// suffix's factor (at most 2^30) cannot overflow.
bool readDigits(const std::string& text, int64_t* value, size_t* end) {
  constexpr int64_t CAP = int64_t(1) << 32;
  int64_t v = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > CAP) v = CAP;
  }
  if (i == 0) return false;
  *value = v;
  *end = i;
  return true;
}

// The factor a size suffix stands for, 0 for none known.
int64_t suffixFactor(const std::string& s) {
  struct Suffix {
    const char* text;
    int64_t factor;
  };
  static const Suffix SUFFIXES[] = {
      {"", 1},
      {"k", int64_t(1) << 10},
      {"K", int64_t(1) << 10},
      {"KiB", int64_t(1) << 10},
      {"M", int64_t(1) << 20},
      {"MiB", int64_t(1) << 20},
      {"G", int64_t(1) << 30},
      {"GiB", int64_t(1) << 30},
      {"kB", 1000},
      {"KB", 1000},
      {"MB", 1000000},
      {"GB", 1000000000},
  };
  for (const Suffix& x : SUFFIXES)
    if (s == x.text) return x.factor;
  return 0;
}

void fail(const std::string& shown, const std::string& why) {
  throw UsageError{shown + ": " + why};
}

// The value of a value option, shown as typed for messages ("-b64M").
int readValue(Action action, const std::string& value, const std::string& shown) {
  int64_t v = 0;
  const bool size = action == Action::BLOCKSIZE;
  if (!(size ? readSize(value, INT64_MAX, &v) : readCount(value, INT64_MAX, &v)))
    fail(shown, size ? "not a size" : "not a number");
  if (v > INT_LIMIT)
    fail(shown,
         std::string("out of range (at most 2147483647") + (size                       ? " bytes)"
                                                            : action == Action::MEMORY ? " MB)"
                                                                                       : ")"));
  return int(v);
}

// The processors of this machine, at least one.
int processorCount() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n > unsigned(INT_LIMIT) ? int(INT_LIMIT) : int(n);
}

void setLevel(Settings& settings, int level) {
  settings.mode = Mode::COMPRESS;
  settings.level = level;
}

// Carries out one option; value is its value for a value option. Returns
// what the command line asks for so far.
Request apply(Settings& settings, Action action, const std::string& value,
              const std::string& shown) {
  switch (action) {
    case Action::FAST: setLevel(settings, 1); break;
    case Action::BEST: setLevel(settings, libvesk::builtinLevels()); break;
    case Action::BLOCKSIZE: settings.blocksize = readValue(action, value, shown); break;
    case Action::MEMORY: settings.memlimit = readValue(action, value, shown); break;
    case Action::THREADS:
      settings.threads = readValue(action, value, shown);
      if (settings.threads == 0) settings.threads = processorCount();
      break;
    case Action::CONCAT: settings.concat = true; break;
    case Action::DECOMPRESS: settings.mode = Mode::DECOMPRESS; break;
    case Action::EXTRACT: settings.mode = Mode::EXTRACT; break;
    case Action::EXTRACT_PATHS: settings.mode = Mode::EXTRACT_PATHS; break;
    case Action::LIST: settings.mode = Mode::LIST; break;
    case Action::TEST: settings.mode = Mode::TEST; break;
    case Action::FORCE: settings.force = true; break;
    case Action::KEEP: settings.keep = true; break;
    // -q and -v undo each other: the last one given holds.
    case Action::QUIET:
      settings.quiet = true;
      settings.verbose = false;
      break;
    case Action::VERBOSE:
      settings.verbose = true;
      settings.quiet = false;
      break;
    case Action::HELP: return Request::HELP;
    case Action::VERSION: return Request::VERSION;
  }
  return Request::RUN;
}

// A long option, arg beginning with "--" and more; may take the next
// argument (*a moves past it) as its value.
Request longOption(Settings& settings, int argc, char** argv, int* a) {
  const std::string arg = argv[*a];
  const size_t equals = arg.find('=');
  const std::string name =
      arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
  const Option* o = byName(name);
  if (!o) fail(arg.substr(0, equals), "unknown option");
  if (!takesValue(o->action)) {
    if (equals != std::string::npos) fail(arg, "takes no value");
    return apply(settings, o->action, "", arg);
  }
  if (equals != std::string::npos) return apply(settings, o->action, arg.substr(equals + 1), arg);
  if (*a + 1 >= argc) fail(arg, "needs a value");
  ++*a;
  return apply(settings, o->action, argv[*a], arg + " " + argv[*a]);
}

// A group of short options after one '-'. Sets *more false at a '-' in it.
Request shortOptions(Settings& settings, const char* group, bool* more) {
  for (const char* c = group + 1; *c; ++c) {
    if (*c == '-') {
      *more = false;
      continue;
    }
    const std::string shown = std::string("-") + *c;
    if (*c >= '0' && *c <= '9') {
      if (*c == '0' || *c - '0' > libvesk::builtinLevels()) fail(shown, "unknown option");
      setLevel(settings, *c - '0');
      continue;
    }
    const Option* o = byLetter(*c);
    if (!o) fail(shown, "unknown option");
    if (takesValue(o->action)) return apply(settings, o->action, c + 1, shown + (c + 1));
    const Request r = apply(settings, o->action, "", shown);
    if (r != Request::RUN) return r;
  }
  return Request::RUN;
}

}  // namespace

bool readCount(const std::string& text, int64_t limit, int64_t* value) {
  int64_t v;
  size_t end;
  if (!readDigits(text, &v, &end) || end != text.size() || v > limit) return false;
  *value = v;
  return true;
}

bool readSize(const std::string& text, int64_t limit, int64_t* value) {
  int64_t v;
  size_t end;
  if (!readDigits(text, &v, &end)) return false;
  const int64_t factor = suffixFactor(text.substr(end));
  if (factor == 0 || v * factor > limit) return false;
  *value = v * factor;
  return true;
}

Request parseArguments(Settings& settings, int argc, char** argv) {
  bool options = true;
  for (int a = 1; a < argc; ++a) {
    const char* arg = argv[a];
    if (!options || arg[0] != '-') {
      settings.files.push_back(FileEntry{arg, -1});
      continue;
    }
    if (std::strcmp(arg, "-") == 0) continue;
    if (std::strcmp(arg, "--") == 0) {
      options = false;
      continue;
    }
    const Request r = arg[1] == '-' ? longOption(settings, argc, argv, &a)
                                    : shortOptions(settings, arg, &options);
    if (r != Request::RUN) return r;
  }
  return Request::RUN;
}
