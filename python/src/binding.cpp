// The extension module vesk._vesk: the library's archive writer and reader for
// Python, as calls, as streams over Python file objects and as the objects
// that code data handed in piece by piece. The package vesk
// (vesk/__init__.py) wraps it in the public calls.
//
// Every call that codes releases the GIL, so Python threads compress and
// decompress in parallel. The library reports failures through its own error(),
// which throws a libvesk::Error with the failure's kind; this module turns it
// (or its own Failure) by that kind into vesk.Error (a ValueError) for bad
// data, vesk.CutError (a vesk.Error and an EOFError) for an archive that ends
// inside a block, MemoryError for memory that cannot or may not be had, OSError for a
// failed stream and ValueError for a call against its rules. Exceptions raised by Python file
// objects while the library reads or writes pass through unchanged.
//
// The stream classes lock themselves, so sharing one between threads is safe;
// the GIL is always released before the lock is taken, and the lock's holder
// takes the GIL only for calls into Python.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "incremental.h"
#include "libvesk/libvesk.h"
#include "reader.h"
#include "streams.h"
#include "writer.h"

namespace vesk {

namespace {

PyObject* errorClass = nullptr;  // vesk.Error, owned by the module
PyObject* cutClass = nullptr;    // vesk.CutError, owned by the module

// Sets the Python exception of the failure's kind.
void raise(const Failure& f) {
  PyObject* type = errorClass;
  switch (f.kind) {
    case Failure::DATA: type = errorClass; break;
    case Failure::CUT: type = cutClass; break;
    case Failure::MEMORY: type = PyExc_MemoryError; break;
    case Failure::IO: type = PyExc_OSError; break;
    case Failure::USAGE: type = PyExc_ValueError; break;
  }
  PyErr_SetString(type, f.what());
}

// The levels the library has, as a message lists them: "1, 2 or 3".
std::string levelList() {
  const int n = libvesk::builtinLevels();
  std::string s = "1";
  for (int k = 2; k <= n; ++k) s += (k == n ? " or " : ", ") + std::to_string(k);
  return s;
}

void checkLevel(int level) {
  if (level < 1 || level > libvesk::builtinLevels())
    throw py::value_error("level must be " + levelList());
}

void checkBlockSize(int64_t blockSize) {
  if (blockSize < 0 || blockSize > 2147483647)
    throw py::value_error("block_size must be 0 (one block) or 1..2147483647");
}

// None means no limit (-1 for the library).
double memoryLimit(const py::object& maxMemory) {
  if (maxMemory.is_none()) return -1;
  double bytes = maxMemory.cast<double>();
  if (!(bytes >= 0)) throw py::value_error("max_memory must be None or at least 0");
  return bytes;
}

// A read-only view of a bytes-like object, valid while the object lives.
struct View {
  explicit View(const py::buffer& b) : info(b.request()) {
    if (!PyBuffer_IsContiguous(info.view(), 'C'))
      throw py::value_error("data must be a contiguous bytes-like object");
  }
  const char* data() const { return static_cast<const char*>(info.ptr); }
  size_t size() const { return size_t(info.size * info.itemsize); }
  py::buffer_info info;
};

py::bytes toBytes(const std::string& s) { return py::bytes(s.data(), s.size()); }

py::bytes compress(const py::buffer& data, int level, int64_t blockSize) {
  checkLevel(level);
  checkBlockSize(blockSize);
  View v(data);
  std::string out;
  {
    py::gil_scoped_release nogil;
    ArchiveWriter w(std::unique_ptr<Sink>(new StringSink), level, blockSize);
    w.write(v.data(), v.size());
    w.finish();
    out = std::move(static_cast<StringSink&>(w.sink()).s);
  }
  return toBytes(out);
}

py::bytes decompress(const py::buffer& data, const py::object& maxMemory, int firstBlock) {
  double limit = memoryLimit(maxMemory);
  View v(data);
  std::string out;
  {
    py::gil_scoped_release nogil;
    ArchiveReader r(std::unique_ptr<CountingReader>(new MemorySource(v.data(), v.size())), limit,
                    firstBlock);
    out = r.readAll();
  }
  return toBytes(out);
}

py::bytes compressBlockCall(const py::buffer& data, int level, const py::bytes& name,
                            int64_t offset) {
  checkLevel(level);
  if (offset < 0) throw py::value_error("offset must not be negative");
  std::string n = name;
  if (n.find('\0') != std::string::npos) throw py::value_error("name must not contain NUL");
  View v(data);
  std::string out;
  {
    py::gil_scoped_release nogil;
    out = compressBlock(v.data(), v.size(), level, n, offset);
  }
  return toBytes(out);
}

// The decompressed size that the archive's segments state, None if some
// segment states none.
py::object decompressedSizeCall(const py::buffer& data) {
  View v(data);
  int64_t n;
  {
    py::gil_scoped_release nogil;
    try {
      n = libvesk::decompressedSize(v.data(), v.size());
    } catch (const libvesk::Error& e) {
      throw libraryFailure(e);
    }
  }
  return n < 0 ? py::object(py::none()) : py::object(py::int_(n));
}

uint64_t compressBoundCall(uint64_t size, int level, int64_t blockSize) {
  checkLevel(level);
  checkBlockSize(blockSize);
  return libvesk::compressBound(level, size, uint64_t(blockSize));
}

uint64_t levelMemoryCall(int level) {
  checkLevel(level);
  return uint64_t(libvesk::builtinMemory(level));
}

// (offset, length, level, memory, [(name, comment, checksum or None)]).
py::list listBlocksCall(const py::object& source, const py::object& maxMemory) {
  double limit = memoryLimit(maxMemory);
  std::vector<BlockInfo> blocks;
  if (PyObject_CheckBuffer(source.ptr())) {
    View v(source.cast<py::buffer>());
    MemorySource in(v.data(), v.size());
    py::gil_scoped_release nogil;
    blocks = listBlocks(in, limit);
  } else {
    PythonSource in(source);
    py::gil_scoped_release nogil;
    blocks = listBlocks(in, limit);
  }
  py::list result;
  for (const BlockInfo& b : blocks) {
    py::list segments;
    for (const SegmentInfo& s : b.segments) {
      py::object checksum =
          s.hasChecksum ? py::object(toBytes(s.checksum)) : py::object(py::none());
      segments.append(py::make_tuple(toBytes(s.name), toBytes(s.comment), checksum));
    }
    py::object memory = py::reinterpret_steal<py::object>(PyLong_FromDouble(b.memory));
    result.append(py::make_tuple(b.offset, b.length, b.level, memory, segments));
  }
  return result;
}

// vesk.open(..., "rb") decodes through this, reading a Python file object.
class Decoder {
 public:
  Decoder(py::object file, const py::object& maxMemory, int firstBlock)
      : r(std::unique_ptr<CountingReader>(new PythonSource(std::move(file))),
          memoryLimit(maxMemory), firstBlock) {}
  // Fills a writable buffer; returns the bytes stored, 0 at the end.
  size_t readinto(const py::buffer& target) {
    py::buffer_info info = target.request(true);
    char* dst = static_cast<char*>(info.ptr);
    const size_t n = size_t(info.size * info.itemsize);
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> hold(lock);
    return r.read(dst, n);
  }
  // [(offset, decoded)] of the blocks found, from the first-th on: where the
  // search for each began in the file (from where this decoder began reading)
  // and the bytes this decoder had decoded before it.
  py::list blockStarts(size_t first) {
    std::vector<ArchiveReader::BlockStart> starts;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> hold(lock);
      const auto& all = r.blockStarts();
      if (first < all.size()) starts.assign(all.begin() + std::ptrdiff_t(first), all.end());
    }
    py::list result;
    for (const auto& b : starts) result.append(py::make_tuple(b.offset, b.decoded));
    return result;
  }

