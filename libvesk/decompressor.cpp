// The archive reader's state machine:
//
//   INIT      --seekBlock finds a block-->        BLOCK
//   INIT      --scanBlock finds a block-->        BLOCKSKIP (no model built)
//   BLOCK     --nextSegment reads 0x01-->         SEG1
//   BLOCKSKIP --nextSegment reads 0x01-->         SEG1SKIP
//   BLOCK, BLOCKSKIP --nextSegment reads 0xFF-->  INIT
//   SEG1      --readSegmentComment-->             SEG2
//   SEG1SKIP  --readSegmentComment-->             SEG2SKIP
//   SEG2      --decompress stops after n bytes--> SEG2
//   SEG2      --decompress reaches the end-->     SEGEND
//   SEGEND    --readSegmentTrailer-->             BLOCK
//   SEG2, SEG2SKIP --readSegmentTrailer-->        BLOCKSKIP (rest of data skipped)
//
// Skipping is one-way within a block: once coded data has been passed over, the
// model no longer follows the coding run, so every later segment of the block
// can only be skipped too. The next block starts clean. Any other call order is
// the caller's fault and is reported through error(), as is a missing input.
//
// Finding a block: four rolling hashes over the bytes read, each with a
// multiplier that is 4 times an odd number, so a byte's weight in the hash is
// divisible by 4^k after k further bytes and every hash depends on the last 16
// bytes only. They are compared with the hashes of the locator tag followed by
// "vSK". Each search starts as though the tag had just been read, so a block
// whose magic stands right where a search begins needs no tag.
//
// Telling damage from junk: bytes around blocks are skipped, but a reader
// must not skip a block it merely failed to recognise, nor take a cut archive
// for a whole one. Besides the hashes, a search therefore keeps the first
// bytes it read and a small ring of the last ones (no backtracking), and
// fails when
//   - the exact 13-byte tag is not followed by "vSK": the block that the tag
//     announces has a damaged header;
//   - where the search began (the stream's start, or right after a block's
//     end marker), 13 bytes that are not the tag stand before a valid header
//     start ("vSK", level 1, machine 1): a block behind a damaged tag;
//   - where the search began, a valid header start has a damaged magic (one
//     or two bits off): a block written without a tag, right after another;
//   - the input ends while everything the search read is a beginning of a
//     tag or of a header start, or just after an exact tag: the archive was
//     cut inside the next block's start;
//   - bytes are skipped right after a block that held no segment: a damaged
//     description length can make a description swallow the segments, and
//     a block then seems to end early, before the rest of its bytes;
//   - anywhere in the skipped bytes, whatever stands before it, a block
//     header follows a damaged tag or a damaged magic: a magic with at most
//     one byte changed, inserted or deleted ("vSK" within the 4 bytes before
//     level 1 and machine 1, two of its letters in order at least), then a
//     model description that passes the reader's checks, then a segment
//     start or an end of block. A byte inserted into or lost from a tag, or
//     a tag overwritten, would otherwise hide the block behind it, and with
//     it everything to the archive's end (the blocks of a pipe carry no tag).
//     Several such starts may overlap; each is followed by a small probe
//     until its description fails a check.
// A cut exactly at a block's end leaves a whole shorter archive and cannot be
// told; junk that holds no such header is still skipped as before.

#include <cstring>

#include "libvesk/coder.h"
#include "libvesk/format.h"
#include "libvesk/libvesk.h"
#include "libvesk/postprocessor.h"
#include "libvesk/vm.h"

