// The library's default error(): throws the message and prints nothing, so that
// a caller that catches it decides what the user sees. Weak, so that a program's
// own definition (mvesk's prints each message first) takes its place at link
// time, whether the library is static or shared.
#include "libvesk/libvesk.h"

namespace libvesk {

__attribute__((weak)) void error(const char* msg) { throw msg; }

}  // namespace libvesk
