// Storage for model tables; the library's only system-specific code.
#include <cstdlib>
#include <cstring>

#include "libvesk/array.h"

#if defined(__linux__)
#include <sys/mman.h>
#define VESK_MAPPED_TABLES 1
#endif

namespace libvesk {

namespace {

constexpr size_t ALIGN = 64;
#ifdef VESK_MAPPED_TABLES
constexpr size_t LARGE_PAGE = size_t(2) << 20;
// Blocks from this size on are mapped; smaller ones gain nothing from large
// pages.
constexpr size_t MAPPED = size_t(4) << 20;

size_t roundUp(size_t x, size_t unit) { return (x + unit - 1) / unit * unit; }

// A mapping of whole large pages at a large-page boundary: map one page more
// than needed, then return the parts before and after the aligned range.
void* mapTable(size_t bytes) {
  const size_t size = roundUp(bytes, LARGE_PAGE);
  if (size < bytes || size + LARGE_PAGE < size) return nullptr;
  void* p =
      mmap(nullptr, size + LARGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  char* base = static_cast<char*>(p);
  char* start = reinterpret_cast<char*>(roundUp(reinterpret_cast<uintptr_t>(base), LARGE_PAGE));
  if (start > base) munmap(base, size_t(start - base));
  char* end = start + size;
  if (base + size + LARGE_PAGE > end) munmap(end, size_t(base + size + LARGE_PAGE - end));
#ifdef MADV_HUGEPAGE
  madvise(start, size, MADV_HUGEPAGE);
#endif
  return start;
}
#endif

}  // namespace

void* allocateTable(size_t bytes) {
#ifdef VESK_MAPPED_TABLES
  if (bytes >= MAPPED) return mapTable(bytes);
#endif
  const size_t size = (bytes + ALIGN - 1) / ALIGN * ALIGN;
  if (size < bytes) return nullptr;
  void* p = std::aligned_alloc(ALIGN, size);
  if (p) std::memset(p, 0, size);
  return p;
}

void freeTable(void* block, size_t bytes) {
#ifdef VESK_MAPPED_TABLES
  if (bytes >= MAPPED) {
    munmap(block, roundUp(bytes, LARGE_PAGE));
    return;
  }
#endif
  (void)bytes;
  std::free(block);
}

}  // namespace libvesk
