// The choice of a built-in model description by level (the table itself is in
// models.h).
#include "libvesk/builtin/models.h"

#include "libvesk/libvesk.h"

namespace libvesk {

const char* builtinModel(int level) {
  if (level < 1) error("compression level must be at least 1");
  const char* p = BUILTIN_MODELS;
  for (int i = 1;; ++i) {
    const int hsize = (p[0] & 255) + 256 * (p[1] & 255);
    if (hsize == 0) error("compression level too high");
    if (i == level) return p;
    p += hsize + 2;
  }
}

}  // namespace libvesk
