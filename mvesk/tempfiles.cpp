// The run's temporary files: one per job with part > 0, holding that job's
// block until it is appended to the output.
//
// They live in a directory of their own, made for this run under TMPDIR (else
// TEMP, else /tmp) with a name nobody could predict and access for this user
// only, so nobody else can plant a file or a link where a job will write. The
// job that writes a temporary file and the step that appends it both derive
// its name from the job's id alone.
//
// tempDir is written by the main thread only, before the first worker starts
// and after the last one ended, holding dirMutex; workers only read it. The
// signal watcher reads it holding dirMutex to remove the directory at once.
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "mvesk/driver.h"
#include "mvesk/files.h"
#include "mvesk/messages.h"
#include "mvesk/platform.h"

namespace {

std::string tempDir;  // "" while the run has no temporary directory
std::mutex dirMutex;

// The value of an environment variable, or nullptr when it is unset or empty.
const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

bool makeTempDir() {
  assert(tempDir.empty());
  const char* base = environment("TMPDIR");
  if (!base) base = environment("TEMP");
  if (!base) base = "/tmp";
  std::lock_guard<std::mutex> lock(dirMutex);
  tempDir = makePrivateDir(base, "mvesk");
  if (tempDir.empty()) {
    int err = errno;
    saySystemError(printable(base), err);
    return false;
  }
  return true;
}

bool haveTempDir() { return !tempDir.empty(); }

std::string tempName(int id) {
  assert(haveTempDir());
  return tempDir + "/mvesktmp" + itos(processId()) + "_" + itos(id);
}

void removeTempDir() {
  std::lock_guard<std::mutex> lock(dirMutex);
  if (tempDir.empty()) return;
  if (!removeDir(tempDir)) {
    int err = errno;
    saySystemError(printable(tempDir), err);
  }
  tempDir.clear();
}

void removeTempDirNow() {
  std::lock_guard<std::mutex> lock(dirMutex);
  if (!tempDir.empty()) removeDirAndFiles(tempDir);
}
