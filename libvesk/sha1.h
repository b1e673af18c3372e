// The SHA-1 compression function over whole 64-byte blocks, in two builds:
// portable C++, and one for x86-64 processors with the SHA extensions, which
// does four rounds per instruction. SHA1 (libvesk.h) uses the faster one that
// the processor has; both are here for the tests that hold them to each other.
#ifndef LIBVESK_SHA1_H
#define LIBVESK_SHA1_H

#include <cstddef>

#include "libvesk/libvesk.h"

namespace libvesk {

// Updates the chaining values state[0..4] with the blocks 64-byte blocks at
// p, each read as sixteen big-endian words.
typedef void (*SHA1Blocks)(U32* state, const U8* p, size_t blocks);

void sha1BlocksPortable(U32* state, const U8* p, size_t blocks);
// Null when the processor (or the build) has no SHA extensions.
SHA1Blocks sha1BlocksExtensions();
// The build that SHA1 uses: the extensions' when there are any.
SHA1Blocks sha1Blocks();

}  // namespace libvesk

#endif  // LIBVESK_SHA1_H
