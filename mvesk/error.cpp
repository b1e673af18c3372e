// The program's definition of the library's error(), which replaces the
// library's silent default: one formatted write of the whole line (so lines of
// concurrent jobs do not mix within a line), then throw the message text itself
// for the caller of the library to catch.
#include <string>

#include "libvesk/libvesk.h"
#include "mvesk/messages.h"

namespace libvesk {

void error(const char* msg) {
  if (msg) say(std::string("mvesk error: ") + msg + "\n");
  throw msg;
}

}  // namespace libvesk
