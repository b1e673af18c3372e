// The switches between specialised and generic code for the built-in models,
// and between the builds of the fused loops. They are read once per block
// (when a model is prepared), so atomics with relaxed order are enough: a
// block started after a change sees it.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "libvesk/builtin/specialised.h"
#include "libvesk/compiler.h"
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

bool wideVectorsAvailable() {
#if VESK_WIDE_VECTORS
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

std::atomic<bool>& wide() {
  static std::atomic<bool> on{wideVectorsAvailable()};
  return on;
}

}  // namespace

void setWideVectorCode(bool on) {
  wide().store(on && wideVectorsAvailable(), std::memory_order_relaxed);
}

bool wideVectorCode() { return wide().load(std::memory_order_relaxed); }

void setSpecialisedCode(bool on) { specialised().store(on, std::memory_order_relaxed); }

bool specialisedCode() { return specialised().load(std::memory_order_relaxed); }

}  // namespace libvesk
