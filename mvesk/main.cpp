// mvesk: parallel VESK compressor. The entry only hands over to the driver,
// once descriptors 0 to 2 are sure to be open: nothing the program opens may
// become standard input or output by landing on a closed one.
#include "mvesk/driver.h"
#include "mvesk/platform.h"

int main(int argc, char** argv) {
  openStandardDescriptors();
  return mveskMain(argc, argv);
}
