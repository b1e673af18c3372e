// PostProcessor: what becomes of the decoded bytes of a block.
//
// The first decoded byte of a block selects: 0, pass every later byte through;
// 1, a 2-byte length L and L bytes of machine code follow, and every later byte
// is run through that program, whose `out` instructions produce the data. Either
// way every resulting byte goes to the output and to the SHA1, which are set on
// the machine z and are not owned.
#ifndef LIBVESK_POSTPROCESSOR_H
#define LIBVESK_POSTPROCESSOR_H

#include "libvesk/libvesk.h"
#include "libvesk/vm.h"

namespace libvesk {

class PostProcessor {
 public:
  enum State { TYPE, PASS, SIZE1, SIZE2, LOAD, RUN };

  // Starts a block whose post-processing machine has 2^ph words and 2^pm bytes.
  void reset(int ph, int pm);
  // c: a decoded byte, or -1 for the end of a segment. Returns the new state.
  // Errors: "Unexpected EOS", "unknown post processing type",
  // "post processing program is empty", "post processing program too big",
  // and those of running the program.
  int feed(int c);
  // The decoded bytes p[0..size) of a block whose selection is complete (state
  // PASS or RUN), as size calls of feed would take them: passed through as
  // one span, or run through the program byte by byte.
  void feed(const U8* p, size_t size);
  int getState() const { return state; }

  State state = TYPE;
  int programSize = 0;
  int ph = 0, pm = 0;
  VESKL z;
};

}  // namespace libvesk

#endif  // LIBVESK_POSTPROCESSOR_H
