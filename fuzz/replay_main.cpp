// Runs a fuzz target over the files named on the command line, so that its seed
// corpus is replayed by the ordinary test suite without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    FILE* f = std::fopen(argv[i], "rb");
    if (!f) {
      std::perror(argv[i]);
      return 1;
    }
    std::vector<uint8_t> data;
    for (int c; (c = std::getc(f)) != EOF;) data.push_back(uint8_t(c));
    std::fclose(f);
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  std::printf("replayed %d inputs\n", argc - 1);
  return 0;
}
