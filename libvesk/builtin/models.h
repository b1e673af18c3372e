// The three built-in model descriptions (levels 1 fast, 2 mid, 3 max), each in
// stream form (2-byte hsize, then hsize bytes), back to back, ended by an hsize
// of 0. The writer copies the chosen one into every block it writes, so these
// bytes decide the archives the program produces.
#ifndef LIBVESK_BUILTIN_MODELS_H
#define LIBVESK_BUILTIN_MODELS_H

namespace libvesk {

constexpr int BUILTIN_MODELS_SIZE = 299;
extern const char BUILTIN_MODELS[BUILTIN_MODELS_SIZE];

// The description of built-in model level, in stream form. Errors:
// "compression level must be at least 1", "compression level too high".
const char* builtinModel(int level);

}  // namespace libvesk

#endif  // LIBVESK_BUILTIN_MODELS_H
