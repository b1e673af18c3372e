// StreamCompressor and StreamDecompressor: the archive writer and reader driven
// by input that arrives in pieces, with output going into the caller's
// buffers.
//
// Compression needs nothing new: the Compressor codes exactly the bytes it is
// asked for, so each piece of input is coded as it arrives, and a block is
// closed when it holds blockSize bytes or the input ends.
//
// Decompression is the harder direction, because the Decompressor pulls its
// input through a Reader and cannot stop in the middle of a step. The input is
// kept in a buffer, and a step is begun only when the buffer is known to hold
// all that the step will read:
//   - a segment's name, its comment and its checksum trailer end where the
//     format says (a 0 byte; 1 or 21 trailer bytes), so they wait for that;
//   - decoding one byte reads at most 4 bytes per coded bit (each
//     renormalisation reads one byte, and four of them restore the whole
//     range), so 9 * 4 per byte, plus 4 at the start of a segment. Beyond
//     that bound, a segment's coded data never hold four zero bytes in a row,
//     so once a run of four or more zeros followed by another byte has
//     arrived, all the rest of the segment is there;
//   - a block's first segment starts with the post-processing selection,
//     and when that selects a program, with up to 65,537 more decoded bytes;
//     so that the usual block, with no program, starts at once, its start is
//     decoded as soon as one byte's bound has arrived. If a program makes it
//     read past that, the block is read again from where its search began,
//     on a fresh Decompressor, once the segment's end marker or the bound of
//     the longest program has arrived;
//   - finding a block may pass over any amount of other bytes first, and
//     repeating the search from the same place finds the same thing, so the
//     search is tried and, when the buffer runs dry, tried again from the
//     same place once the buffer has twice as many bytes (amortised linear);
//     moving on to the next segment is retried the same way.
// The Reader over the buffer throws Starved when a step reads past what has
// arrived. In a retried step that only means "later"; anywhere else valid data
// cannot cause it, so the archive is damaged.
//
// A search over a long run of bytes that are no block (junk before the first
// block, or between blocks) does not keep them all to be searched again. The
// search's verdict on the bytes it passed over depends only on its first few
// bytes (the checks made where a search begins) and on a bounded stretch of
// the last ones: the rolling hashes of tag and magic forget all but the last
// 16 bytes, a tag is judged by the three bytes after it, and a possible
// block start met in the junk is followed through its description, at most
// 2 + 65,535 bytes after its level and machine bytes, before it is judged a
// block or junk. So once a search has passed a window of bytes, its next try
// replays only the last SEARCH_TAIL of them, behind a run of zero bytes that
// stands for "somewhere inside a search": zeros pass every check made at a
// search's start and begin no tag and no block. Any start still being
// followed began within those bytes, and every start before them has been
// judged (a block there would have failed the search). The input kept while
// searching is then the window and the caller's last chunk, whatever the
// junk's length; a try waits for as many new bytes as it replays, so the
// work stays linear.
//
// The input ends where the caller says it does. A step that then reads past
// it inside a block (or a block header) meets a cut archive, whatever that
// step would have called it: the failure is "archive cut short".
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "libvesk/builtin/models.h"
#include "libvesk/ends.h"
#include "libvesk/format.h"
#include "libvesk/libvesk.h"

namespace libvesk {

namespace {

// Writes into the caller's buffer while it has room and keeps the rest, which
// drain() hands out first on the next call.
class OutputSink : public Writer {
 public:
  void put(int c) override {
    if (room) {
      *dst++ = char(c);
      --room;
    } else {
      kept.push_back(char(c));
    }
  }
  void write(const char* p, size_t size) override {
    const size_t now = size < room ? size : room;
    if (now) std::memcpy(dst, p, now);
    dst += now;
    room -= now;
    kept.append(p + now, size - now);
  }
  // Starts writing at out (outSize bytes of room), the kept bytes first.
  void attach(char* out, size_t outSize) {
    dst = out;
    room = outSize;
    const size_t n = kept.size() - taken < room ? kept.size() - taken : room;
    if (n) std::memcpy(dst, kept.data() + taken, n);
    dst += n;
    room -= n;
    taken += n;
    if (taken == kept.size()) {
      kept.clear();
      taken = 0;
    }
  }
  // Gives the caller's buffer back: out and outSize now describe its rest.
  void detach(char*& out, size_t& outSize) {
    out = dst;
    outSize = room;
    dst = nullptr;
    room = 0;
  }
  bool holding() const { return kept.size() > taken; }
  bool full() const { return room == 0; }
  size_t roomLeft() const { return room; }

