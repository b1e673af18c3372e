// The fuzz targets' error(): throws the message text and prints nothing, as the
// targets expect (they catch the text, and most inputs are rejected).
#include "libvesk/libvesk.h"

namespace libvesk {

void error(const char* msg) { throw msg; }

}  // namespace libvesk
