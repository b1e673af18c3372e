// Writing archives from Python: the streaming writer behind vesk.open(..., "wb")
// and vesk.compress, and the one-slice blocks of distributed compression.
//
// The streaming writer produces the archive that the program writes for data
// read from standard input: one locator tag, then blocks with one segment
// each, with no name and the SHA-1 of the segment's bytes. The first block's
// comment is "-1" (a length not known when the header is written), the
// others' "-1+OFFSET" (OFFSET: the bytes in the blocks before), so that a
// reader can hold the blocks to their order. The bytes do not depend on how
// the data were handed in.
// With a block size N > 0 every block holds N bytes except the last; as in the
// program, a last block that came out full is followed by an empty one, since
// a stream cannot tell that it has ended before it tries to read on.
//
// Thread safety: an ArchiveWriter is used by one thread at a time (the binding
// locks it); distinct writers are independent.
#ifndef VESK_PYTHON_WRITER_H
#define VESK_PYTHON_WRITER_H

#include <cstdint>
#include <memory>
#include <string>

#include "libvesk/libvesk.h"
#include "streams.h"

namespace vesk {

class ArchiveWriter {
 public:
  // level: 1, 2 or 3. blockSize: bytes per block, 0 for one block.
  ArchiveWriter(std::unique_ptr<Sink> sink, int level, int64_t blockSize);
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Compresses n more bytes of the data. After a failure here or in finish(),
  // every further call fails: the archive is incomplete.
  void write(const char* data, size_t n);
  // Ends the archive and flushes the sink. Nothing may be written after it.
  void finish();
  bool finished() const { return done; }
  Sink& sink() { return *out; }

 private:
  void beginBlock();
  void endBlock();
  void checkUsable() const;

  std::unique_ptr<Sink> out;
  libvesk::Compressor c;
  libvesk::SHA1 sha;
  const int level;
  const int64_t blockSize;
  int64_t inBlock = 0;  // bytes in the open block
  int64_t total = 0;    // bytes in the blocks before it
  bool blockOpen = false;
  bool lastFull = true;  // no block yet counts as "the last one was full"
  bool done = false;
  bool broken = false;  // a failure left the archive incomplete
};

// The bytes the program's compression job writes for one slice of a file:
// locator tag, one block at the level, one segment and the SHA-1 of data.
// A slice that starts the file (offset 0) carries the file's name and its
// length as comment; a later slice carries no name and "LENGTH+OFFSET".
std::string compressBlock(const char* data, size_t n, int level, const std::string& name,
                          int64_t offset);

}  // namespace vesk

#endif  // VESK_PYTHON_WRITER_H
