// The library's default error(): throws an Error and prints nothing, so that a
// caller that catches it decides what the user sees. Weak, so that a program's
// own definition (mvesk's prints each message first) takes its place at link
// time, whether the library is static or shared.
//
// errorKind is the one place that sorts the library's messages by what they
// are about; every caller that needs the kind (the default error(), the C
// interface, the Python module) asks it, none compares messages itself.
#include <cstring>

#include "libvesk/libvesk.h"

namespace libvesk {

Error::Error(ErrorKind kind, const char* msg)
    : std::runtime_error(msg ? msg : "unknown failure"), k(kind) {}

ErrorKind errorKind(const char* msg) {
  if (!msg) return ErrorKind::DATA;
  // Memory that cannot or may not be had.
  static const char* const memory[] = {"Out of memory", "Array too big",
                                       "block needs too much memory"};
  for (const char* m : memory)
    if (std::strcmp(msg, m) == 0) return ErrorKind::MEMORY;
  // An archive that ends inside a block.
  static const char* const cut[] = {"archive cut short", "archive cut at the start of a block"};
  for (const char* m : cut)
    if (std::strcmp(msg, m) == 0) return ErrorKind::CUT;
  // Broken preconditions of the public calls name the call (or, for the
  // level, the argument), so they are known by their beginning.
  static const char* const usage[] = {
      "Compressor: ",       "Decompressor: ",       "compressStream: ",
      "decompressStream: ", "compressBuffer: ",     "decompressBuffer: ",
      "StreamCompressor: ", "StreamDecompressor: ", "MemoryReader over a null pointer",
      "listBlocks: ",       "compression level "};
  for (const char* u : usage)
    if (std::strncmp(msg, u, std::strlen(u)) == 0) return ErrorKind::USAGE;
  return ErrorKind::DATA;
}

__attribute__((weak)) void error(const char* msg) { throw Error(errorKind(msg), msg); }

}  // namespace libvesk
