// One-call helpers: compressStream and decompressStream, the minimal legal use
// of the archive writer and reader; compressBuffer and decompressBuffer, the
// same for byte buffers, with the data's SHA-1 stored. Both readers check
// every stored SHA-1 and the pieces' places that mvesk's comments state, so
// that neither returns damaged data as though it were whole.
#include <cstring>
#include <utility>

#include "libvesk/ends.h"
#include "libvesk/libvesk.h"

namespace libvesk {

// Out of line, so that the coder's loops, which see this header, are compiled
// with no guess that their writer is this one.
void StringWriter::put(int c) { s.push_back(char(c)); }

void StringWriter::write(const char* buf, size_t size) { s.append(buf, size); }

size_t Reader::read(char* buf, size_t size) {
  size_t got = 0;
  for (int c; got < size && (c = get()) >= 0;) buf[got++] = char(c);
  return got;
}

void Writer::write(const char* buf, size_t size) {
  for (size_t i = 0; i < size; ++i) put(buf[i]);
}

size_t MemoryReader::read(char* buf, size_t size) {
  if (end && size_t(end - pos) < size) size = size_t(end - pos);
  if (size > 0) std::memcpy(buf, pos, size);
  pos += size;
  return size;
}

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

namespace {

// Passes a Reader's bytes on, noting when it reported its end and whether a
// block's start has been read since the current search began.
class EndWatch : public Reader {
 public:
  explicit EndWatch(Reader* r) : in(r) {}
  int get() override {
    const int c = in->get();
    if (c < 0) ended = true;
    header.take(c);
    return c;
  }
  bool ended = false;
  HeaderWatch header;

 private:
  Reader* in;
};

bool decodeBlocks(Decompressor& d, HeaderWatch& header);

// Decodes every segment of every block that in holds through d, checking
// each stored SHA-1, each piece's place and each stated length. True when a
// block was found. A failure met after the input ended inside a block is
// "archive cut short".
bool decodeAll(Decompressor& d, Reader* in) {
  EndWatch watch(in);
  d.setInput(&watch);
  try {
    return decodeBlocks(d, watch.header);
  } catch (const Error& e) {
    if (watch.ended && cutShort(e.kind(), watch.header.begun())) error("archive cut short");
    throw;
  } catch (const char* msg) {  // a program's own error() may throw the text
    if (watch.ended && cutShort(errorKind(msg), watch.header.begun())) error("archive cut short");
    throw;
  }
}

bool decodeBlocks(Decompressor& d, HeaderWatch& header) {
  SHA1 sha1;
  d.setHasher(&sha1);
  SegmentContinuity order;
  StringWriter name, comment;
  bool found = false;
  // Each search begins at the input's start or right after a block.
  for (header.restart(true); d.seekBlock(); header.restart(true)) {
    found = true;
    while (d.nextSegment(&name)) {
      d.readSegmentComment(&comment);
      if (!order.place(name.s, comment.s))
        error("a piece of a stored item is missing or out of order");
      name.s.clear();
      comment.s.clear();
      d.decompress(-1);
      char trailer[21];
      d.readSegmentTrailer(trailer);
      const double got = sha1.byteCount();
      const char* digest = sha1.digest();  // also starts the next segment's hash
      const bool stored = trailer[0] == 1;
      if (stored && std::memcmp(digest, trailer + 1, 20) != 0) error("checksum mismatch");
      if (!order.lengthAgrees(got, stored)) error("segment length differs from its comment");
    }
  }
  return found;
}

}  // namespace

void decompressStream(Reader* in, Writer* out) {
  if (!in) error("decompressStream: null input");
  Decompressor d;
  d.setOutput(out);
  decodeAll(d, in);
}

namespace {

// Writes into a buffer while it has room and counts every byte.
class BufferWriter : public Writer {
 public:
  BufferWriter(void* dst, size_t capacity) : p(static_cast<char*>(dst)), room(capacity) {}
  void put(int c) override {
    if (made < room) p[made] = char(c);
    ++made;
  }
  size_t made = 0;

 private:
  char* p;
  size_t room;
};

// compressBuffer's block of data into out.
void compressInto(const void* data, size_t size, Writer& out, int level) {
  if (!data && size) error("compressBuffer: null data");
  SHA1 sha1;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) sha1.put(bytes[i]);
  MemoryReader in(static_cast<const char*>(data), size);
  Compressor c;
  c.setOutput(&out);
  c.setInput(&in);
  c.beginBlock(level);  // checks the level
  c.beginSegment();
  c.writePostProcessing();
  c.compress(-1);
  c.finishSegment(sha1.digest());
  c.finishBlock();
}

// decompressBuffer's data of the archive into out.
void decompressInto(const void* data, size_t size, Writer& out, double memoryLimit) {
  if (!data && size) error("decompressBuffer: null data");
  MemoryReader in(static_cast<const char*>(data), size);
  Decompressor d;
  d.setOutput(&out);
  d.setMemoryLimit(memoryLimit);
  if (!decodeAll(d, &in)) error("no archive found");
}

}  // namespace

std::string compressBuffer(const void* data, size_t size, int level) {
  StringWriter out;
  compressInto(data, size, out, level);
  return std::move(out.s);
}

size_t compressBuffer(const void* data, size_t size, void* dst, size_t capacity, int level) {
  if (!dst && capacity) error("compressBuffer: null data");
  BufferWriter out(dst, capacity);
  compressInto(data, size, out, level);
  return out.made;
}

std::string decompressBuffer(const void* data, size_t size, double memoryLimit) {
  StringWriter out;
  decompressInto(data, size, out, memoryLimit);
  return std::move(out.s);
}

size_t decompressBuffer(const void* data, size_t size, void* dst, size_t capacity,
                        double memoryLimit) {
  if (!dst && capacity) error("decompressBuffer: null data");
  BufferWriter out(dst, capacity);
  decompressInto(data, size, out, memoryLimit);
  return out.made;
}

}  // namespace libvesk
