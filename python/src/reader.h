// Reading archives from Python: the streaming reader behind vesk.open(..., "rb")
// and vesk.decompress, and the listing of an archive's blocks.
//
// The reader decodes every segment of every block in order and checks each
// stored SHA-1 when its segment ends, and each piece's place and length that
// mvesk's comments state; bytes of a segment are handed out before its check,
// as from any stream, and a mismatch fails the next read. Failures
// name the block they happened in, counted from firstBlock (1 unless the
// caller reads a slice of a larger archive).
//
// Thread safety: an ArchiveReader is used by one thread at a time (the binding
// locks it); distinct readers are independent.
#ifndef VESK_PYTHON_READER_H
#define VESK_PYTHON_READER_H

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "libvesk/libvesk.h"
#include "streams.h"

namespace vesk {

class ArchiveReader {
 public:
  // maxMemory: bytes a block's model may need, negative for no limit.
  ArchiveReader(std::unique_ptr<CountingReader> source, double maxMemory, int firstBlock);
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // Copies up to n decoded bytes to dst; fewer only at the end of the archive
  // or before a failure, which the next call raises.
  size_t read(char* dst, size_t n);
  // Decodes everything that is left.
  std::string readAll();
  CountingReader& source() { return *in; }

  // Where each block found so far began: the source's count where the search
  // for it started (one past the previous block's end, 0 for the first) and
  // the bytes decoded before it. Seeking readers learn the blocks' positions
  // from this while they read.
  struct BlockStart {
    int64_t offset;
    int64_t decoded;
  };
  const std::vector<BlockStart>& blockStarts() const { return starts; }

 private:
  enum Step { SEEK, SEGMENT, DATA, END };

  // Decodes until at least want bytes are pending or the archive has ended.
  void fill(size_t want);
  void step(size_t want);
  size_t pendingSize() const { return pending.s.size() - taken; }

  std::unique_ptr<CountingReader> in;
  libvesk::Decompressor d;
  libvesk::SHA1 sha;
  libvesk::SegmentContinuity order;  // the pieces' places and lengths
  StringSink name, comment;          // of the segment being started
  StringSink pending;                // decoded bytes not yet handed out, from index taken
  size_t taken = 0;
  int64_t handed = 0;  // decoded bytes handed out
  std::vector<BlockStart> starts;
  Step state = SEEK;
  int block;                   // number of the block being read
  bool found = false;          // a block was found
  bool broken = false;         // a failure ended the stream
  std::exception_ptr failure;  // raised once the bytes before it are taken
};

struct SegmentInfo {
  std::string name, comment;
  bool hasChecksum = false;
  std::string checksum;  // 20 bytes when stored
};

struct BlockInfo {
  int64_t offset = 0;  // one past the previous block's end; 0 for the first
  int64_t length = 0;  // up to and including the end-of-block byte
  int level = 0;       // built-in model 1..3, 0 for another model
  double memory = 0;   // bytes the block's model needs
  std::vector<SegmentInfo> segments;
};

// The blocks of an archive, found without decoding any data (each block's
// model is still built, as the reader does for every header it reads). A
// piece of a stored item out of its place fails the listing, as damage does.
std::vector<BlockInfo> listBlocks(CountingReader& in, double maxMemory);

}  // namespace vesk

#endif  // VESK_PYTHON_READER_H
