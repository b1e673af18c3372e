// Memory hints for large model tables; the library's only system-specific code.
#include "libvesk/array.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace libvesk {

void adviseLargeBlock(void* block, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Large pages are 2 MB; smaller blocks gain nothing. The advice applies to
  // whole pages inside the block, so the start is rounded up to a page.
  constexpr size_t LARGE = size_t(4) << 20;
  if (bytes < LARGE) return;
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(page - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

}  // namespace libvesk
