// Placeholder until the scheduler lands.
#include <cstdio>

#include "mvesk/driver.h"

void runJobs() {
  std::fprintf(stderr, "mvesk: compression and decompression are not available yet\n");
  anyFailure = true;
}
void finishRun(double) {}
std::string tempName(int) { return ""; }
