// The library's error() for tests: the same behaviour as the program's.
#include <cstdio>

#include "libvesk/libvesk.h"

namespace libvesk {

void error(const char* msg) {
  if (msg) std::fprintf(stderr, "mvesk error: %s\n", msg);
  throw msg;
}

}  // namespace libvesk
