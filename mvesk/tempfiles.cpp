// The run's temporary files (see tempfiles.h).
//
// They live in a directory of their own, made for this run under TMPDIR (else
// TEMP, else /tmp) with a name nobody could predict and access for this user
// only, so nobody else can plant a file or a link where a job will write. The
// job that writes a temporary file and the step that appends it both derive
// its name from the job's id alone.
#include "mvesk/tempfiles.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "mvesk/files.h"
#include "mvesk/messages.h"
#include "mvesk/platform.h"

namespace {

// The value of an environment variable, or nullptr when it is unset or empty.
const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

bool TempFiles::make() {
  assert(dir.empty());
  const char* base = environment("TMPDIR");
  if (!base) base = environment("TEMP");
  if (!base) base = "/tmp";
  std::lock_guard<std::mutex> lock(mutex);
  dir = makePrivateDir(base, "mvesk");
  if (dir.empty()) {
    int err = errno;
    saySystemError(printable(base), err);
    return false;
  }
  return true;
}

std::string TempFiles::name(int id) const {
  assert(exists());
  return dir + "/mvesktmp" + itos(processId()) + "_" + itos(id);
}

void TempFiles::remove() {
  std::lock_guard<std::mutex> lock(mutex);
  if (dir.empty()) return;
  if (!removeDir(dir)) {
    int err = errno;
    saySystemError(printable(dir), err);
  }
  dir.clear();
}

void TempFiles::removeNow() {
  std::lock_guard<std::mutex> lock(mutex);
  if (!dir.empty()) removeDirAndFiles(dir);
}