namespace libvesk {

namespace {

constexpr int HASHES = 4;
constexpr U32 MULTIPLIER[HASHES] = {12, 20, 28, 44};

struct SearchHashes {
  U32 h[HASHES];
};

// The hashes after the locator tag, and optionally the magic, starting from 0.
constexpr SearchHashes tagHashes(bool withMagic) {
  SearchHashes s{};
  for (int k = 0; k < HASHES; ++k) {
    U32 h = 0;
    for (int i = 0; i < LOCATOR_TAG_SIZE; ++i) h = h * MULTIPLIER[k] + LOCATOR_TAG[i];
    if (withMagic)
      for (char c : BLOCK_MAGIC) h = h * MULTIPLIER[k] + U32(U8(c));
    s.h[k] = h;
  }
  return s;
}

constexpr SearchHashes SEARCH_START = tagHashes(false);
constexpr SearchHashes SEARCH_TARGET = tagHashes(true);

// The start of a block header that this format defines: magic, level, machine.
constexpr int HEADER_START_SIZE = 5;
constexpr U8 HEADER_START[HEADER_START_SIZE] = {U8(BLOCK_MAGIC[0]), U8(BLOCK_MAGIC[1]),
                                                U8(BLOCK_MAGIC[2]), FORMAT_LEVEL, MACHINE_TYPE};

int bitsSet(U32 x) {
  int n = 0;
  for (; x; x &= x - 1) ++n;
  return n;
}

// Follows the bytes after a possible block start (level 1 and machine 1
// behind a damaged magic) through the checks that reading the model
// description makes, without keeping the bytes: the layout is hsize(2), five
// bytes (hh hm ph pm n), n component records, 0, the context program, and 0
// as its last byte, which hsize places; a segment start or an end of block
// follows. take() returns REJECTED as soon as a check fails, FOUND when the
// byte after the description is one of those two.
class HeaderProbe {
 public:
  enum Verdict { OPEN, REJECTED, FOUND };

  Verdict take(U8 c) {
    const int64_t k = at++;  // index of c in the description
    if (k < 7) {
      if (k == 0) hsize = c;
      if (k == 1) hsize += 256 * c;
      if (k == 6) {
        n = c;
        if (n == 0) return REJECTED;
      }
      return OPEN;
    }
    if (comp < n) {
      if (recPos == 0) {
        recSize = COMPSIZE[c];
        if (recSize == 0) return REJECTED;
      }
      rec[recPos++] = c;
      if (recPos == recSize) {
        if (!inputsValid()) return REJECTED;
        recPos = 0;
        ++comp;
      }
      return OPEN;
    }
    if (cend < 0) {
      // The COMP END byte, which must leave room for the program's END.
      cend = k + 1;
      return c == 0 && cend <= hsize + 1 ? OPEN : REJECTED;
    }
    if (k < hsize + 1) return OPEN;
    if (k == hsize + 1) return c == 0 ? OPEN : REJECTED;
    return c == SEGMENT_START || c == END_OF_BLOCK ? FOUND : REJECTED;
  }
  // Whether the component list was read and checked: a start that got this
  // far and was then cut off by the end of the input is taken for a block.
  bool pastComponents() const { return cend >= 0; }

 private:
  // The checks on a record's inputs (VESKL::checkComponents); comp is the
  // record's index.
  bool inputsValid() const {
    switch (rec[0]) {
      case MIX2: return rec[3] < comp && rec[2] < comp;
      case MIX: return rec[2] < comp && rec[3] != 0 && rec[3] <= comp - rec[2];
      case ISSE: return rec[2] < comp;
      case SSE: return rec[2] < comp && rec[3] <= rec[4] * 4;
      default: return true;
    }
  }

