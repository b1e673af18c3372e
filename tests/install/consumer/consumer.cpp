// A library user's program, built against an installed libvesk: it defines no
// error() of its own, round-trips a buffer at every level and prints what it
// sees, including the message of a damaged archive (which the library itself
// must not print).
#include <libvesk/libvesk.h>

#include <cstdio>
#include <exception>
#include <string>

int main() {
  std::printf("libvesk %s (%d.%d)\n", LIBVESK_VERSION_STRING, LIBVESK_VERSION_MAJOR,
              LIBVESK_VERSION_MINOR);
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i % 17) + " of a small text\n";
  std::string packed;
  for (int level = 1; level <= libvesk::builtinLevels(); ++level) {
    packed = libvesk::compressBuffer(text.data(), text.size(), level);
    std::string back = libvesk::decompressBuffer(packed.data(), packed.size(), 300e6);
    std::printf("level %d: %s\n", level,
                back == text && packed.size() < text.size() ? "round trip" : "FAILED");
  }
  packed[packed.size() - 2] ^= 1;  // in the stored SHA-1
  try {
    libvesk::decompressBuffer(packed.data(), packed.size());
    std::printf("damaged archive accepted\n");
  } catch (const std::exception& e) {
    std::printf("damaged archive: %s\n", e.what());
  }
  return 0;
}
