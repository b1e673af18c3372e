// Placeholder until the archive writer lands.
#include "libvesk/libvesk.h"

namespace libvesk {

struct Compressor::State {};
Compressor::Compressor() : s(new State) {}
Compressor::~Compressor() {}
void Compressor::setOutput(Writer*) {}
void Compressor::setInput(Reader*) {}
void Compressor::writeLocatorTag() { error("compression is not available yet"); }
void Compressor::beginBlock(int) { error("compression is not available yet"); }
void Compressor::beginBlock(const char*) { error("compression is not available yet"); }
void Compressor::beginSegment(const char*, const char*) { error("compression is not available yet"); }
void Compressor::writePostProcessing(const char*) { error("compression is not available yet"); }
bool Compressor::compress(int) { error("compression is not available yet"); }
void Compressor::finishSegment(const char*) { error("compression is not available yet"); }
void Compressor::finishBlock() { error("compression is not available yet"); }
void compressStream(Reader*, Writer*, int) { error("compression is not available yet"); }

}  // namespace libvesk