 private:
  char* dst = nullptr;
  size_t room = 0;
  std::string kept;  // made beyond the room; kept[taken..] not yet handed out
  size_t taken = 0;
};

// Input chunk coded in one Compressor::compress call: large enough for the
// coder's lookahead, small enough that the output made beyond the caller's
// room stays small.
constexpr size_t COMPRESS_CHUNK = 1 << 16;

// Input that decoding n bytes may read (see the file comment).
constexpr size_t decodeBound(size_t n) { return 4 + 36 * n; }
// The post-processing selection, the program's length and at most 65535 bytes
// of program are decoded before a block's first data byte.
constexpr size_t PROGRAM_BOUND = decodeBound(3 + 65535);

// The string form of the buffer calls: runs call until it has taken all input
// (and, with finish, made the whole result), collecting the output.
template <class Call>
std::string collect(const void* data, size_t size, bool finish, Call call) {
  const char* in = static_cast<const char*>(data);
  std::string result;
  char chunk[1 << 14];
  for (;;) {
    char* out = chunk;
    size_t room = sizeof chunk;
    const bool done = call(in, size, out, room, finish);
    result.append(chunk, sizeof chunk - room);
    if (done || (!finish && size == 0 && room > 0)) return result;
  }
}

}  // namespace

// ---------------------------------------------------------------- compression

struct StreamCompressor::State {
  State(int lvl, uint64_t size) : level(lvl), blockSize(size) {
    builtinModel(level);  // checks the level
    c.setOutput(&sink);
  }

  void beginBlock() {
    c.beginBlock(level);
    // A later block says where it stands in the input, in the form of the
    // program's pieces of unknown length, so that a reader can hold the
    // blocks to their order; the first is compressBuffer's.
    if (total > 0)
      c.beginSegment(nullptr, ("-1+" + std::to_string(total)).c_str());
    else
      c.beginSegment();
    c.writePostProcessing();
    inBlock = true;
    blockBytes = 0;
  }
  void finishBlock() {
    c.finishSegment(sha1.digest());
    c.finishBlock();
    inBlock = false;
    anyBlock = true;
    total += blockBytes;
  }
  bool step(const char*& in, size_t& inSize, char*& out, size_t& outSize, bool finish);

