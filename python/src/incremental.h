// The incremental objects behind vesk.compressobj and vesk.decompressobj: data
// is handed in piece by piece and the output taken as it is made.
//
// PushCompressor wraps the streaming writer: the archive it gives out, all
// pieces together, is the one vesk.compress makes for the same data.
//
// PushDecompressor is the library's stream decompressor: output comes as the
// model decodes it, and the memory held is the block's model, the caller's
// chunks and a small window, never a whole block. The format has no mark for
// an archive's end, so the end is the caller's to say: flush(), or
// decompress() with no data when no output is pending (what a loop that
// reads a file to its end passes last). Only then is eof true,
// and only if the archive ended whole; a cut one raises EOFError, damage
// vesk.Error. The bytes after the last block that hold no block are the
// unused data.
//
// Thread safety: none inside; the binding locks each object.
#ifndef VESK_PYTHON_INCREMENTAL_H
#define VESK_PYTHON_INCREMENTAL_H

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "reader.h"
#include "streams.h"
#include "writer.h"

namespace vesk {

class PushCompressor {
 public:
  // level: 1, 2 or 3. blockSize: bytes per block, 0 for one block.
  PushCompressor(int level, int64_t blockSize);
  // Compresses n more bytes; returns the archive bytes made so far and not yet returned.
  std::string compress(const char* data, size_t n);
  // Ends the archive and returns its last bytes. Nothing may follow.
  std::string flush();
  bool flushed() const { return w.finished(); }

 private:
  std::string take();
  ArchiveWriter w;
};

class PushDecompressor {
 public:
  // maxMemory: bytes a block's model may need, negative for no limit.
  explicit PushDecompressor(double maxMemory);
  // Adds n bytes of input and returns up to maxLength decoded bytes (all that
  // can be decoded when negative). n == 0 with no output pending ends the
  // input. Precondition: !eof().
  std::string decompress(const char* data, size_t n, int64_t maxLength);
  // Ends the input and returns all the output left. Precondition: !eof().
  std::string flush();
  // The input ended and the archive ended whole, its output all returned.
  bool eof() const { return done; }
  // True when no more output can be had without more input.
  bool needsInput() const { return needs; }
  // The bytes after the last block, once eof.
  const std::string& unusedData() const { return done ? d.trailing() : none; }

 private:
  // One call of the library's object; failures name the block.
  bool step(const char*& in, size_t& inSize, char*& out, size_t& room, bool finish);
  std::string run(const char* data, size_t n, int64_t maxLength, bool finish);

  libvesk::StreamDecompressor d;
  bool finished = false;  // the input ended
  bool done = false;
  bool needs = true;
  std::exception_ptr failure;  // raised again by every later call
  const std::string none;
};

}  // namespace vesk

#endif  // VESK_PYTHON_INCREMENTAL_H
