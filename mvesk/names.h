// The names of outputs: what -d calls an archive's output, and where a name
// stored in an archive may be written under -e and -x. Pure functions of
// their arguments, safe on any thread.
#ifndef MVESK_NAMES_H
#define MVESK_NAMES_H

#include <string>

#include "mvesk/settings.h"

// The file-name part of a path (drive prefix and directories dropped).
std::string stripDir(const std::string& path);
// Where a name stored in an archive may be written under -x (mode
// EXTRACT_PATHS: the stored path without any root or drive prefix, refused
// when a component is "..") or -e (any other mode: the file part alone).
// Refused as well when the file part is empty, "." or "..". Sets *path and
// returns true when the name is usable; returns false and leaves *path alone
// when it is refused.
bool safeStoredName(const std::string& stored, Mode mode, std::string* path);
// The output of -d for an archive name: the name without ".vesk" when it is
// longer than that ending, else the name followed by ".out".
std::string decompressedName(const std::string& archive);

#endif  // MVESK_NAMES_H
