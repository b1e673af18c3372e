// File housekeeping at the end of a run (housekeeping.cpp): deleting inputs
// and temporary files, appending a temporary file to its output. On the main
// thread only.
#ifndef MVESK_HOUSEKEEPING_H
#define MVESK_HOUSEKEEPING_H

#include <string>

#include "mvesk/run.h"

// True when the file can be opened for reading.
bool exists(const std::string& name);
// Removes the file, under -v with "Deleting %s" first; a file the system will
// not remove sets run.anyFailure.
void deleteFile(Run& run, const std::string& name);
// Appends from to to (below the current directory only when stored) and then
// deletes from; on failure prints the system's message, leaves to as it was
// before and returns false. Messages name to as *shownTo when given (the
// output whose bytes wait in to).
bool append(Run& run, const std::string& to, const std::string& from, bool stored = false,
            const std::string* shownTo = nullptr);

#endif  // MVESK_HOUSEKEEPING_H
