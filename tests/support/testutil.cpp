/*
 * Turns what error() throws into a string that tests can compare, and converts between strings,
 * byte vectors and hex text.
 */
#include "support/testutil.h"

#include <cstdio>

namespace vesktest {

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const char* msg) {
    return msg ? msg : "(null)";
  }
  return "";
}

Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string toString(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string hex(const void* p, size_t n) {
  std::string s;
  // Two digits and the terminating null: byte 10 gives "0a".
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", static_cast<const unsigned char*>(p)[i]);
    s += buf;
  }
  return s;
}

}  // namespace vesktest
