// Predictor: the model of one block. It turns the contexts that the block's
// HCOMP program leaves in z.h into the probability that the next bit is a 1,
// and learns from every coded bit.
//
// Up to 255 components each predict in the stretched domain (-2048..2047, 64 x
// the log-odds); the last one's prediction, squashed to 0..32767, is the result.
// predict() and update(y) strictly alternate, one pair per coded bit; after the
// eighth bit of a byte update() runs the HCOMP program on z with that byte.
//
// A Predictor is bound to one VESKL object for its lifetime and used by one
// thread at a time.
#ifndef LIBVESK_PREDICTOR_H
#define LIBVESK_PREDICTOR_H

#include "libvesk/array.h"
#include "libvesk/libvesk.h"
#include "libvesk/tables.h"
#include "libvesk/vm.h"

namespace libvesk {

// One component's state; which fields are used depends on its type (see
// predictor.cpp for the table). The prediction and training steps that use
// them are in components.h.
struct Component {
  int limit = 0;
  int cxt = 0;  // used as unsigned where it indexes
  int a = 0, b = 0, c = 0;
  int stride = 0;  // MIX: the weights from one row of cm to the next
  Array<U32> cm;
  Array<U8> ht;
  Array<U16> a16;
  // All six integers 0, all three arrays freed.
  void reset();
};

class Predictor {
 public:
  explicit Predictor(VESKL& z);
  // Builds the components of a new block from z.header (and prepares z with
  // inith). Errors: "n must be 1..255 components", "unknown component type",
  // "MIX2 k >= i", "MIX2 j >= i", "MIX j >= i", "MIX m not in 1..i-j",
  // "ISSE j >= i", "SSE j >= i", "SSE start > limit*4", and those of Array.
  void init();
  // Probability that the next bit is 1, scaled by 32768 (0..32767).
  // Precondition: init() has run for the block; calls alternate with update().
  int predict();
  // Trains on the coded bit y (0 or 1); runs the HCOMP program after a byte.
  // Errors: those of VESKL::run.
  void update(int y);

  // The generic path of predict() and update(), which walks the description's
  // component records. It serves every valid description; code specialised for
  // a fixed component list must give identical results, and tests call these
  // directly to compare the two.
  int predictGeneric();
  void updateGeneric(int y);
  // The last step of every update, after all components have trained: moves
  // c8 and hmap4 on by bit y and, when a byte is complete, runs the HCOMP
  // program with it and starts the next byte.
  void advance(int y);

  // The built-in model (1..BUILTIN_LEVELS) whose specialised code predict() and
  // update() take, or 0 for the generic code. Set by init() from z.builtin
  // unless specialised code is off; tests may change it between blocks.
  int path = 0;
  // True when the fused loops take their build for wide vectors (set by
  // init() from wideVectorCode()).
  bool wide = false;
  int c8;      // bits of the current byte behind a leading 1 (1 at a boundary)
  int hmap4;   // position within the current nibble, see update()
  int p[256];  // each component's latest prediction, stretched
  VESKL& z;
  Component comp[256];
  int dt[1024];  // adaptation rate by count: 2 * (131072 / (2i + 3))
  Tables tables;
};

}  // namespace libvesk

#endif  // LIBVESK_PREDICTOR_H