 private:
  std::mutex lock;
  ArchiveReader r;
};

// vesk.compressobj(): compress() hands out the archive as it is made.
class CompressObject {
 public:
  CompressObject(int level, int64_t blockSize) : c(checked(level, blockSize), blockSize) {}
  py::bytes compress(const py::buffer& data) {
    View v(data);
    std::string out;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> hold(lock);
      if (c.flushed()) throw py::value_error("Compressor has been flushed");
      out = c.compress(v.data(), v.size());
    }
    return toBytes(out);
  }
  py::bytes flush() {
    std::string out;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> hold(lock);
      if (c.flushed()) throw py::value_error("Repeated call to flush()");
      out = c.flush();
    }
    return toBytes(out);
  }

 private:
  static int checked(int level, int64_t blockSize) {
    checkLevel(level);
    checkBlockSize(blockSize);
    return level;
  }
  std::mutex lock;
  PushCompressor c;
};

// vesk.decompressobj(): decompress() takes the archive in pieces.
class DecompressObject {
 public:
  explicit DecompressObject(const py::object& maxMemory) : d(memoryLimit(maxMemory)) {}
  py::bytes decompress(const py::buffer& data, int64_t maxLength) {
    View v(data);
    std::string out;
    bool ended = false;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> hold(lock);
      ended = d.eof();
      if (!ended) out = d.decompress(v.data(), v.size(), maxLength);
    }
    if (ended) atEnd();
    return toBytes(out);
  }
  py::bytes flush() {
    std::string out;
    bool ended = false;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> hold(lock);
      ended = d.eof();
      if (!ended) out = d.flush();
    }
    if (ended) atEnd();
    return toBytes(out);
  }
  bool eof() {
    return with([](PushDecompressor& x) { return x.eof(); });
  }
  bool needsInput() {
    return with([](PushDecompressor& x) { return x.needsInput(); });
  }
  py::bytes unusedData() {
    return toBytes(with([](PushDecompressor& x) { return x.unusedData(); }));
  }

 private:
  [[noreturn]] static void atEnd() {
    PyErr_SetString(PyExc_EOFError, "Already at end of stream");
    throw py::error_already_set();
  }
  template <class F>
  auto with(F f) -> decltype(f(std::declval<PushDecompressor&>())) {
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> hold(lock);
    return f(d);
  }
  std::mutex lock;
  PushDecompressor d;
};