  int64_t at = 0;     // description bytes taken
  int64_t hsize = 0;  // as stored
  int n = 0;          // components
  int comp = 0;       // records complete
  int recPos = 0, recSize = 0;
  U8 rec[8] = {};
  int64_t cend = -1;  // one past the COMP END byte, -1 before it
};

// Whether the bytes before a level and machine byte (w[0..3], oldest first,
// fewer at the start of a search) hold a magic with at most one byte
// changed, inserted or deleted: two of its letters in order at least, the
// last of them in the last two bytes.
bool nearMagic(const U8* w, int count) {
  // Longest common subsequence of "vSK" and w, which must end close to the
  // level byte.
  int best = 0;
  int len[5][4] = {};
  for (int i = 1; i <= count; ++i)
    for (int j = 1; j <= 3; ++j) {
      len[i][j] = w[i - 1] == U8(BLOCK_MAGIC[j - 1])
                      ? len[i - 1][j - 1] + 1
                      : (len[i - 1][j] > len[i][j - 1] ? len[i - 1][j] : len[i][j - 1]);
      if (i >= count - 1 && len[i][j] > best && w[i - 1] == U8(BLOCK_MAGIC[j - 1]))
        best = len[i][j];
    }
  return best >= 2;
}

// Watches the bytes of one block search that did not end it (the hashes
// found no block start yet) and fails on the signs of damage that the file
// comment lists. Costs a few operations per byte and only runs while bytes
// are skipped, which a whole archive of this program never has.
class BlockStartCheck {
 public:
  void take(U8 c) {
    if (n < FIRST) first[n] = c;
    ring[n % RING] = c;
    ++n;
    // The last 13 bytes are the tag exactly: a block header must follow.
    if (c == LOCATOR_TAG[LOCATOR_TAG_SIZE - 1] && n >= LOCATOR_TAG_SIZE && endsWithTag())
      tagEnd = n;
    if (tagEnd >= 0 && n == tagEnd + 3) error("locator tag not followed by a block header");
    if (n == HEADER_START_SIZE && first[3] == FORMAT_LEVEL && first[4] == MACHINE_TYPE) {
      int off = 0;
      for (int i = 0; i < 3; ++i) off += bitsSet(U32(first[i] ^ HEADER_START[i]));
      if (off <= 2) error("damaged block magic");
    }
    if (n == FIRST && std::memcmp(first + LOCATOR_TAG_SIZE, HEADER_START, HEADER_START_SIZE) == 0)
      error("block behind a damaged locator tag");
    for (int i = 0; i < probes;) {
      const HeaderProbe::Verdict v = probe[i].take(c);
      if (v == HeaderProbe::FOUND) error("block behind a damaged locator tag or magic");
      if (v == HeaderProbe::REJECTED)
        probe[i] = probe[--probes];
      else
        ++i;
    }
    // This byte and the one before: machine type and format level?
    if (c == MACHINE_TYPE && n >= 2 && ring[(n - 2) % RING] == FORMAT_LEVEL) {
      U8 w[4];
      int count = 0;
      for (int64_t j = n - 6; j < n - 2; ++j)
        if (j >= 0) w[count++] = ring[j % RING];
      if (nearMagic(w, count)) {
        // So many overlapping starts that pass the checks are no junk.
        if (probes == PROBES) error("block behind a damaged locator tag or magic");
        probe[probes++] = HeaderProbe();
      }
    }
  }

  // A block start was found after the bytes taken. Right after a block that
  // held no segment nothing may have been skipped: this library never writes
  // such a block, and one whose description swallowed its segments (a
  // damaged description length) ends like it, before the rest of its bytes.
  void atBlock() const {
    const bool bare = n == 2;
    const bool tagged = n == LOCATOR_TAG_SIZE + 2;
    if (!bare && !tagged) error("block without segments followed by other bytes");
  }

  // The input ended during the search; afterEmptyBlock as for atBlock.
  void atEnd(bool afterEmptyBlock) const {
    bool cut = tagEnd >= 0;  // the tag, and at most two bytes of a magic
    if (n > 0 && n < FIRST) {
      // Everything read is the beginning of a tag and header start, or of a
      // header start alone.
      bool tagged = true, bare = n < HEADER_START_SIZE;
      for (int i = 0; i < n; ++i) {
        const U8 want = i < LOCATOR_TAG_SIZE ? LOCATOR_TAG[i] : HEADER_START[i - LOCATOR_TAG_SIZE];
        if (first[i] != want) tagged = false;
        if (bare && first[i] != HEADER_START[i]) bare = false;
      }
      cut = cut || tagged || bare;
    }
    for (int i = 0; i < probes; ++i) cut = cut || probe[i].pastComponents();
    if (cut) error("archive cut at the start of a block");
    if (afterEmptyBlock && n > 0) error("block without segments followed by other bytes");
  }

 private:
  static constexpr int FIRST = LOCATOR_TAG_SIZE + HEADER_START_SIZE;
  static constexpr int RING = 16;
  bool endsWithTag() const {
    for (int i = 0; i < LOCATOR_TAG_SIZE; ++i)
      if (ring[(n - LOCATOR_TAG_SIZE + i) % RING] != LOCATOR_TAG[i]) return false;
    return true;
  }

