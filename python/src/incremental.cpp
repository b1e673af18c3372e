#include "incremental.h"

#include <algorithm>
#include <cstring>

namespace vesk {

namespace {

// The bytes that may begin a block: the locator tag, or the block's magic
// where the tag is left out.
constexpr unsigned char TAG[13] = {0x37, 0x6B, 0x53, 0x74, 0xA0, 0x31, 0x83,
                                   0xD3, 0x8C, 0xB2, 0x28, 0xB0, 0xD3};
constexpr unsigned char MAGIC[3] = {'v', 'S', 'K'};

// Output is copied from a block's reader in pieces of at most this size, so
// that a large limit allocates nothing in advance.
constexpr size_t PIECE = size_t(1) << 20;

// Memory that tells whether it was read to its end.
class EdgeSource : public CountingReader {
 public:
  EdgeSource(const char* data, size_t size) : base(data), p(data), end(data + size) {}
  int get() override {
    if (p < end) return int(static_cast<unsigned char>(*p++));
    hit = true;
    return -1;
  }
  int64_t count() const override { return int64_t(p - base); }
  bool hit = false;

 private:
  const char* base;
  const char* p;
  const char* end;
};

// The start of s matches the start of pattern for as far as either goes.
bool prefixOf(const std::string& s, const unsigned char* pattern, size_t n) {
  const size_t k = std::min(s.size(), n);
  return std::memcmp(s.data(), pattern, k) == 0;
}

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

PushDecompressor::PushDecompressor(double maxMemory) : limit(maxMemory) {}

bool PushDecompressor::eof() const { return done || (blocks > 0 && !reader && buf.empty()); }

PushDecompressor::Start PushDecompressor::startsBlock() const {
  if (buf.empty()) return MAYBE;
  if (prefixOf(buf, TAG, sizeof TAG)) return buf.size() >= sizeof TAG ? YES : MAYBE;
  if (prefixOf(buf, MAGIC, sizeof MAGIC)) return buf.size() >= sizeof MAGIC ? YES : MAYBE;
  return NO;
}

// The length of the first block in buf with anything before it, or 0 while
// it has not arrived whole. A block ends with 0xFF after a segment trailer:
// four zero bytes, then 0xFE, or 0xFD and a 20-byte SHA-1. Coded data never
// holds four zero bytes in a row, so this pattern is (nearly) never met
// inside a block; each time it is met the block is parsed from the start, and
// if the parse runs out of input the search goes on. (A block without any
// segment lacks the pattern: it is found when the next one ends, and holds no
// output to wait for.)
size_t PushDecompressor::completeBlock() {
  const auto at = [this](size_t i) { return static_cast<unsigned char>(buf[i]); };
  const auto zeros = [&](size_t i) { return !at(i) && !at(i + 1) && !at(i + 2) && !at(i + 3); };
  for (size_t p = searched; p < buf.size(); ++p) {
    if (at(p) != 0xFF) continue;
    const bool bare = p >= 5 && at(p - 1) == 0xFE && zeros(p - 5);
    const bool sha = p >= 25 && at(p - 21) == 0xFD && zeros(p - 25);
    if (!bare && !sha) continue;
    EdgeSource in(buf.data(), buf.size());
    libvesk::Decompressor d;
    d.setInput(&in);
    try {
      bool found = d.scanBlock();
      if (found) {
        while (d.nextSegment(nullptr)) {
          d.readSegmentComment(nullptr);
          d.readSegmentTrailer(nullptr);
        }
      }
      if (found && !in.hit) {
        searched = 0;
        return size_t(in.count());
      }
    } catch (const libvesk::Error& e) {
      // Running out of input only means that the block goes on.
      if (!in.hit) {
        const Failure f = libraryFailure(e);
        throw Failure(f.kind, "block " + std::to_string(blocks + 1) + ": " + f.what());
      }
    }
  }
  searched = buf.size();
  return 0;
}

// Before the first block: drops the bytes that cannot begin it, as the
// reader skips them, so that they are never parsed. True when buf then
// begins with a block's tag (or, at the very start, its magic).
bool PushDecompressor::skipToFirst() {
  if (!skipped && prefixOf(buf, MAGIC, sizeof MAGIC)) return buf.size() >= sizeof MAGIC;
  const char* tag = reinterpret_cast<const char*>(TAG);
  const size_t at = buf.find(tag, 0, sizeof TAG);
  // Without a tag, the last bytes may still be the beginning of one.
  const size_t drop = at != std::string::npos    ? at
                      : buf.size() >= sizeof TAG ? buf.size() - (sizeof TAG - 1)
                                                 : 0;
  if (drop > 0) {
    buf.erase(0, drop);
    searched = searched > drop ? searched - drop : 0;
    skipped = true;
  }
  return at != std::string::npos;
}

bool PushDecompressor::takeBlock() {
  if (blocks > 0) {
    const Start s = startsBlock();
    if (s == NO) done = true;
    if (s != YES) return false;
  } else if (!skipToFirst()) {
    return false;
  }
  const size_t n = completeBlock();
  if (n == 0) return false;
  reader.reset();
  blockBytes.assign(buf, 0, n);
  buf.erase(0, n);
  ++blocks;
  reader.reset(new ArchiveReader(
      std::unique_ptr<CountingReader>(new MemorySource(blockBytes.data(), blockBytes.size())),
      limit, blocks));
  return true;
}

std::string PushDecompressor::decompress(const char* data, size_t n, int64_t maxLength) {
  if (broken) throw Failure(Failure::DATA, "the archive stream failed earlier");
  buf.append(data, n);
  std::string out;
  const auto full = [&] { return maxLength >= 0 && out.size() >= uint64_t(maxLength); };
  try {
    while (!full()) {
      if (reader) {
        if (maxLength < 0) {
          out += reader->readAll();
          reader.reset();
          continue;
        }
        const size_t want = size_t(std::min<uint64_t>(uint64_t(maxLength) - out.size(), PIECE));
        const size_t old = out.size();
        out.resize(old + want);
        const size_t k = reader->read(&out[old], want);
        out.resize(old + k);
        if (k == 0) reader.reset();
        continue;
      }
      if (done || !takeBlock()) break;
    }
  } catch (...) {
    broken = true;
    throw;
  }
  needs = !done && !reader && !full();
  return out;
}

}  // namespace vesk