// vesk.open(..., "wb") encodes through this, writing a Python file object.
class Encoder {
 public:
  Encoder(py::object file, int level, int64_t blockSize)
      : w(makeSink(std::move(file)), checked(level, blockSize), blockSize) {}
  void write(const py::buffer& data) {
    View v(data);
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> hold(lock);
    if (w.finished()) throw py::value_error("write to a finished archive");
    w.write(v.data(), v.size());
  }
  // Flushes what is coded so far to the file (the model's state stays).
  void flush() {
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> hold(lock);
    if (!w.finished()) w.sink().flush();
  }
  void finish() {
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> hold(lock);
    if (!w.finished()) w.finish();
  }

 private:
  static std::unique_ptr<Sink> makeSink(py::object file) {
    return std::unique_ptr<Sink>(new PythonSink(std::move(file)));
  }
  static int checked(int level, int64_t blockSize) {
    checkLevel(level);
    checkBlockSize(blockSize);
    return level;
  }
  std::mutex lock;
  ArchiveWriter w;
};

}  // namespace

}  // namespace vesk

PYBIND11_MODULE(_vesk, m) {
  namespace py = pybind11;
  using namespace vesk;
  m.doc() = "VESK archives: the library's writer and reader (use the package vesk).";

  errorClass = PyErr_NewExceptionWithDoc("vesk.Error", "A VESK archive is invalid or damaged.",
                                         PyExc_ValueError, nullptr);
  m.add_object("Error", py::handle(errorClass));
  // A cut archive is damage to a reader that reads it whole, and the end of
  // input before the end of the stream to code written for other
  // decompressors: it is both.
  {
    PyObject* bases = PyTuple_Pack(2, errorClass, PyExc_EOFError);
    if (!bases) throw py::error_already_set();
    cutClass = PyErr_NewExceptionWithDoc(
        "vesk.CutError", "A VESK archive ends inside a block: the rest of it is missing.", bases,
        nullptr);
    Py_DECREF(bases);
    if (!cutClass) throw py::error_already_set();
  }
  m.add_object("CutError", py::handle(cutClass));
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const Failure& f) {
      raise(f);
    } catch (const libvesk::Error& e) {
      raise(libraryFailure(e));
    } catch (const char* msg) {
      raise(libraryFailure(msg));
    }
  });

  {
    py::list levels;
    for (int k = 1; k <= libvesk::builtinLevels(); ++k) levels.append(k);
    m.attr("levels") = py::tuple(levels);
  }
  m.def("compress", &compress, py::arg("data"), py::arg("level"), py::arg("block_size"));
  m.def("decompress", &decompress, py::arg("data"), py::arg("max_memory"), py::arg("first_block"));
  m.def("compress_block", &compressBlockCall, py::arg("data"), py::arg("level"), py::arg("name"),
        py::arg("offset"));
  m.def("list_blocks", &listBlocksCall, py::arg("source"), py::arg("max_memory"));
  m.def("decompressed_size", &decompressedSizeCall, py::arg("data"));
  m.def("compress_bound", &compressBoundCall, py::arg("size"), py::arg("level"),
        py::arg("block_size"));
  m.def("level_memory", &levelMemoryCall, py::arg("level"));

  py::class_<Decoder>(m, "Decoder")
      .def(py::init<py::object, py::object, int>(), py::arg("file"), py::arg("max_memory"),
           py::arg("first_block") = 1)
      .def("readinto", &Decoder::readinto, py::arg("buffer"))
      .def("block_starts", &Decoder::blockStarts, py::arg("first") = 0);
  py::class_<Encoder>(m, "Encoder")
      .def(py::init<py::object, int, int64_t>(), py::arg("file"), py::arg("level"),
           py::arg("block_size"))
      .def("write", &Encoder::write, py::arg("data"))
      .def("flush", &Encoder::flush)
      .def("finish", &Encoder::finish);
  py::class_<CompressObject>(m, "Compressor")
      .def(py::init<int, int64_t>(), py::arg("level") = 2, py::arg("block_size") = 0)
      .def("compress", &CompressObject::compress, py::arg("data"))
      .def("flush", &CompressObject::flush);
  py::class_<DecompressObject>(m, "Decompressor")
      .def(py::init<py::object>(), py::arg("max_memory") = py::none())
      .def("decompress", &DecompressObject::decompress, py::arg("data"), py::arg("max_length") = -1)
      .def("flush", &DecompressObject::flush)
      .def_property_readonly("eof", &DecompressObject::eof)
      .def_property_readonly("needs_input", &DecompressObject::needsInput)
      .def_property_readonly("unused_data", &DecompressObject::unusedData);
}
