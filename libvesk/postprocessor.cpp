// The post-processor's state machine over the decoded bytes of a block:
//
//   TYPE --0--> PASS
//   TYPE --1--> SIZE1 --lo--> SIZE2 --hi--> LOAD --L bytes--> RUN
//
// all within the block's first segment; an end of segment (-1) before PASS or
// RUN is an error. The program is kept in z in the layout of a model
// description with no components: hsize, hh, hm, ph, pm, n = 0, the COMP END
// byte at 7, 128 zero bytes, the code from position 136, then at least 130 zero
// bytes so that no jump of the machine can fetch outside the header.
#include "libvesk/postprocessor.h"

#include <cassert>

namespace libvesk {

namespace {

constexpr int PROGRAM_CEND = 8;                    // one past the COMP END byte
constexpr int PROGRAM_BEGIN = PROGRAM_CEND + 128;  // first byte of the code
constexpr int HEADER_SLACK = 300;                  // header bytes beyond the code's length
// The header's 16-bit hsize counts the code plus 6 bytes (hh .. COMP END).
constexpr int MAX_PROGRAM_SIZE = 65535 - 6;

}  // namespace

void PostProcessor::reset(int ph_, int pm_) {
  state = TYPE;
  programSize = 0;
  ph = ph_;
  pm = pm_;
  z.clear();
}

int PostProcessor::feed(int c) {
  assert(c >= -1 && c <= 255);
  switch (state) {
    case PASS:
      if (c >= 0) {
        const U8 byte = U8(c);
        feed(&byte, 1);
      }
      break;
    case RUN: z.run(c < 0 ? 0xFFFFFFFF : U32(c)); break;
    case TYPE:
      if (c < 0) error("Unexpected EOS");
      if (c == 0) {
        z.clear();
        state = PASS;
      } else if (c == 1) {
        state = SIZE1;
      } else {
        error("unknown post processing type");
      }
      break;
    case SIZE1:
      if (c < 0) error("Unexpected EOS");
      programSize = c;
      state = SIZE2;
      break;
    case SIZE2:
      if (c < 0) error("Unexpected EOS");
      programSize += 256 * c;
      // Loading ends after a byte is stored, so an empty program would never
      // end; a longer one than the 16-bit hsize can count cannot be described.
      if (programSize == 0) error("post processing program is empty");
      if (programSize > MAX_PROGRAM_SIZE) error("post processing program too big");
      z.header.resize(programSize + HEADER_SLACK);
      z.cend = PROGRAM_CEND;
      z.hbegin = z.hend = PROGRAM_BEGIN;
      z.header[4] = U8(ph);
      z.header[5] = U8(pm);
      state = LOAD;
      break;
    case LOAD: {
      if (c < 0) error("Unexpected EOS");
      z.header[z.hend++] = U8(c);
      if (z.hend - z.hbegin == programSize) {
        int hsize = z.cend - 2 + z.hend - z.hbegin;
        z.header[0] = U8(hsize & 255);
        z.header[1] = U8(hsize >> 8);
        z.initp();
        state = RUN;
      }
      break;
    }
  }
  return state;
}

void PostProcessor::feed(const U8* p, size_t size) {
  assert(state == PASS || state == RUN);
  if (state == RUN) {
    for (size_t i = 0; i < size; ++i) z.run(p[i]);
    return;
  }
  if (z.output) z.output->write(reinterpret_cast<const char*>(p), size);
  if (z.sha1) z.sha1->write(p, size);
}

}  // namespace libvesk
