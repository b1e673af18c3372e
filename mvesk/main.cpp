// mvesk: parallel VESK compressor. The entry only hands over to the driver.
#include "mvesk/driver.h"

int main(int argc, char** argv) { return mveskMain(argc, argv); }
