// Telling a cut archive from a damaged one, for the readers that watch their
// input's end (the one-call readers, the stream decompressor, the Python
// module's readers).
//
// The format has no end-of-archive mark, so a reader learns that the input
// ended from its Reader (-1). A failure on the data met after that is a cut
// archive when the bytes read since the search for a block began hold that
// block's start: the locator tag and the magic, or the magic where the search
// began. Then the failure, whatever the step that met it calls it ("unexpected
// end of file", "missing COMP END", "checksum mismatch" of a trailer cut in
// two), is reported as "archive cut short". A failure with no block begun is
// the search's verdict on the bytes it skipped and keeps its message.
//
// Thread safety: none; each reader owns its watch.
#ifndef LIBVESK_ENDS_H
#define LIBVESK_ENDS_H

#include <cstring>

#include "libvesk/format.h"
#include "libvesk/libvesk.h"

namespace libvesk {

// Watches the bytes of a search and says whether a block's start was among
// them.
class HeaderWatch {
 public:
  // A search begins. atSearchStart: a magic right here starts a block
  // without a tag.
  void restart(bool atSearchStart) {
    n = 0;
    seen = false;
    bare = atSearchStart;
  }
  void take(int c) {
    if (seen || c < 0) return;
    ring[n % RING] = U8(c);
    ++n;
    if (bare && n == MAGIC && std::memcmp(ring, BLOCK_MAGIC, MAGIC) == 0) seen = true;
    if (n >= RING && c == U8(BLOCK_MAGIC[MAGIC - 1])) {
      bool tagged = true;
      for (int i = 0; i < RING && tagged; ++i) {
        const U8 want =
            i < LOCATOR_TAG_SIZE ? LOCATOR_TAG[i] : U8(BLOCK_MAGIC[i - LOCATOR_TAG_SIZE]);
        tagged = ring[(n - RING + i) % RING] == want;
      }
      seen = tagged;
    }
  }
  // A block's start was taken since the restart.
  bool begun() const { return seen; }

 private:
  static constexpr int MAGIC = 3;
  static constexpr int RING = LOCATOR_TAG_SIZE + MAGIC;
  U8 ring[RING] = {};
  long long n = 0;
  bool seen = false;
  bool bare = true;
};

// Whether a failure of kind, met after the input ended with a block begun, is
// reported as a cut archive.
inline bool cutShort(ErrorKind kind, bool begun) { return kind == ErrorKind::DATA && begun; }

}  // namespace libvesk

#endif  // LIBVESK_ENDS_H
