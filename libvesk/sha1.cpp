// Placeholder until SHA-1 lands.
#include "libvesk/libvesk.h"

namespace libvesk {
void SHA1::reset() { bitsLow = bitsHigh = 0; }
void SHA1::compressBlock() {}
const char* SHA1::digest() { return result; }
}  // namespace libvesk