  int level;
  uint64_t blockSize;  // 0: no limit
  Compressor c;
  SHA1 sha1;
  OutputSink sink;
  bool inBlock = false;
  bool anyBlock = false;
  bool ended = false;  // finish was given
  uint64_t blockBytes = 0;
  uint64_t total = 0;  // input bytes in the blocks finished
  std::exception_ptr failure;
};

bool StreamCompressor::State::step(const char*& in, size_t& inSize, char*& out, size_t& outSize,
                                   bool finish) {
  if ((!in && inSize) || (!out && outSize)) error("StreamCompressor: null buffer");
  if (ended && inSize) error("StreamCompressor: input after the end");
  sink.attach(out, outSize);
  // Input is coded only while the caller's buffer has room, so what is kept
  // stays within the output of one chunk.
  while (inSize && !sink.full()) {
    if (!inBlock) beginBlock();
    size_t take = inSize < COMPRESS_CHUNK ? inSize : COMPRESS_CHUNK;
    if (blockSize && blockSize - blockBytes < take) take = size_t(blockSize - blockBytes);
    sha1.write(in, take);
    MemoryReader piece(in, take);
    c.setInput(&piece);
    c.compress(int(take));
    c.setInput(nullptr);
    in += take;
    inSize -= take;
    blockBytes += take;
    if (blockSize && blockBytes == blockSize) finishBlock();
  }
  if (finish && !inSize && !ended) {
    ended = true;
    if (!inBlock && !anyBlock) beginBlock();  // an empty input is one empty block
    if (inBlock) finishBlock();
  }
  const bool done = ended && !sink.holding();
  sink.detach(out, outSize);
  return done;
}

namespace {

// One step of either object. A failure is kept: every later call throws it
// again, since the object's state after it is no longer that of its stream.
template <class State>
bool keptFailureStep(State& s, const char*& in, size_t& inSize, char*& out, size_t& outSize,
                     bool finish) {
  if (s.failure) std::rethrow_exception(s.failure);
  try {
    return s.step(in, inSize, out, outSize, finish);
  } catch (...) {
    s.failure = std::current_exception();
    throw;
  }
}

}  // namespace

StreamCompressor::StreamCompressor(int level, uint64_t blockSize)
    : s(new State(level, blockSize)) {}
StreamCompressor::~StreamCompressor() {}

bool StreamCompressor::compress(const char*& in, size_t& inSize, char*& out, size_t& outSize,
                                bool finish) {
  return keptFailureStep(*s, in, inSize, out, outSize, finish);
}

std::string StreamCompressor::compress(const void* data, size_t size) {
  return collect(data, size, false,
                 [this](const char*& in, size_t& n, char*& out, size_t& room, bool fin) {
                   return compress(in, n, out, room, fin);
                 });
}

std::string StreamCompressor::finish() {
  return collect(nullptr, 0, true,
                 [this](const char*& in, size_t& n, char*& out, size_t& room, bool fin) {
                   return compress(in, n, out, room, fin);
                 });
}

// -------------------------------------------------------------- decompression

namespace {

// Thrown by the buffer's Reader when a step reads beyond what has arrived.
struct Starved {};

}  // namespace

struct StreamDecompressor::State {
  // Where the reading stands; each is the next step to take.
  enum Step { SEEK, SEGMENT, COMMENT, PROGRAM, DATA, TRAILER, DONE };

  // The Reader over the buffer: -1 at its end once the input has ended,
  // Starved before that.
  class BufferReader : public Reader {
   public:
    explicit BufferReader(State& owner) : s(owner) {}
    int get() override {
      if (s.prefixLeft) {
        --s.prefixLeft;
        return 0;
      }
      if (s.pos < s.buf.size()) return s.buf[s.pos++] & 255;
      if (s.ended) {
        s.hitEnd = true;
        return -1;
      }
      throw Starved();
    }

   private:
    State& s;
  };

  State() : reader(*this) { renew(); }

  // A new Decompressor, reading from the buffer into the sink.
  void renew() {
    d.reset(new Decompressor);
    d->setInput(&reader);
    d->setOutput(&sink);
    d->setHasher(&sha1);
    d->setMemoryLimit(memoryLimit);
    sha1.reset();
  }

  size_t available() const { return buf.size() - pos; }
  // A step begun at start ran dry: it is tried again from start once the
  // bytes from there have doubled (at least RETRY_MIN more), so that however
  // long it reads, it is repeated a logarithmic number of times.
  void retryLater(size_t start) {
    pos = start;
    const size_t read = buf.size() - start;
    retryAt = buf.size() + (read > RETRY_MIN ? read : RETRY_MIN);
  }
  static constexpr size_t RETRY_MIN = 32;
  // A search that passed this many bytes goes on from the last TAIL of them
  // (see the file comment), behind PREFIX zero bytes.
  static constexpr size_t SEARCH_TAIL = (size_t(1) << 16) + 256;
  static constexpr size_t SEARCH_WINDOW = 4 * SEARCH_TAIL;
  static constexpr size_t SEARCH_PREFIX = 24;
  bool step(const char*& in, size_t& inSize, char*& out, size_t& outSize, bool finish);
  bool advance();
  bool seekStep();
  bool segmentStep();
  bool commentStep();
  bool programStep();
  bool dataStep();
  bool trailerStep();
  void compact();
  bool markerArrived();
  bool framed(Step which);

