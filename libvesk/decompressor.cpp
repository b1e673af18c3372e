// Placeholder until the archive reader lands.
#include "libvesk/libvesk.h"

namespace libvesk {

struct Decompressor::State {};
Decompressor::Decompressor() : s(new State) {}
Decompressor::~Decompressor() {}
void Decompressor::setInput(Reader*) {}
void Decompressor::setOutput(Writer*) {}
void Decompressor::setHasher(SHA1*) {}
void Decompressor::setMemoryLimit(double) {}
bool Decompressor::seekBlock(double*) { error("decompression is not available yet"); }
int Decompressor::builtinModel() const { return 0; }
bool Decompressor::nextSegment(Writer*) { error("decompression is not available yet"); }
void Decompressor::readSegmentComment(Writer*) { error("decompression is not available yet"); }
bool Decompressor::decompress(int) { error("decompression is not available yet"); }
void Decompressor::readSegmentTrailer(char*) { error("decompression is not available yet"); }
void decompressStream(Reader*, Writer*) { error("decompression is not available yet"); }

}  // namespace libvesk
