// File helpers of the program: the size of an open file, absolute positioning
// of an open input on 64-bit offsets, and decimal text of 64-bit numbers.
//
// Inputs and archives may exceed 4 GiB, so sizes and offsets are always 64-bit
// here, whatever the width of long. The functions keep no state; each may be
// called on any thread for a stream that thread owns.
#include "mvesk/files.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#define fileno _fileno
#define fstat _fstat64
typedef struct __stat64 StatBuffer;
#else
#include <unistd.h>
typedef struct stat StatBuffer;
static_assert(sizeof(off_t) >= 8, "64-bit file offsets are needed for large files");
#endif

int64_t fileSize(FILE* f) {
  StatBuffer st;
  if (fstat(fileno(f), &st) != 0) return -1;
  // Only a regular file has a size that can be planned on. A pipe or a device
  // reports 0, which would plan an empty slice and then delete the input;
  // a directory cannot be read at all.
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = ESPIPE;
    return -1;
  }
  return int64_t(st.st_size);
}

bool fseek64(FILE* f, int64_t offset) {
  // Rewinding drops the buffer and the end-of-file and error flags; the seek
  // through stdio then moves the system position and keeps stdio's idea of
  // the position consistent with it, so the next getc reads at offset.
  rewind(f);
#ifdef _WIN32
  return _fseeki64(f, offset, SEEK_SET) == 0;
#else
  return fseeko(f, off_t(offset), SEEK_SET) == 0;
#endif
}

std::string itos(int64_t x) {
  if (x == 0) return "0";
  // Negate in unsigned arithmetic so that the most negative value works too.
  uint64_t u = x < 0 ? 0 - uint64_t(x) : uint64_t(x);
  char buf[24];
  int n = sizeof buf;
  while (u > 0) {
    buf[--n] = char('0' + u % 10);
    u /= 10;
  }
  if (x < 0) buf[--n] = '-';
  return std::string(buf + n, sizeof buf - size_t(n));
}
