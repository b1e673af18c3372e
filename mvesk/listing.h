// The listing of -l (listing.cpp), on the main thread.
#ifndef MVESK_LISTING_H
#define MVESK_LISTING_H

#include <string>

// Lists one archive ("" is standard input) on standard output; false when it
// could not be opened or listed to its end, or holds no block.
bool listArchive(const std::string& filename);

#endif  // MVESK_LISTING_H
