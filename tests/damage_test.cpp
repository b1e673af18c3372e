// The damage campaign through the library's one-call readers. Archives laid
// out as the program writes them (one file cut into blocks; two files under
// -c, so that a block ends one file and starts the next; three files of one
// block each) are damaged in every way the table knows: every bit of every
// block's locator tag and header flipped, random single-bit flips (seeded by
// GoogleTest's seed, which failures show), each block removed, adjacent blocks
// swapped, and a cut at every offset. decompressBuffer and decompressStream
// must each return exactly what was stored or fail with an error; what
// decompressStream wrote before it failed does not count (its caller learns
// of the failure). The only other success allowed is for a copy that is itself
// a sound archive of whole blocks (see support/damage.h).
//
// Building a block's model takes milliseconds (the level-1 tables are tens of
// megabytes), so the whole table runs on one archive of three blocks and a
// representative part of it on the others; the program's campaign
// (cli/damage_test.cpp) runs representative parts through mvesk.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libvesk/libvesk.h"
#include "support/damage.h"
#include "support/testutil.h"

namespace {

using damage::Archive;
using damage::Case;

std::string viaBuffer(const std::string& a) {
  return libvesk::decompressBuffer(a.data(), a.size());
}

std::string viaStream(const std::string& a) {
  vesktest::VectorReader in(vesktest::toBytes(a));
  vesktest::VectorWriter out;
  libvesk::decompressStream(&in, &out);
  return vesktest::toString(out.bytes);
}

// Runs every case through read in a few child processes and reports the
// first wrong outcomes by case, then how many there were. Building a block's
// model costs a few milliseconds, most of it the system handing out its
// tables, and threads of one process would wait on each other for that; child
// processes do not. Each child writes "INDEX VERDICT" lines for its wrong
// outcomes to a pipe; a child that dies (a sanitizer's report, a crash) fails
// the test.
void campaign(const Archive& a, const std::vector<Case>& table, const char* reader,
              std::string (*read)(const std::string&)) {
  ASSERT_EQ(read(a.bytes), a.all()) << reader << " on the undamaged archive";
  const size_t children = 6;
  std::vector<int> pipes;
  std::vector<pid_t> pids;
  for (size_t k = 0; k < children; ++k) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0) << "fork failed";
    if (pid == 0) {
      close(fds[0]);
      for (size_t i = k; i < table.size(); i += children) {
        std::string out;
        bool threw = false;
        try {
          out = read(table[i].bytes);
        } catch (const char*) {
          threw = true;
        }
        const std::string verdict = damage::judgeJoined(a, table[i], threw, out);
        if (verdict.empty()) continue;
        const std::string line = std::to_string(i) + " " + verdict + "\n";
        for (size_t done = 0; done < line.size();) {
          const ssize_t n = write(fds[1], line.data() + done, line.size() - done);
          if (n <= 0) _exit(3);
          done += size_t(n);
        }
      }
      _exit(0);
    }
    close(fds[1]);
    pipes.push_back(fds[0]);
    pids.push_back(pid);
  }
  std::vector<std::string> verdicts(table.size());
  for (size_t k = 0; k < children; ++k) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipes[k], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(pipes[k]);
    int status = 0;
    waitpid(pids[k], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << reader << ": the child running cases " << k << ", " << k + children
        << "... ended abnormally (status " << status << ")";
    for (size_t p = 0, e; (e = text.find('\n', p)) != std::string::npos; p = e + 1) {
      const size_t blank = text.find(' ', p);
      verdicts[std::stoul(text.substr(p, blank - p))] = text.substr(blank + 1, e - blank - 1);
    }
  }
  int wrong = 0;
  for (size_t i = 0; i < table.size(); ++i)
    if (!verdicts[i].empty() && ++wrong <= 8)
      ADD_FAILURE() << reader << ", " << table[i].name << ": " << verdicts[i];
  EXPECT_EQ(wrong, 0) << reader << ": wrong successes among " << table.size() << " cases";
}

unsigned testSeed() { return unsigned(::testing::UnitTest::GetInstance()->random_seed()); }

// A representative part of the damage table (damage.h; the low and high bit
// of the tag and header bytes, 30 random flips) through both readers.
void representativeCampaign(const Archive& a) {
  const unsigned seed = testSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  const std::vector<Case> table =
      damage::representativeCases(a, damage::LOW_AND_HIGH_BIT, 30, seed);
  campaign(a, table, "decompressBuffer", viaBuffer);
  campaign(a, table, "decompressStream", viaStream);
}

// One file in three blocks: the first holds the named segment, the other two
// continue it; three blocks hold every place a block can stand (first, between
// two others, last), and more would only repeat the middle one at the cost of
// more models built. decompressBuffer runs the whole table, decompressStream
// (which reads the same way but checks as it goes) a representative part.
TEST(DamageCampaign, OneFileInThreeBlocks) {
  const Archive a = damage::programArchive({{"f", damage::text(1200)}}, 400);
  ASSERT_EQ(a.count(), 3u);
  const unsigned seed = testSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  campaign(a, damage::everyCase(a, 100, seed), "decompressBuffer", viaBuffer);
  campaign(a, damage::representativeCases(a, damage::EVERY_TAG_BIT, 30, seed), "decompressStream",
           viaStream);
}

