// One-call helpers: compressStream and decompressStream, the minimal legal use
// of the archive writer and reader; compressBuffer and decompressBuffer, the
// same for byte buffers, with the data's SHA-1 stored and checked.
#include <cstring>

#include "libvesk/libvesk.h"

namespace libvesk {

namespace {

// Reads size bytes at p, then -1 forever.
class BufferReader : public Reader {
 public:
  BufferReader(const void* p, size_t size)
      : pos(static_cast<const unsigned char*>(p)), end(pos + size) {}
  int get() override { return pos < end ? *pos++ : -1; }

 private:
  const unsigned char* pos;
  const unsigned char* end;
};

// Appends to a string.
class StringAppender : public Writer {
 public:
  explicit StringAppender(std::string* s) : out(s) {}
  void put(int c) override { out->push_back(char(c)); }

 private:
  std::string* out;
};

}  // namespace

void compressStream(Reader* in, Writer* out, int level) {
  if (!in || !out) error("compressStream: null stream");
  Compressor c;
  c.setInput(in);
  c.setOutput(out);
  // No locator tag: a reader finds the block where its search begins, at the
  // start of the stream or right after another block, so results written one
  // after another still form an archive.
  c.beginBlock(level);
  c.beginSegment();
  c.writePostProcessing();
  c.compress(-1);
  c.finishSegment();
  c.finishBlock();
}

void decompressStream(Reader* in, Writer* out) {
  if (!in) error("decompressStream: null input");
  Decompressor d;
  d.setInput(in);
  d.setOutput(out);
  while (d.seekBlock()) {
    while (d.nextSegment()) {
      d.readSegmentComment();
      d.decompress(-1);
      d.readSegmentTrailer();
    }
  }
}

std::string compressBuffer(const void* data, size_t size, int level) {
  if (!data && size) error("compressBuffer: null data");
  SHA1 sha1;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) sha1.put(bytes[i]);
  std::string archive;
  StringAppender out(&archive);
  BufferReader in(data, size);
  Compressor c;
  c.setOutput(&out);
  c.setInput(&in);
  c.beginBlock(level);  // checks the level
  c.beginSegment();
  c.writePostProcessing();
  c.compress(-1);
  c.finishSegment(sha1.digest());
  c.finishBlock();
  return archive;
}

std::string decompressBuffer(const void* data, size_t size, double memoryLimit) {
  if (!data && size) error("decompressBuffer: null data");
  std::string result;
  SHA1 sha1;
  StringAppender out(&result);
  BufferReader in(data, size);
  Decompressor d;
  d.setInput(&in);
  d.setOutput(&out);
  d.setHasher(&sha1);
  d.setMemoryLimit(memoryLimit);
  bool found = false;
  while (d.seekBlock()) {
    found = true;
    while (d.nextSegment()) {
      d.readSegmentComment();
      d.decompress(-1);
      char trailer[21];
      d.readSegmentTrailer(trailer);
      const char* digest = sha1.digest();  // also starts the next segment's hash
      if (trailer[0] == 1 && std::memcmp(digest, trailer + 1, 20) != 0)
        error("checksum mismatch");
    }
  }
  if (!found) error("no archive found");
  return result;
}

}  // namespace libvesk
