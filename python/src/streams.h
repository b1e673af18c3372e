// Byte streams between the library and Python, and the failure type that the
// module raises for the library's errors.
//
// Coding runs with the GIL released. Streams over memory never touch Python;
// streams over Python file objects move bytes in large chunks and take the GIL
// only for the call into Python (read or write), so a Python exception raised
// there (an OSError, say) travels through the library as a C++ exception and
// is raised again in Python by the binding.
//
// Thread safety: none inside. Each stream belongs to one coding object, which
// its owner locks.
#ifndef VESK_PYTHON_STREAMS_H
#define VESK_PYTHON_STREAMS_H

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "libvesk/ends.h"
#include "libvesk/libvesk.h"

namespace vesk {

namespace py = pybind11;

// A failure of the library (whose error() throws a libvesk::Error) or of this
// module, with what it is about: MEMORY failures become MemoryError in Python,
// IO failures OSError, USAGE failures ValueError, DATA failures vesk.Error,
// CUT failures (the archive ends inside a block) EOFError.
class Failure : public std::runtime_error {
 public:
  enum Kind { DATA, CUT, MEMORY, IO, USAGE };
  Failure(Kind k, const std::string& msg) : std::runtime_error(msg), kind(k) {}
  Kind kind;
};

// The Failure of a library error, of the same kind.
inline Failure libraryFailure(libvesk::ErrorKind kind, const char* msg) {
  switch (kind) {
    case libvesk::ErrorKind::DATA: return Failure(Failure::DATA, msg);
    case libvesk::ErrorKind::CUT: return Failure(Failure::CUT, msg);
    case libvesk::ErrorKind::MEMORY: return Failure(Failure::MEMORY, msg);
    case libvesk::ErrorKind::IO: return Failure(Failure::IO, msg);
    case libvesk::ErrorKind::USAGE: return Failure(Failure::USAGE, msg);
  }
  return Failure(Failure::DATA, msg);
}
inline Failure libraryFailure(const libvesk::Error& e) {
  return libraryFailure(e.kind(), e.what());
}
// A message thrown as text (by this module); the library tells its kind.
inline Failure libraryFailure(const char* msg) {
  if (!msg) return Failure(Failure::DATA, "unknown failure");
  return libraryFailure(libvesk::errorKind(msg), msg);
}

// A Reader that also tells how many bytes it has handed out, and whether it
// has reported its end. header watches the bytes since the search for the
// current block began (libvesk/ends.h), for telling a cut archive from a
// damaged one; its owner restarts it before each search.
class CountingReader : public libvesk::Reader {
 public:
  virtual int64_t count() const = 0;
  virtual bool atEnd() const = 0;
  libvesk::HeaderWatch header;
};

// Memory as a CountingReader.
class MemorySource : public CountingReader {
 public:
  MemorySource(const char* data, size_t size) : base(data), p(data), end(data + size) {}
  int get() override {
    if (p < end) {
      const int c = static_cast<unsigned char>(*p++);
      header.take(c);
      return c;
    }
    hit = true;
    return -1;
  }
  int64_t count() const override { return int64_t(p - base); }
  bool atEnd() const override { return hit; }

 private:
  const char* base;
  const char* p;
  const char* end;
  bool hit = false;
};

// Reads a Python binary file object through its read(n), one chunk at a time.
// Its Python references must be dropped with the GIL held (the owner's
// destruction by Python does that).
class PythonSource : public CountingReader {
 public:
  explicit PythonSource(py::object file) : read(file.attr("read")) {}
  int get() override {
    if (pos == buf.size() && !refill()) return -1;
    const int c = static_cast<unsigned char>(buf[pos++]);
    header.take(c);
    return c;
  }
  int64_t count() const override { return total - int64_t(buf.size() - pos); }
  bool atEnd() const override { return ended && pos == buf.size(); }

 private:
  static constexpr size_t CHUNK = size_t(1) << 20;

  bool refill() {
    if (ended) return false;
    py::gil_scoped_acquire gil;
    py::object chunk = read(CHUNK);
    if (chunk.is_none())
      throw py::value_error("the archive's file returned no data (non-blocking?)");
    py::buffer_info info = py::buffer(chunk).request();
    const size_t n = size_t(info.size * info.itemsize);
    buf.assign(static_cast<const char*>(info.ptr), n);
    pos = 0;
    total += int64_t(n);
    if (n == 0) ended = true;
    return n > 0;
  }

  py::object read;
  std::string buf;
  size_t pos = 0;
  int64_t total = 0;  // bytes fetched from the file
  bool ended = false;
};

// A Writer whose buffered bytes can be pushed to their destination.
class Sink : public libvesk::Writer {
 public:
  virtual void flush() {}
};

// Collects everything in memory.
class StringSink : public Sink {
 public:
  void put(int c) override { s.push_back(char(c)); }
  std::string s;
};

// Writes to a Python binary file object through its write(b), in chunks.
class PythonSink : public Sink {
 public:
  explicit PythonSink(py::object file) : write(file.attr("write")) {}
  void put(int c) override {
    buf.push_back(char(c));
    if (buf.size() >= CHUNK) flush();
  }
  void flush() override {
    if (buf.empty()) return;
    py::gil_scoped_acquire gil;
    py::bytes chunk(buf.data(), buf.size());
    // A raw file may take only part of a write; a buffered one takes it all.
    py::ssize_t done = 0, size = py::ssize_t(buf.size());
    while (done < size) {
      py::object rest = done == 0 ? py::object(chunk) : chunk[py::slice(done, size, 1)];
      py::object n = write(rest);
      // Writers that follow no protocol return None: take it as all written.
      if (n.is_none()) break;
      py::ssize_t wrote = n.cast<py::ssize_t>();
      if (wrote <= 0) throw py::value_error("the output file accepted no data");
      done += wrote;
    }
    buf.clear();
  }

 private:
  static constexpr size_t CHUNK = size_t(1) << 20;
  py::object write;
  std::string buf;
};

// Decimal text of a signed 64-bit number, as the program stores lengths.
inline std::string decimal(int64_t x) { return std::to_string(x); }

}  // namespace vesk

#endif  // VESK_PYTHON_STREAMS_H
