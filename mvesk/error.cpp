// The program's definition of the library's error(), which replaces the
// library's silent default: one line in one write (so lines of concurrent jobs
// do not mix within a line), naming what the thread works on when it has said
// so (sayFailure, messages.h), then throw the message text itself for the
// caller of the library to catch.
#include <string>

#include "libvesk/libvesk.h"
#include "mvesk/messages.h"

namespace libvesk {

void error(const char* msg) {
  if (msg) sayFailure(msg);
  throw msg;
}

}  // namespace libvesk
