// The end of a run (assemble.cpp), on the main thread after every worker
// ended.
#ifndef MVESK_ASSEMBLE_H
#define MVESK_ASSEMBLE_H

#include "mvesk/run.h"

// Appends later parts to their outputs, deletes replaced inputs, prints the
// summary under -v, removes the run's temporary directory.
void finishRun(Run& run, double startTime);

#endif  // MVESK_ASSEMBLE_H
