// The switch between specialised and generic code for the built-in models.
// It is read once per block (when a model is prepared), so an atomic with
// relaxed order is enough: a block started after a change sees it.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "libvesk/libvesk.h"

namespace libvesk {

namespace {

bool specialisedByDefault() {
  const char* v = std::getenv("VESK_GENERIC");
  return v == nullptr || *v == 0 || std::strcmp(v, "0") == 0;
}

std::atomic<bool>& specialised() {
  static std::atomic<bool> on{specialisedByDefault()};
  return on;
}

}  // namespace

void setSpecialisedCode(bool on) { specialised().store(on, std::memory_order_relaxed); }

bool specialisedCode() { return specialised().load(std::memory_order_relaxed); }

}  // namespace libvesk
