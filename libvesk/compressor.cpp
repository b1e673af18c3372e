// The archive writer's state machine:
//
//   INIT   --beginBlock-->          BLOCK1
//   BLOCK1 --beginSegment-->        SEG1
//   SEG1   --writePostProcessing--> SEG2   (starts the block's coding run)
//   SEG2   --compress-->            SEG2
//   SEG2   --finishSegment-->       BLOCK2
//   BLOCK2 --beginSegment-->        SEG2
//   BLOCK2 --finishBlock-->         INIT
//
// writeLocatorTag is allowed in INIT only. Any other call order is the
// caller's fault and is reported through error(), as is a missing stream. The
// model and the coder registers are started at the first segment of
// each block and carry on, never reset, through its later segments; the next
// block's first segment starts them afresh.

#include "libvesk/builtin/models.h"
#include "libvesk/coder.h"
#include "libvesk/format.h"
#include "libvesk/libvesk.h"
#include "libvesk/vm.h"

namespace libvesk {

struct Compressor::State {
  enum Step { INIT, BLOCK1, SEG1, BLOCK2, SEG2 };

  State() : enc(z) {}

  // The preconditions of a call, checked once on entry: it is allowed in the
  // current state (else error(outOfOrder)) and there is an output.
  void require(bool allowed, const char* outOfOrder) const {
    if (!allowed) error(outOfOrder);
    if (!enc.out) error("Compressor: no output set");
  }
  void put(int c) { enc.out->put(c); }
  // Writes the bytes of text up to its terminating 0, then the 0; null is empty.
  void putString(const char* text) {
    if (text)
      while (*text) put(*text++);
    put(0);
  }

  VESKL z;      // the block's model description and context machine
  Encoder enc;  // bound to z; holds the output
  Reader* in = nullptr;
  Step state = INIT;
};

Compressor::Compressor() : s(new State) {}
Compressor::~Compressor() {}

void Compressor::setOutput(Writer* out) { s->enc.out = out; }

void Compressor::setInput(Reader* in) { s->in = in; }

void Compressor::writeLocatorTag() {
  s->require(s->state == State::INIT, "Compressor: writeLocatorTag called out of order");
  for (U8 c : LOCATOR_TAG) s->put(c);
}

namespace {

// The bytes a model description or a post-processing program spans, its
// length prefix included: both lead with the same two-byte length.
size_t prefixedSize(const char* p) { return size_t(descriptionSize(p)); }

}  // namespace

void Compressor::beginBlock(int level) {
  s->require(s->state == State::INIT, "Compressor: beginBlock called out of order");
  beginBlock(builtinModel(level));
}

void Compressor::beginBlock(const char* hcomp) {
  if (!hcomp) error("Compressor: no model description");
  beginBlock(hcomp, prefixedSize(hcomp));
}

void Compressor::beginBlock(const char* hcomp, size_t size) {
  s->require(s->state == State::INIT, "Compressor: beginBlock called out of order");
  if (!hcomp) error("Compressor: no model description");
  if (size < 2 || prefixedSize(hcomp) > size)
    error("Compressor: model description longer than its buffer");
  size = prefixedSize(hcomp);
  for (char c : BLOCK_MAGIC) s->put(c);
  s->put(FORMAT_LEVEL);
  s->put(MACHINE_TYPE);
  // The description goes out as given, its two length bytes included; then it
  // is read back into z, which checks it. The reader ends where the
  // description does, so a malformed one cannot lead it past the buffer.
  for (size_t i = 0; i < size; ++i) s->put(hcomp[i]);
  MemoryReader description(hcomp, size);
  s->z.read(&description);
  s->state = State::BLOCK1;
}

void Compressor::beginSegment(const char* name, const char* comment) {
  s->require(s->state == State::BLOCK1 || s->state == State::BLOCK2,
             "Compressor: beginSegment called out of order");
  s->put(SEGMENT_START);
  s->putString(name);
  s->putString(comment);
  s->put(0);  // reserved
  s->state = s->state == State::BLOCK1 ? State::SEG1 : State::SEG2;
}

void Compressor::writePostProcessing(const char* program) {
  writePostProcessing(program, program ? prefixedSize(program) : 0);
}

void Compressor::writePostProcessing(const char* program, size_t size) {
  s->require(s->state == State::SEG1, "Compressor: writePostProcessing called out of order");
  if (program && (size < 2 || prefixedSize(program) > size))
    error("Compressor: post-processing program longer than its buffer");
  Encoder& enc = s->enc;
  enc.low = 1;
  enc.high = 0xFFFFFFFF;
  enc.pr.init();
  if (!program) {
    enc.encodeByte(POST_NONE);
  } else {
    enc.encodeByte(POST_PROGRAM);
    const size_t length = prefixedSize(program);
    for (size_t i = 0; i < length; ++i) enc.encodeByte(program[i] & 255);
  }
  s->state = State::SEG2;
}

bool Compressor::compress(int n) {
  s->require(s->state == State::SEG2, "Compressor: compress called out of order");
  if (!s->in) error("Compressor: no input set");
  if (n == 0) return true;
  Reader* in = s->in;
  Encoder& enc = s->enc;
  // The input is taken in chunks, never beyond the n bytes asked for, so
  // that the coder sees the bytes ahead of the one it codes.
  U8 chunk[4096];
  for (;;) {
    const int want = n < 0 || n > int(sizeof chunk) ? int(sizeof chunk) : n;
    const int got = int(in->read(reinterpret_cast<char*>(chunk), size_t(want)));
    enc.encodeBytes(chunk, got);
    if (got < want) return false;
    if (n > 0 && (n -= got) == 0) return true;
  }
}

void Compressor::finishSegment(const char* checksum) {
  s->require(s->state == State::SEG2, "Compressor: finishSegment called out of order");
  s->enc.encodeByte(-1);
  for (int i = 0; i < END_OF_SEGMENT_ZEROS; ++i) s->put(0);
  if (checksum) {
    s->put(CHECKSUM_FOLLOWS);
    for (int i = 0; i < CHECKSUM_SIZE; ++i) s->put(checksum[i]);
  } else {
    s->put(NO_CHECKSUM);
  }
  s->state = State::BLOCK2;
}

void Compressor::finishBlock() {
  s->require(s->state == State::BLOCK2, "Compressor: finishBlock called out of order");
  s->put(END_OF_BLOCK);
  s->state = State::INIT;
}

}  // namespace libvesk