  std::unique_ptr<Decompressor> d;
  double memoryLimit = -1;
  BufferReader reader;
  OutputSink sink;
  SHA1 sha1;
  bool verify = true;
  // The segment's name and comment, and the pieces' places they state.
  StringWriter name, comment;
  SegmentContinuity order;
  SegmentContinuity orderAtBlock;  // order before the current block, for a reread
  std::string buf;                 // input that arrived and is not yet consumed, from buf[0]
  size_t pos = 0;                  // the next byte to read
  bool ended = false;
  Step next = SEEK;
  bool firstSegment = false;  // the segment being read is its block's first
  bool anyBlock = false;
  size_t blockStart = 0;         // where the search for the current block began
  size_t seekFrom = 0;           // where the search being tried began
  bool searchResumed = false;    // the search goes on from inside junk (file comment)
  bool blockResumed = false;     // and it found the current block so
  size_t prefixLeft = 0;         // zero bytes the reader serves before buf[pos]
  bool hitEnd = false;           // the reader returned the input's end
  bool keepTrailing = false;     // keep the bytes after the last block (setKeepTrailing)
  std::string trailing;          // those bytes, once the input ended
  uint64_t dropped = 0;          // bytes erased from the front of buf
  uint64_t taken = 0;            // bytes of input taken
  uint64_t blocks = 0;           // blocks read to their end marker
  uint64_t blockEnd = 0;         // input bytes up to the last such marker
  bool blockHadSegments = true;  // the last block read held a segment
  bool reread = false;           // the current block is being read again (see above)
  size_t retryAt = 1;            // a retried step is tried again once buf holds this much
  size_t zeroScan = 0;           // markerArrived: buf[..zeroScan) was scanned,
  int zeros = 0;                 // ending in this many zeros,
  bool marker = false;           // and the segment's end marker has arrived
  std::exception_ptr failure;
};

// Drops the input that no step will read again: all before pos, or, while a
// block's start may have to be read again, before the block.
void StreamDecompressor::State::compact() {
  const bool mayReread = next == SEGMENT || next == COMMENT || next == PROGRAM;
  const size_t keep = mayReread && firstSegment ? blockStart : pos;
  if (keep < (1 << 16) || keep < buf.size() / 2) return;
  buf.erase(0, keep);
  dropped += keep;
  pos -= keep;
  blockStart = blockStart > keep ? blockStart - keep : 0;
  seekFrom = seekFrom > keep ? seekFrom - keep : 0;
  zeroScan = zeroScan > keep ? zeroScan - keep : 0;
  retryAt = retryAt > keep ? retryAt - keep : 1;
}

// Whether the rest of the segment's coded data and its end marker have
// arrived: a run of four zeros, then a byte that is not zero, at or after pos.
bool StreamDecompressor::State::markerArrived() {
  if (marker) return true;
  if (zeroScan < pos) {
    zeroScan = pos;
    zeros = 0;
  }
  for (; zeroScan < buf.size(); ++zeroScan) {
    if (buf[zeroScan] == 0) {
      ++zeros;
    } else if (zeros >= END_OF_SEGMENT_ZEROS) {
      return marker = true;
    } else {
      zeros = 0;
    }
  }
  return false;
}

// Whether the bytes that the structural step which reads have arrived (or the
// input has ended, so that a short archive is the Decompressor's to report).
bool StreamDecompressor::State::framed(Step which) {
  if (ended) return true;
  const char* p = buf.data() + pos;
  const size_t n = available();
  switch (which) {
    case SEGMENT:  // 0x01, the name and its 0; or the end of the block
      if (n == 0) return false;
      return (p[0] & 255) != SEGMENT_START || std::memchr(p + 1, 0, n - 1) != nullptr;
    case COMMENT: {  // the comment, its 0 and the reserved byte
      const void* zero = std::memchr(p, 0, n);
      return zero && static_cast<const char*>(zero) + 1 < p + n;
    }
    case TRAILER:  // 0xFE, or 0xFD and the 20 bytes of the SHA-1
      if (n == 0) return false;
      return (p[0] & 255) != CHECKSUM_FOLLOWS || n >= size_t(1 + CHECKSUM_SIZE);
    case SEEK:
    case PROGRAM:
    case DATA:
    case DONE: break;
  }
  return true;
}

// Takes the next step if the input allows it. False: more input is needed
// (or the caller's buffer is full, or everything is done).
bool StreamDecompressor::State::advance() {
  switch (next) {
    case SEEK: return seekStep();
    case SEGMENT: return segmentStep();
    case COMMENT: return commentStep();
    case PROGRAM: return programStep();
    case DATA: return dataStep();
    case TRAILER: return trailerStep();
    case DONE: return false;
  }
  return false;
}

// Looks for the next block from pos.
bool StreamDecompressor::State::seekStep() {
  if (!ended && buf.size() < retryAt) return false;
  const size_t start = pos;
  seekFrom = start;
  if (searchResumed) prefixLeft = SEARCH_PREFIX;
  bool found;
  try {
    found = d->seekBlock();
  } catch (const Starved&) {
    // After a block that held no segment the Decompressor judges every
    // byte skipped, and the bytes after the last block may have to be
    // handed back: the search then restarts from its start.
    const bool mayResume = blockHadSegments && !(anyBlock && keepTrailing);
    if (mayResume && buf.size() - start > SEARCH_WINDOW) {
      renew();
      searchResumed = true;
      pos = buf.size() - SEARCH_TAIL;
      retryAt = buf.size() + SEARCH_TAIL;
      return false;
    }
    // The search restarts from the same byte, and repeats itself.
    retryLater(start);
    return false;
  }
  retryAt = 1;
  if (!found) {
    if (!anyBlock) error("no archive found");
    if (keepTrailing) trailing.assign(buf, start, std::string::npos);
    next = DONE;
    return false;
  }
  blockResumed = searchResumed;
  searchResumed = false;
  anyBlock = true;
  firstSegment = true;
  blockHadSegments = false;
  blockStart = start;
  if (!reread) orderAtBlock = order;
  next = SEGMENT;
  return true;
}

// Starts the block's next segment, or ends the block.
bool StreamDecompressor::State::segmentStep() {
  if (!framed(SEGMENT) || (!ended && buf.size() < retryAt)) return false;
  const size_t start = pos;
  bool more;
  name.s.clear();
  try {
    more = d->nextSegment(&name);
  } catch (const Starved&) {
    retryLater(start);
    return false;
  }
  retryAt = 1;
  if (more) {
    blockHadSegments = true;
    next = COMMENT;
  } else {
    ++blocks;
    blockEnd = dropped + pos;
    next = SEEK;
  }
  return true;
}

// Reads a segment's comment and places its piece.
bool StreamDecompressor::State::commentStep() {
  if (!framed(COMMENT)) return false;
  comment.s.clear();
  d->readSegmentComment(&comment);
  if (!order.place(name.s, comment.s)) error("a piece of a stored item is missing or out of order");
  marker = false;
  zeroScan = pos;
  zeros = 0;
  next = firstSegment ? PROGRAM : DATA;
  return true;
}

// Decodes what comes before a block's first data byte: the post-processing
// selection and program (decompress(0)). When they prove longer than the
// bytes at hand, the block is read again from its start, once, with room for
// the longest program.
bool StreamDecompressor::State::programStep() {
  const size_t bound = reread ? PROGRAM_BOUND : decodeBound(1);
  if (!ended && !markerArrived() && available() < bound) return false;
  try {
    d->decompress(0);
  } catch (const Starved&) {
    if (reread) throw;
    renew();
    order = orderAtBlock;
    pos = blockStart;
    searchResumed = blockResumed;
    retryAt = 1;
    reread = true;
    next = SEEK;
    return true;
  }
  reread = false;
  next = DATA;
  return true;
}

// Decodes what the bytes at hand allow, no more than the output takes.
bool StreamDecompressor::State::dataStep() {
  if (sink.full()) return false;
  size_t n = 1 << 20;
  if (!ended && !markerArrived()) {
    const size_t have = available();
    n = have < decodeBound(1) ? 0 : (have - decodeBound(0)) / 36;
    if (n == 0) return false;
  }
  // No more bytes than the output has room for (a post-processing
  // program may make more or fewer; what does not fit is kept).
  if (n > sink.roomLeft()) n = sink.roomLeft();
  if (!d->decompress(int(n))) next = TRAILER;
  return true;
}

// Reads a segment's trailer and checks its checksum and length.
bool StreamDecompressor::State::trailerStep() {
  if (!framed(TRAILER)) return false;
  char trailer[1 + CHECKSUM_SIZE];
  d->readSegmentTrailer(trailer);
  const double got = sha1.byteCount();
  const char* digest = sha1.digest();  // also starts the next segment's hash
  const bool stored = trailer[0] == 1;
  if (verify && stored && std::memcmp(digest, trailer + 1, CHECKSUM_SIZE) != 0)
    error("checksum mismatch");
  if (!order.lengthAgrees(got, verify && stored)) error("segment length differs from its comment");
  firstSegment = false;
  next = SEGMENT;
  return true;
}

bool StreamDecompressor::State::step(const char*& in, size_t& inSize, char*& out, size_t& outSize,
                                     bool finish) {
  if ((!in && inSize) || (!out && outSize)) error("StreamDecompressor: null buffer");
  if (ended && inSize) error("StreamDecompressor: input after the end");
  compact();
  buf.append(in, inSize);
  taken += inSize;
  in += inSize;
  inSize = 0;
  if (finish) ended = true;
  sink.attach(out, outSize);
  // Whether a failure is the input's end met inside a block (ends.h): past
  // the header, or in a search whose bytes hold the block's start.
  const auto cut = [this](ErrorKind kind) {
    if (!hitEnd || next == DONE) return false;
    bool begun = next != SEEK;
    if (!begun) {
      HeaderWatch header;
      header.restart(!searchResumed);
      for (size_t i = seekFrom; i < buf.size() && !header.begun(); ++i) header.take(buf[i] & 255);
      begun = header.begun();
    }
    return cutShort(kind, begun);
  };
  try {
    try {
      while (advance()) {
      }
    } catch (const Starved&) {
      // Only a damaged segment can make the decoder read past its end marker.
      error("archive corrupted");
    }
  } catch (const Error& e) {
    // The caller learns what reached its buffer before the failure.
    sink.detach(out, outSize);
    if (cut(e.kind())) error("archive cut short");
    throw;
  } catch (const char* msg) {  // a program's own error() may throw the text
    sink.detach(out, outSize);
    if (cut(errorKind(msg))) error("archive cut short");
    throw;
  } catch (...) {
    sink.detach(out, outSize);
    throw;
  }
  const bool done = next == DONE && !sink.holding();
  sink.detach(out, outSize);
  return done;
}

StreamDecompressor::StreamDecompressor() : s(new State) {}
StreamDecompressor::~StreamDecompressor() {}

void StreamDecompressor::setMemoryLimit(double bytes) {
  s->memoryLimit = bytes;
  s->d->setMemoryLimit(bytes);
}

void StreamDecompressor::setVerify(bool on) { s->verify = on; }

void StreamDecompressor::setKeepTrailing(bool on) { s->keepTrailing = on; }

uint64_t StreamDecompressor::blocksRead() const { return s->blocks; }

uint64_t StreamDecompressor::blockEnd() const { return s->blockEnd; }

uint64_t StreamDecompressor::inputTaken() const { return s->taken; }

bool StreamDecompressor::inBlock() const {
  return s->next != State::SEEK && s->next != State::DONE;
}

const std::string& StreamDecompressor::trailing() const { return s->trailing; }

bool StreamDecompressor::decompress(const char*& in, size_t& inSize, char*& out, size_t& outSize,
                                    bool finish) {
  return keptFailureStep(*s, in, inSize, out, outSize, finish);
}

std::string StreamDecompressor::decompress(const void* data, size_t size) {
  return collect(data, size, false,
                 [this](const char*& in, size_t& n, char*& out, size_t& room, bool fin) {
                   return decompress(in, n, out, room, fin);
                 });
}

std::string StreamDecompressor::finish() {
  return collect(nullptr, 0, true,
                 [this](const char*& in, size_t& n, char*& out, size_t& room, bool fin) {
                   return decompress(in, n, out, room, fin);
                 });
}

}  // namespace libvesk
