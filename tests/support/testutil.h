// Small fixtures shared by the tests: in-memory streams and error capture.
#ifndef VESK_TESTS_TESTUTIL_H
#define VESK_TESTS_TESTUTIL_H

#include <functional>
#include <string>
#include <vector>

#include "libvesk/libvesk.h"

namespace vesktest {

typedef std::vector<unsigned char> Bytes;

// Reads a byte vector, then -1 forever.
class VectorReader : public libvesk::Reader {
 public:
  explicit VectorReader(const Bytes& b) : bytes(b) {}
  int get() override { return pos < bytes.size() ? bytes[pos++] : -1; }
  Bytes bytes;
  size_t pos = 0;
};

// Collects written bytes.
class VectorWriter : public libvesk::Writer {
 public:
  void put(int c) override { bytes.push_back((unsigned char)c); }
  Bytes bytes;
};

// Runs f and returns the message it raised through error(), or "" when it
// returned normally. A null message is reported as "(null)".
std::string errorOf(const std::function<void()>& f);

Bytes toBytes(const std::string& s);
std::string toString(const Bytes& b);
// Lower-case hex of n bytes.
std::string hex(const void* p, size_t n);

}  // namespace vesktest

#endif  // VESK_TESTS_TESTUTIL_H
