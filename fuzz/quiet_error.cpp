// error() for fuzzing: throws the message without printing it, since nearly
// every fuzz input is rejected and printing would dominate the run time.
#include "libvesk/libvesk.h"

namespace libvesk {

void error(const char* msg) { throw msg; }

}  // namespace libvesk