// Two files under -c: the middle block ends the first file with a
// continuation segment and starts the second with a named one.
TEST(DamageCampaign, TwoFilesConcatenatedAcrossBlocks) {
  // Blocks: A 0..399; A 400..599 and B 0..199; B 200..599.
  const Archive a =
      damage::programArchive({{"A", damage::text(600, 2)}, {"B", damage::text(600, 3)}}, 400);
  ASSERT_EQ(a.count(), 3u);
  ASSERT_EQ(a.blocks[1].size(), 2u);
  representativeCampaign(a);
}

// Files of one block each: no continuation segment shows that a block before
// it is missing, only the damaged block itself can.
TEST(DamageCampaign, ThreeFilesOfOneBlockEach) {
  const Archive a = damage::programArchive(
      {{"A", damage::text(400, 4)}, {"B", damage::text(400, 5)}, {"C", damage::text(200, 6)}}, 400);
  ASSERT_EQ(a.count(), 3u);
  representativeCampaign(a);
}

// Through the stream object, in chunks of 1000 bytes.
std::string viaStreamObject(const std::string& a) {
  libvesk::StreamDecompressor d;
  std::string out;
  for (size_t at = 0; at < a.size(); at += 1000)
    out += d.decompress(a.data() + at, std::min<size_t>(1000, a.size() - at));
  out += d.finish();
  return out;
}

// Bytes inserted into or lost from every block's tag and around its magic
// (and the tag overwritten by other bytes) hide the block from the search;
// the archive must not then read as a shorter whole. The same for each
// writer's layout: the program's archive of a file, its archive of standard
// input (one tag, then blocks back to back), the stream compressor's (no tag
// at all); and for the blocks of a stream, each removed, repeated or swapped,
// which their offsets show.
TEST(DamageCampaign, ShiftedTagsAndMagicsOfEveryWriter) {
  const std::string text = damage::text(1200, 7);
  struct Layout {
    const char* what;
    Archive archive;
  } layouts[] = {
      {"a file", damage::programArchive({{"f", text}}, 400)},
      {"standard input", damage::streamArchive(text, 400, true)},
      {"the stream compressor", damage::streamArchive(text, 400, false)},
  };
  // The fixture of the stream compressor is what it writes.
  libvesk::StreamCompressor c(1, 400);
  std::string streamed = c.compress(text.data(), text.size());
  streamed += c.finish();
  ASSERT_EQ(streamed, layouts[2].archive.bytes);
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.what);
    const Archive& a = l.archive;
    ASSERT_EQ(a.count(), 3u);
    std::vector<Case> table;
    for (size_t b = 0; b < a.count(); ++b) damage::append(&table, damage::shifts(a, b));
    damage::append(&table, damage::removals(a));
    damage::append(&table, damage::swaps(a));
    damage::append(&table, damage::duplicates(a));
    campaign(a, table, "decompressBuffer", viaBuffer);
    campaign(a, table, "decompressStream", viaStream);
    campaign(a, table, "StreamDecompressor", viaStreamObject);
  }
}

// The rule itself, on outcomes known without any reader: a removed middle
// block leaves a hole, so restoring the rest is wrong; the last block removed,
// or two blocks of whole files swapped, leave sound archives of what remains.
TEST(DamageCampaign, TheRuleTellsHolesFromSoundArchivesOfWholeBlocks) {
  const Archive one = damage::programArchive({{"f", damage::text(3000)}}, 500);
  const std::vector<Case> removed = damage::removals(one);
  const std::string all = one.all();
  const std::string holed = all.substr(0, 1000) + all.substr(1500);
  EXPECT_NE(damage::judgeJoined(one, removed[2], false, holed), "");
  EXPECT_EQ(damage::judgeJoined(one, removed[2], true, holed), "");
  EXPECT_EQ(damage::judgeJoined(one, removed[2], false, all), "");
  EXPECT_NE(damage::judgeJoined(one, removed[0], false, all.substr(500)), "");
  EXPECT_EQ(damage::judgeJoined(one, removed[5], false, all.substr(0, 2500)), "");
  EXPECT_NE(damage::judgeJoined(one, removed[5], false, all.substr(0, 2000)), "");
  EXPECT_NE(damage::judgeJoined(one, damage::cuts(one, {700})[0], false, all.substr(0, 500)), "");
  EXPECT_EQ(
      damage::judgeJoined(one, damage::cuts(one, {one.starts[2]})[0], false, all.substr(0, 1000)),
      "");

  const Archive three = damage::programArchive(
      {{"A", damage::text(600, 4)}, {"B", damage::text(600, 5)}, {"C", damage::text(300, 6)}}, 600);
  const std::string a = three.inputs[0].data, b = three.inputs[1].data, c = three.inputs[2].data;
  EXPECT_EQ(damage::judgeJoined(three, damage::swaps(three)[0], false, b + a + c), "");
  EXPECT_NE(damage::judgeJoined(three, damage::swaps(three)[0], false, b + c), "");
  EXPECT_EQ(damage::judgeJoined(three, damage::removals(three)[1], false, a + c), "");
  EXPECT_NE(damage::judgeJoined(three, damage::tagAndHeaderFlips(three, 1, damage::EVERY_BIT)[40],
                                false, a + c),
            "");
}

}  // namespace
