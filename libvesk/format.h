// Byte values of the archive format, shared by the writer, the reader and tests.
//
// A block is: [locator tag] "vSK" level machine description segments END_OF_BLOCK.
// A segment is: SEGMENT_START name 0 comment 0 0(reserved) coded-data 0 0 0 0
// followed by CHECKSUM_FOLLOWS and 20 SHA-1 bytes, or NO_CHECKSUM alone.
#ifndef LIBVESK_FORMAT_H
#define LIBVESK_FORMAT_H

#include "libvesk/component_types.h"
#include "libvesk/libvesk.h"

namespace libvesk {

// Written just before a block header so that a reader can find the block among
// arbitrary bytes. A search starts as though these bytes had just been read.
constexpr int LOCATOR_TAG_SIZE = 13;
constexpr U8 LOCATOR_TAG[LOCATOR_TAG_SIZE] = {0x37, 0x6B, 0x53, 0x74, 0xA0, 0x31, 0x83,
                                              0xD3, 0x8C, 0xB2, 0x28, 0xB0, 0xD3};
constexpr char BLOCK_MAGIC[3] = {'v', 'S', 'K'};
constexpr int FORMAT_LEVEL = 1;  // the only level this format defines
constexpr int MACHINE_TYPE = 1;  // the only machine this format defines

constexpr int SEGMENT_START = 0x01;
constexpr int END_OF_BLOCK = 0xFF;
constexpr int END_OF_SEGMENT_ZEROS = 4;  // four zero bytes end the coded data
constexpr int CHECKSUM_FOLLOWS = 0xFD;
constexpr int NO_CHECKSUM = 0xFE;
constexpr int CHECKSUM_SIZE = 20;

// First decoded byte of a block: what post-processing the block uses.
constexpr int POST_NONE = 0;     // decoded bytes are the data
constexpr int POST_PROGRAM = 1;  // a 2-byte length and a program follow

// The bytes of a model description in stream form, p at its first byte: the
// two-byte little-endian hsize, which counts the bytes after itself, plus
// those two. Takes char or U8 bytes; a char read as -1 counts as 255.
template <typename T>
constexpr int descriptionSize(const T* p) {
  return (int(p[0]) & 255) + 256 * (int(p[1]) & 255) + 2;
}

}  // namespace libvesk

#endif  // LIBVESK_FORMAT_H