  static constexpr int PROBES = 64;
  HeaderProbe probe[PROBES];  // possible block starts still being followed
  int probes = 0;
  U8 first[FIRST] = {};  // the first bytes of the search
  U8 ring[RING] = {};    // the last bytes, at index count % RING
  int64_t n = 0;         // bytes taken
  int64_t tagEnd = -1;   // n just after the last exact tag, -1 for none
};

}  // namespace

struct Decompressor::State {
  enum Step { INIT, BLOCK, SEG1, SEG2, SEGEND, BLOCKSKIP, SEG1SKIP, SEG2SKIP };

  State() : dec(z) {}

  // The preconditions of a reading call, checked once on entry: it is
  // allowed in the current state (else error(outOfOrder)) and there is an
  // input.
  void require(bool allowed, const char* outOfOrder) {
    if (!allowed) error(outOfOrder);
    if (!dec.in) error("Decompressor: no input set");
  }
  int get() { return dec.in->get(); }
  // Reads a zero-terminated name or comment, passing its bytes to out.
  void readString(Writer* out) {
    for (;;) {
      int c = get();
      if (c < 0) error("unexpected EOF");
      if (c == 0) return;
      if (out) out->put(c);
    }
  }

  bool readBlockHeader(double* memory);
  void startDecompress();
  // Frees the model's tables and machine memories; the description stays.
  void releaseModel() {
    for (Component& c : dec.pr.comp) c.reset();
    z.h.resize(0);
    z.m.resize(0);
    pp.z.clear();
  }

