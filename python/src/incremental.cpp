#include "incremental.h"

#include <algorithm>
#include <cstring>

namespace vesk {

namespace {

// Output is made in pieces of at most this size when the caller sets no
// limit, so that memory grows with the output only.
constexpr size_t PIECE = size_t(1) << 16;

}  // namespace

PushCompressor::PushCompressor(int level, int64_t blockSize)
    : w(std::unique_ptr<Sink>(new StringSink), level, blockSize) {}

std::string PushCompressor::take() {
  std::string s;
  s.swap(static_cast<StringSink&>(w.sink()).s);
  return s;
}

std::string PushCompressor::compress(const char* data, size_t n) {
  w.write(data, n);
  return take();
}

std::string PushCompressor::flush() {
  w.finish();
  return take();
}

PushDecompressor::PushDecompressor(double maxMemory) {
  d.setMemoryLimit(maxMemory);
  d.setKeepTrailing(true);
}

bool PushDecompressor::step(const char*& in, size_t& inSize, char*& out, size_t& room,
                            bool finish) {
  try {
    try {
      return d.decompress(in, inSize, out, room, finish);
    } catch (const libvesk::Error& e) {
      throw libraryFailure(e);
    } catch (const char* msg) {
      throw libraryFailure(msg);
    }
  } catch (const Failure& f) {
    // Failures inside the archive name their block, as the other readers' do.
    const bool placed = d.blocksRead() > 0 || d.inBlock() || f.kind == Failure::MEMORY;
    const std::string block = "block " + std::to_string(d.blocksRead() + 1);
    const Failure named = !placed ? f
                          : std::strcmp(f.what(), "block needs too much memory") == 0
                              ? Failure(f.kind, block + " needs more memory than allowed")
                              : Failure(f.kind, block + ": " + f.what());
    failure = std::make_exception_ptr(named);
    throw named;
  } catch (...) {
    failure = std::current_exception();
    throw;
  }
}

std::string PushDecompressor::run(const char* data, size_t n, int64_t maxLength, bool finish) {
  if (failure) std::rethrow_exception(failure);
  std::string out;
  const char* in = data;
  size_t left = n;
  bool full = false;
  for (;;) {
    size_t want = PIECE;
    if (maxLength >= 0) {
      want = size_t(std::min<uint64_t>(uint64_t(maxLength) - out.size(), PIECE));
      if (want == 0) {
        full = true;
        break;
      }
    }
    const size_t old = out.size();
    out.resize(old + want);
    char* dst = &out[old];
    size_t room = want;
    done = step(in, left, dst, room, finish);
    out.resize(old + (want - room));
    // The input allows no more (the call left room), or everything is out.
    if (done || room > 0) break;
  }
  if (full && !done) {
    // A call with no room cannot tell whether output is pending: ask for
    // none and see whether the object says it has handed out everything.
    size_t room = 0;
    char* dst = nullptr;
    done = step(in, left, dst, room, finish);
  }
  needs = !done && !full;
  return out;
}

std::string PushDecompressor::decompress(const char* data, size_t n, int64_t maxLength) {
  // No data with no output pending: the input has ended. (Also before any
  // data: an empty input is then "no archive found", not a wait forever.)
  if (n == 0 && needs) finished = true;
  return run(data, n, maxLength, finished);
}

std::string PushDecompressor::flush() {
  finished = true;
  return run(nullptr, 0, -1, true);
}

}  // namespace vesk
