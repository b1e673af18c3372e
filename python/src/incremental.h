// The incremental objects behind vesk.compressobj and vesk.decompressobj: data
// is handed in piece by piece and the output taken as it is made.
//
// PushCompressor wraps the streaming writer: the archive it gives out, all
// pieces together, is the one vesk.compress makes for the same data.
//
// PushDecompressor takes archive bytes in pieces of any size. The library's
// reader pulls its input and cannot wait for more in the middle of a block, so
// the bytes are kept until a whole block has arrived, and that block is then
// decoded as the caller takes its output (up to a limit per call). A block has
// arrived when its end-of-block byte follows a segment trailer: only then, and
// not after every piece, is the kept input parsed again to find the block's
// end, so the work stays linear in the input however it is cut.
//
// An archive here is one run of blocks, each directly following the previous
// one (with or without a locator tag), as the program and vesk.compress write
// them; bytes before the first block are skipped as every reader skips them
// (and dropped as they come).
// After a block, bytes that cannot begin another one end the archive: they are
// the unused data and the object takes no more input. Since an archive may
// always go on with another block, the end is also reported whenever the input
// so far ends exactly after a block and all of its output has been taken; more
// input then continues the archive.
//
// Thread safety: none inside; the binding locks each object.
#ifndef VESK_PYTHON_INCREMENTAL_H
#define VESK_PYTHON_INCREMENTAL_H

#include <cstdint>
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
  // can be decoded when negative). Precondition: !ended().
  std::string decompress(const char* data, size_t n, int64_t maxLength);
  // True at the end of the archive so far (see above).
  bool eof() const;
  // True when no more output can be had without more input.
  bool needsInput() const { return needs; }
  // The bytes after the archive, once known to follow it.
  const std::string& unusedData() const { return done ? buf : none; }
  // Bytes after the archive were seen: no more input is taken.
  bool ended() const { return done; }

 private:
  enum Start { YES, NO, MAYBE };
  Start startsBlock() const;
  bool skipToFirst();
  size_t completeBlock();
  bool takeBlock();

  double limit;
  std::string buf;         // input not yet given to a block's reader
  size_t searched = 0;     // bytes of buf already searched for a block's end
  std::string blockBytes;  // the block being decoded, read by reader
  std::unique_ptr<ArchiveReader> reader;
  int blocks = 0;        // blocks taken from the input
  bool skipped = false;  // bytes before the first block were dropped
  bool needs = true;
  bool done = false;
  bool broken = false;  // a failure ended the stream
  const std::string none;
};

}  // namespace vesk

#endif  // VESK_PYTHON_INCREMENTAL_H
