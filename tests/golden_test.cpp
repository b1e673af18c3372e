// Stored archives: for each input under golden/ and each level, the archive
// that compressStream makes must equal the stored one byte for byte, and the
// stored one must decompress to the input. Any change to the coder, the
// model's arithmetic, the context programs or the archive layout shows here.
//
// The data directory comes from VESK_TEST_DATA (CTest sets it). After an
// intended change of the format, run the test with VESK_UPDATE_GOLDEN=1 to
// rewrite the archives; it then fails, so that the rewrite cannot pass
// unnoticed, and the new files must be reviewed and committed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "libvesk/libvesk.h"
#include "support/testutil.h"

namespace {

using vesktest::Bytes;
using vesktest::VectorReader;
using vesktest::VectorWriter;

const char* const INPUTS[] = {"empty", "a", "sentence", "mixed"};
// The levels whose archives are stored: those of the format's first three
// descriptions, which every later table keeps.
constexpr int GOLDEN_LEVELS = 3;

bool readFile(const std::string& path, Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void writeFile(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Differences as "offset: expected got", the first few only.
std::string firstDifferences(const Bytes& expected, const Bytes& got) {
  std::string s = "sizes " + std::to_string(expected.size()) + " and " + std::to_string(got.size());
  int shown = 0;
  for (size_t i = 0; i < std::min(expected.size(), got.size()) && shown < 4; ++i) {
    if (expected[i] != got[i]) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "; at %zu: %02x != %02x", i, expected[i], got[i]);
      s += buf;
      ++shown;
    }
  }
  return s;
}

TEST(Golden, ArchivesMatchTheStoredBytes) {
  const char* dir = std::getenv("VESK_TEST_DATA");
  ASSERT_TRUE(dir != nullptr) << "set VESK_TEST_DATA to the tests/data directory";
  const bool update = std::getenv("VESK_UPDATE_GOLDEN") != nullptr;
  const std::string golden = std::string(dir) + "/golden/";
  for (const char* name : INPUTS) {
    Bytes input;
    ASSERT_TRUE(readFile(golden + name + ".txt", &input)) << name;
    for (int level = 1; level <= GOLDEN_LEVELS; ++level) {
      const std::string path = golden + name + "." + std::to_string(level) + ".vesk";
      SCOPED_TRACE(path);
      VectorReader in(input);
      VectorWriter archive;
      libvesk::compressStream(&in, &archive, level);
      if (update) {
        writeFile(path, archive.bytes);
        ADD_FAILURE() << "rewritten";
        continue;
      }
      Bytes stored;
      ASSERT_TRUE(readFile(path, &stored));
      EXPECT_TRUE(archive.bytes == stored) << firstDifferences(stored, archive.bytes);

      VectorReader storedIn(stored);
      VectorWriter out;
      libvesk::decompressStream(&storedIn, &out);
      EXPECT_TRUE(out.bytes == input) << "decompressed " << out.bytes.size() << " bytes";
    }
  }
}

}  // namespace
