// The program's definition of the library's error(), which replaces the
// library's silent default: one formatted write of the whole line (so lines of
// concurrent jobs do not mix within a line), then throw the message text itself
// for the caller of the library to catch.
#include <cstdio>

#include "libvesk/libvesk.h"

namespace libvesk {

void error(const char* msg) {
  if (msg) std::fprintf(stderr, "mvesk error: %s\n", msg);
  throw msg;
}

}  // namespace libvesk
