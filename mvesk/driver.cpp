// Placeholder until the entry lands.
#include "mvesk/driver.h"

Settings settings;
std::vector<Job> jobs;
std::atomic<bool> anyFailure{false};

int mveskMain(int, char**) { return 1; }
