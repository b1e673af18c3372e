// The choice of a built-in model description by level (the table itself is in
// models.h).
#include "libvesk/builtin/models.h"

#include <cstdio>
#include <cstdlib>

#include "libvesk/libvesk.h"
#include "libvesk/vm.h"

namespace libvesk {

const char* builtinModel(int level) {
  if (level < 1) error("compression level must be at least 1");
  if (level > BUILTIN_LEVELS) error("compression level too high");
  return BUILTIN_MODELS + builtinOffset(level);
}

int builtinLevels() { return BUILTIN_LEVELS; }

double builtinMemory(int level) {
  MemoryReader in(builtinModel(level));
  VESKL z;
  z.read(&in);
  return z.memory();
}

void impossibleLevel(int level) {
  std::fprintf(stderr, "libvesk: no built-in level %d to dispatch to\n", level);
  std::abort();
}

}  // namespace libvesk
