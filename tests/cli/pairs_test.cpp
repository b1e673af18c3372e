// Decompression jobs two to a thread, end to end: a run that has more blocks
// than threads decodes two of them together on one thread, and every output
// is exactly what each job gives alone: at every level, under -d, -c -d, -e
// and -x, with a damaged block in a pair (the failing job says so once, in
// its own context, and the other output is exact), and under the memory
// limit, which counts both jobs of a pair. Whether a pair formed is told by
// the scheduler's -v line "Pairing jobs I and J on one thread".
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/archives.h"
#include "cli/runner.h"

namespace {

using clitest::count;
using clitest::Item;
using clitest::readFile;
using clitest::Result;
using clitest::run;
using clitest::someBytes;
using clitest::TempDir;
using clitest::writeFile;

const char* const PAIRING = "Pairing jobs ";

// Text with runs and repeats in it, so that every component of a model has
// something to learn, n bytes.
std::string mixedBytes(size_t n, unsigned seed) {
  std::string s;
  for (unsigned k = 0; s.size() < n; ++k) {
    s += someBytes(200, seed + k);
    s += std::string(40 + k % 7, char('A' + k % 5));
    s += s.substr(s.size() / 3, 90);
  }
  s.resize(n);
  return s;
}

TEST(Pairs, DecodeExactlyWhatJobsAloneDecode) {
  struct Case {
    int level;
    size_t blocks;  // of 1000 bytes
    std::vector<std::string> args;
    bool pairs;  // a pair must form
  };
  // Level 3 needs 247 MB a block, so that two fit under the default limit
  // only as one pair with one thread.
  const std::vector<Case> cases = {
      {1, 16, {"-t1"}, true},      {1, 16, {"-t2"}, true},       {1, 16, {"-t4"}, true},
      {1, 3, {"-t3"}, false},      {1, 16, {"-c", "-t4"}, true}, {2, 5, {"-t1"}, true},
      {2, 5, {"-t2"}, true},       {2, 5, {"-c", "-t1"}, true},  {3, 3, {"-t1"}, true},
      {3, 3, {"-c", "-t1"}, true}, {3, 3, {"-t2"}, false},
  };
  int levels = 0;  // the highest level the cases name
  for (const Case& c : cases) levels = std::max(levels, c.level);
  for (int level = 1; level <= levels; ++level) {
    TempDir dir;
    const std::string data = mixedBytes(16000, unsigned(level));
    for (const Case& c : cases) {
      if (c.level != level) continue;
      const std::string input = data.substr(0, 1000 * c.blocks - 300);  // the last one short
      writeFile(dir / "f", input);
      Result made = run(dir.path, {"-" + std::to_string(level), "-f", "-b1000", "f"});
      ASSERT_EQ(made.status, 0) << made.err;
      ASSERT_EQ(clitest::blockStarts(readFile(dir / "f.vesk")).size(), c.blocks);
      std::vector<std::string> args = {"-d", "-k", "-v"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.push_back("f.vesk");
      const std::string what =
          "level " + std::to_string(level) + " " + c.args.back() + (c.args.size() > 1 ? " -c" : "");
      Result r = run(dir.path, args);
      EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
      const std::string out = c.args[0] == "-c" ? r.out : readFile(dir / "f");
      EXPECT_TRUE(out == input) << what << ": " << out.size() << " bytes, " << input.size()
                                << " expected";
      EXPECT_EQ(count(r.err, PAIRING) > 0, c.pairs) << what << "\n" << r.err;
      std::remove((dir / "f").c_str());
    }
  }
}

// Blocks: a's first 1000 bytes; a's last 500 and b's first 500; b's last
// 200: a pair switches files inside a job and appends to both.
TEST(Pairs, ExtractEveryStoredFile) {
  TempDir dir;
  const std::string a = mixedBytes(1500, 1), b = mixedBytes(700, 2);
  std::filesystem::create_directory(dir / "d1");
  writeFile(dir / "d1/a.txt", a);
  writeFile(dir / "b.txt", b);
  Result made = run(dir.path, {"-c", "-1", "-b1000", "d1/a.txt", "b.txt"});
  ASSERT_EQ(made.status, 0) << made.err;
  writeFile(dir / "all.vesk", made.out);
  for (const char* mode : {"-x", "-e"}) {
    TempDir out;
    std::filesystem::create_directory(out / "d1");
    Result r = run(out.path, {mode, "-v", "-t1", dir / "all.vesk"});
    EXPECT_EQ(r.status, 0) << mode << "\n" << r.err;
    EXPECT_GE(count(r.err, PAIRING), 1u) << mode << "\n" << r.err;
    EXPECT_TRUE(readFile(out / (mode[1] == 'x' ? "d1/a.txt" : "a.txt")) == a) << mode;
    EXPECT_TRUE(readFile(out / "b.txt") == b) << mode;
  }
}

// Two blocks, one file each, at level 1; one of them damaged. With one
// thread they are a pair, with two each job has its own thread, as before
// pairs existed: both runs must say the same, exit the same, and leave the
// same files, the undamaged block's file exact.
TEST(Pairs, ADamagedBlockFailsAloneInItsOwnContext) {
  const std::string a = mixedBytes(6000, 3), b = mixedBytes(5000, 4);
  const std::string good = clitest::makeArchive({{{"a", "", a}}, {{"b", "", b}}});
  const std::vector<size_t> starts = clitest::blockStarts(good);
  ASSERT_EQ(starts.size(), 2u);
  const size_t ends[2] = {starts[1], good.size()};
  struct Row {
    const char* what;
    size_t block;         // damaged, from 0
    bool data;            // the coded data, which fails while it decodes; else the checksum
    std::string message;  // after "x.vesk: block N: "
  } rows[] = {
      {"the first block's data", 0, true, "archive corrupted"},
      {"the second block's data", 1, true, "archive corrupted"},
      {"the first block's checksum", 0, false, "checksum mismatch"},
      {"the second block's checksum", 1, false, "checksum mismatch"},
  };
  for (const Row& row : rows) {
    std::string bad = good;
    if (row.data) {
      const size_t middle = (starts[row.block] + ends[row.block]) / 2;
      for (size_t p = middle; p < middle + 8; ++p) bad[p] = char(bad[p] ^ 0x5a);
    } else {
      bad[ends[row.block] - 2] ^= 1;  // the stored SHA-1's last byte
    }
    const std::string line =
        "x.vesk: block " + std::to_string(row.block + 1) + ": " + row.message + "\n";
    Result results[2];
    std::vector<std::string> left[2];
    for (int threads = 1; threads <= 2; ++threads) {
      for (bool verbose : {true, false}) {
        TempDir dir, tmp;
        clitest::ScopedEnv env("TMPDIR", tmp.path.c_str());
        writeFile(dir / "x.vesk", bad);
        std::vector<std::string> args = {"-x", "-t" + std::to_string(threads), "x.vesk"};
        if (verbose) args.insert(args.begin(), "-v");
        Result r = run(dir.path, args);
        EXPECT_EQ(clitest::listDir(tmp.path), std::vector<std::string>{}) << row.what;
        if (verbose) {
          EXPECT_EQ(count(r.err, "Pairing jobs 0 and 1 on one thread\n"), threads == 1 ? 1u : 0u)
              << row.what << "\n"
              << r.err;
          continue;
        }
        EXPECT_EQ(r.status, 1) << row.what << " -t" << threads << "\n" << r.err;
        EXPECT_EQ(count(r.err, line), 1u) << row.what << " -t" << threads << "\n" << r.err;
        // The undamaged block's file is exact; of the damaged one's nothing
        // checked, so nothing stays in it (where it stays at all).
        const std::string& kept = row.block == 0 ? b : a;
        EXPECT_TRUE(readFile(dir / (row.block == 0 ? "b" : "a")) == kept) << row.what;
        EXPECT_EQ(readFile(dir / (row.block == 0 ? "a" : "b")), "") << row.what;
        results[threads - 1] = r;
        left[threads - 1] = clitest::listDir(dir.path);
      }
    }
    EXPECT_EQ(results[0].status, results[1].status) << row.what;
    EXPECT_EQ(results[0].err, results[1].err) << row.what;
    EXPECT_EQ(left[0], left[1]) << row.what;
  }
}

// Both jobs of a pair count against -m: no pair forms where both do not fit,
// nor where the pair would keep a thread from a job that memory allows.
TEST(Pairs, MemoryLimitCountsBothJobsOfAPair) {
  struct Case {
    std::vector<std::string> args;
    size_t blocks;  // level 2, 112 MB each
    size_t pairs;
  };
  const std::vector<Case> cases = {
      {{"-t1", "-m200"}, 2, 0},  // 224 MB do not fit
      {{"-t1", "-m224"}, 2, 1},
      {{"-t4", "-m500"}, 6, 0},  // four threads get a block each
      {{"-t2", "-m500"}, 6, 2},  // two pairs (448 MB), then a pair or two alone
  };
  TempDir dir;
  const std::string data = mixedBytes(6000, 5);
  for (const Case& c : cases) {
    const std::string input = data.substr(0, 1000 * c.blocks);
    writeFile(dir / "f", input);
    ASSERT_EQ(run(dir.path, {"-2", "-b1000", "f"}).status, 0);
    std::vector<std::string> args = {"-d", "-v"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("f.vesk");
    Result r = run(dir.path, args);
    const std::string what = c.args[0] + " " + c.args[1];
    EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
    EXPECT_TRUE(readFile(dir / "f") == input) << what;
    if (c.pairs == 0)
      EXPECT_EQ(count(r.err, PAIRING), 0u) << what << "\n" << r.err;
    else
      EXPECT_GE(count(r.err, PAIRING), c.pairs) << what << "\n" << r.err;
  }
}

}  // namespace