  VESKL z;      // the block's model description and context machine
  Decoder dec;  // bound to z; holds the input
  PostProcessor pp;
  Step state = INIT;
  int segments = 0;              // segments started in the current block
  bool afterEmptyBlock = false;  // the block just read held no segment
  double memoryLimit = -1;       // bytes; negative: no limit
};

Decompressor::Decompressor() : s(new State) {}
Decompressor::~Decompressor() {}

void Decompressor::setInput(Reader* in) {
  s->dec.in = in;
  s->afterEmptyBlock = false;  // a search in a new input starts afresh
}

void Decompressor::setOutput(Writer* out) { s->pp.z.output = out; }

void Decompressor::setHasher(SHA1* sha1) { s->pp.z.sha1 = sha1; }

void Decompressor::setMemoryLimit(double bytes) { s->memoryLimit = bytes; }

// Finds the next block, reads its description into z and checks it; stores
// the estimate in *memory. False when the input ends first. Nothing that grows
// with the model is allocated here.
bool Decompressor::State::readBlockHeader(double* memory) {
  U32 hash[HASHES];
  for (int k = 0; k < HASHES; ++k) hash[k] = SEARCH_START.h[k];
  BlockStartCheck check;
  for (;;) {
    int c = get();
    if (c < 0) {
      check.atEnd(afterEmptyBlock);
      afterEmptyBlock = false;  // a next input starts afresh
      return false;
    }
    for (int k = 0; k < HASHES; ++k) hash[k] = hash[k] * MULTIPLIER[k] + U32(c);
    if (hash[0] == SEARCH_TARGET.h[0] && hash[1] == SEARCH_TARGET.h[1] &&
        hash[2] == SEARCH_TARGET.h[2] && hash[3] == SEARCH_TARGET.h[3])
      break;
    check.take(U8(c));
  }
  if (afterEmptyBlock) check.atBlock();
  afterEmptyBlock = false;
  segments = 0;
  if (get() != FORMAT_LEVEL) error("unsupported VESK level");
  if (get() != MACHINE_TYPE) error("unsupported VESKL type");
  z.read(dec.in);
  z.checkComponents();
  z.findBuiltin();
  const double need = z.memory();
  if (memory) *memory = need;
  return true;
}

bool Decompressor::seekBlock(double* memory) {
  s->require(s->state == State::INIT, "Decompressor: seekBlock called out of order");
  double need = 0;
  if (!s->readBlockHeader(&need)) return false;
  if (memory) *memory = need;
  // The estimate needs the description only, so a block over budget is refused
  // before any of its tables exist.
  if (s->memoryLimit >= 0 && need > s->memoryLimit) error("block needs too much memory");
  Decoder& dec = s->dec;
  dec.pr.init();
  dec.low = 1;
  dec.high = 0xFFFFFFFF;
  dec.curr = 0;
  s->pp.reset(s->z.header[4], s->z.header[5]);
  s->state = State::BLOCK;
  return true;
}

bool Decompressor::scanBlock(double* memory) {
  s->require(s->state == State::INIT, "Decompressor: scanBlock called out of order");
  // Tables of an earlier block decoded by this object are no longer needed.
  s->releaseModel();
  if (!s->readBlockHeader(memory)) return false;
  Decoder& dec = s->dec;
  dec.low = 1;
  dec.high = 0xFFFFFFFF;
  dec.curr = 0;
  // With no model, the coded data can only be skipped: the block starts in
  // the state that skipping leads to.
  s->state = State::BLOCKSKIP;
  return true;
}

int Decompressor::builtinModel() const { return s->z.builtin; }

bool Decompressor::nextSegment(Writer* name) {
  s->require(s->state == State::BLOCK || s->state == State::BLOCKSKIP,
             "Decompressor: nextSegment called out of order");
  int c = s->get();
  if (c == END_OF_BLOCK) {
    s->state = State::INIT;
    s->afterEmptyBlock = s->segments == 0;
    return false;
  }
  if (c != SEGMENT_START) error("missing segment or end of block");
  ++s->segments;
  s->readString(name);
  s->state = s->state == State::BLOCK ? State::SEG1 : State::SEG1SKIP;
  return true;
}

void Decompressor::readSegmentComment(Writer* comment) {
  s->require(s->state == State::SEG1 || s->state == State::SEG1SKIP,
             "Decompressor: readSegmentComment called out of order");
  s->state = s->state == State::SEG1 ? State::SEG2 : State::SEG2SKIP;
  s->readString(comment);
  if (s->get() != 0) error("missing reserved byte");
}

// The preconditions of decompress, then the post-processing selection that
// begins the first segment of a block (and any program), taken in before
// data are delivered.
void Decompressor::State::startDecompress() {
  if (state == SEG2SKIP) error("Decompressor: decompress called on skipped data");
  require(state == SEG2, "Decompressor: decompress called out of order");
  while (pp.state != PostProcessor::PASS && pp.state != PostProcessor::RUN)
    pp.feed(dec.decodeByte());
}

bool Decompressor::decompress(int n) {
  s->startDecompress();
  Decoder& dec = s->dec;
  PostProcessor& pp = s->pp;
  if (n == 0) return true;
  // The bytes are decoded into a span and handed on together; a failure
  // hands on those decoded before it first, as one byte at a time would
  // have.
  U8 span[4096];
  for (;;) {
    const int want = n < 0 || n > int(sizeof span) ? int(sizeof span) : n;
    int got = 0;
    bool ended;
    try {
      ended = dec.decodeBytes(span, want, got);
    } catch (...) {
      pp.feed(span, size_t(got));
      throw;
    }
    pp.feed(span, size_t(got));
    if (ended) {
      pp.feed(-1);
      s->state = State::SEGEND;
      return false;
    }
    if (n > 0 && (n -= got) == 0) return true;
  }
}

void Decompressor::readSegmentTrailer(char* checksum) {
  s->require(s->state == State::SEG2 || s->state == State::SEGEND || s->state == State::SEG2SKIP,
             "Decompressor: readSegmentTrailer called out of order");
  int c;
  if (s->state == State::SEGEND) {
    c = s->get();
    s->state = State::BLOCK;
  } else {
    c = s->dec.skipSegment();
    s->state = State::BLOCKSKIP;
  }
  if (c == NO_CHECKSUM) {
    if (checksum) checksum[0] = 0;
  } else if (c == CHECKSUM_FOLLOWS) {
    if (checksum) checksum[0] = 1;
    // A missing byte reads as -1 and is stored as 0xFF; the caller's
    // comparison then fails.
    for (int i = 1; i <= CHECKSUM_SIZE; ++i) {
      int b = s->get();
      if (checksum) checksum[i] = char(b);
    }
  } else {
    error("missing end of segment marker");
  }
}

}  // namespace libvesk
