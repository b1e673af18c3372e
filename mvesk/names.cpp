// The names of outputs (names.h). Both kinds of separator count, so that a
// name stored on one system is taken apart the same way on any other.
#include "mvesk/names.h"

namespace {

bool isSlash(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string stripDir(const std::string& path) {
  size_t n = path.size();
  if (n == 0 || isSlash(path[n - 1])) return "";
  for (size_t i = n - 1; i-- > 1;)
    if (isSlash(path[i])) return path.substr(i + 1);
  if (n >= 2 && path[1] == ':') return path.substr(2);
  if (isSlash(path[0])) return path.substr(1);
  return path;
}

bool safeStoredName(const std::string& stored, Mode mode, std::string* path) {
  std::string name;
  if (mode == Mode::EXTRACT_PATHS) {
    // Keep the stored directories, but only below the current directory: drop
    // any root or drive prefix, then refuse a way up.
    size_t i = 0;
    for (;;) {
      size_t j = i;
      if (j + 1 < stored.size() && stored[j + 1] == ':' &&
          ((stored[j] >= 'A' && stored[j] <= 'Z') || (stored[j] >= 'a' && stored[j] <= 'z')))
        j += 2;
      while (j < stored.size() && isSlash(stored[j])) ++j;
      if (j == i) break;
      i = j;
    }
    name = stored.substr(i);
    size_t begin = 0;
    while (begin <= name.size()) {
      size_t end = begin;
      while (end < name.size() && !isSlash(name[end])) ++end;
      if (name.compare(begin, end - begin, "..") == 0) return false;
      begin = end + 1;
    }
  } else {
    name = stripDir(stored);
  }
  std::string file = stripDir(name);
  if (file.empty() || file == "." || file == "..") return false;
  *path = name;
  return true;
}

std::string decompressedName(const std::string& archive) {
  const std::string ext = ".vesk";
  size_t n = archive.size();
  if (n > ext.size() && archive.compare(n - ext.size(), ext.size(), ext) == 0)
    return archive.substr(0, n - ext.size());
  return archive + ".out";
}
