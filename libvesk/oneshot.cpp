// compressStream and decompressStream: the minimal legal use of the archive
// writer and reader, for callers that want one call per stream.
#include <cassert>

#include "libvesk/libvesk.h"

namespace libvesk {

void compressStream(Reader* in, Writer* out, int level) {
  assert(level >= 1 && level <= 3);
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

}  // namespace libvesk
