// The damage campaign through the program. mvesk makes small archives (one
// file in six blocks; two files under -c, so that a block ends one file and
// starts the next; three files of one block each), the shared table damages
// them (support/damage.h), and every damaged copy is restored by a run of
// mvesk in a fresh directory: -d for the one file, -e, -x and -c -d where
// names are stored, and --test, which must write nothing and pass exactly
// the copies that a restoring run may restore. Each run must either restore exactly, with exit
// status 0, or exit 1 with the archive kept as it was, every output absent or a correct beginning
// of its input, standard output (-c) a correct beginning too, and nothing else left behind (no
// temporary file, in the directory or in TMPDIR). The only other success allowed is for a copy that
// is itself a sound archive of whole blocks.
//
// Which cases: a run costs tens of milliseconds (a process, and a level-1
// model of tens of megabytes built per block), so the program gets the
// representative part of the table and the library's campaign
// (tests/damage_test.cpp) the whole of it. For the six blocks: the first
// block's tag and header at their lowest and highest bits, every tag bit (and
// every hsize bit) of a middle and of the last block, 50 random flips, each
// removal and swap, and cuts at and around every block boundary; for the
// smaller archives, the lowest and highest bits only. Random flips stay out
// of -e and -x: a flip in a stored name is not seen by any check (the SHA-1
// covers the data only), and the item is then rightly written under the
// changed name.
// Runs go six at a time.
#include <sys/stat.h>

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/archives.h"
#include "cli/runner.h"
#include "support/damage.h"

namespace {

using clitest::Result;
using clitest::TempDir;
using damage::Archive;
using damage::Case;

unsigned testSeed() { return unsigned(::testing::UnitTest::GetInstance()->random_seed()); }

// Where a mode writes what it restores.
enum class Output {
  NAMED_AFTER_ARCHIVE,  // -d: the archive's name without ".vesk", every item in it
  STANDARD_OUTPUT,      // -c -d: every item, in order
  STORED_NAMES,         // -e: each item under its stored name
  NOTHING,              // --test: no file, no standard output
  LISTING,              // -l: nothing; a success lists every block
};

struct Mode {
  std::vector<std::string> options;
  Output output;
};

const Mode DECOMPRESS = {{"-d"}, Output::NAMED_AFTER_ARCHIVE};
const Mode CONCATENATE = {{"-c", "-d"}, Output::STANDARD_OUTPUT};
const Mode EXTRACT = {{"-e"}, Output::STORED_NAMES};
const Mode EXTRACT_PATHS = {{"-x"}, Output::STORED_NAMES};  // the names hold no directory
const Mode TEST = {{"--test"}, Output::NOTHING};
const Mode LIST = {{"-l"}, Output::LISTING};

typedef std::vector<std::pair<std::string, std::string>> Items;  // (name, data)

// What a run that restored items would leave: file name -> content.
std::map<std::string, std::string> filesOf(const Mode& m, const std::string& archiveName,
                                           const Items& items) {
  std::map<std::string, std::string> files;
  if (m.output == Output::NAMED_AFTER_ARCHIVE)
    files[archiveName.substr(0, archiveName.size() - 5)] = damage::joined(items);
  if (m.output == Output::STORED_NAMES)
    for (const auto& item : items) files[item.first] += item.second;
  return files;
}

std::string describe(const std::map<std::string, std::string>& files, const Result& r) {
  std::string s;
  for (const auto& f : files)
    s += " " + f.first + " (" + std::to_string(f.second.size()) + " bytes)";
  if (!r.out.empty()) s += " standard output (" + std::to_string(r.out.size()) + " bytes)";
  return s.empty() ? " nothing" : s;
}

// "" when the run on case c, in dir, kept the rule; otherwise what went wrong.
std::string judge(const Archive& a, const Case& c, const Mode& m, const std::string& dir,
                  const std::string& archiveName, const Result& r) {
  std::map<std::string, std::string> files;
  for (const std::string& name : clitest::listDir(dir))
    if (name != archiveName) files[name] = clitest::readFile(dir + "/" + name);
  const auto allowed = damage::allowed(a, c);
  if (m.output == Output::LISTING && r.status == 0) {
    // A listing of fewer blocks passed over one, unless the copy is an
    // archive of whole blocks itself.
    size_t blocks = 0;
    for (size_t at = 0; (at = r.out.find("\nBlock ", at)) != std::string::npos; ++at) ++blocks;
    if (!files.empty()) return "exit 0, but left" + describe(files, Result());
    return c.whole || blocks == a.count()
               ? ""
               : "exit 0, but listed " + std::to_string(blocks) + " blocks";
  }
  if (r.status == 0) {
    for (const Items& items : allowed) {
      const bool out =
          m.output == Output::STANDARD_OUTPUT ? r.out == damage::joined(items) : r.out.empty();
      // A test that passes says nothing.
      if (m.output == Output::NOTHING && !r.err.empty()) return "exit 0, but said " + r.err;
      if (out && files == filesOf(m, archiveName, items)) return "";
    }
    return "exit 0, but left" + describe(files, r);
  }
  if (r.status != 1)
    return r.signal ? "ended by signal " + std::to_string(r.signal)
                    : "exit status " + std::to_string(r.status) + "; stderr: " + r.err;
  if (!clitest::exists(dir + "/" + archiveName) ||
      clitest::readFile(dir + "/" + archiveName) != c.bytes)
    return "exit 1, but the archive was not kept as it was";
  // Each output must be a beginning of what it would hold after a success.
  for (const auto& f : files) {
    bool beginning = false;
    for (const Items& items : allowed) {
      const auto expected = filesOf(m, archiveName, items);
      const auto e = expected.find(f.first);
      if (e != expected.end() && damage::startsWith(e->second, f.second)) beginning = true;
    }
    if (!beginning)
      return "exit 1, but left " + f.first + " (" + std::to_string(f.second.size()) +
             " bytes), which is not a correct beginning of an output";
  }
  if (m.output == Output::STANDARD_OUTPUT) {
    bool beginning = false;
    for (const Items& items : allowed)
      if (damage::startsWith(damage::joined(items), r.out)) beginning = true;
    if (!beginning)
      return "exit 1, but standard output (" + std::to_string(r.out.size()) +
             " bytes) is not a correct beginning of the input";
  }
  return "";
}

// Runs mvesk with the mode's options on every case, each in its own
// directory, six at a time, and reports the first wrong outcomes by case,
// then how many there were.
void campaign(const Archive& a, const std::vector<Case>& table, const Mode& m,
              const std::string& archiveName) {
  TempDir root;
  const std::string tmp = root / "tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  clitest::ScopedEnv tmpdir("TMPDIR", tmp.c_str());
  std::vector<std::string> args = m.options;
  args.push_back(archiveName);

  std::vector<std::string> verdicts(table.size());
  std::deque<std::pair<size_t, clitest::Running>> running;
  auto finish = [&] {
    const size_t i = running.front().first;
    const Result r = clitest::await(running.front().second, 120);
    running.pop_front();
    const std::string dir = root / std::to_string(i);
    verdicts[i] = judge(a, table[i], m, dir, archiveName, r);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  for (size_t i = 0; i < table.size(); ++i) {
    const std::string dir = root / std::to_string(i);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    clitest::writeFile(dir + "/" + archiveName, table[i].bytes);
    running.push_back({i, clitest::spawn(dir, args)});
    if (running.size() >= 6) finish();
  }
  while (!running.empty()) finish();

  std::string command = "mvesk";
  for (const std::string& o : m.options) command += " " + o;
  int wrong = 0;
  for (size_t i = 0; i < table.size(); ++i)
    if (!verdicts[i].empty() && ++wrong <= 8)
      ADD_FAILURE() << command << ", " << table[i].name << ": " << verdicts[i];
  EXPECT_EQ(wrong, 0) << command << ": wrong outcomes among " << table.size() << " cases";
  EXPECT_EQ(clitest::listDir(tmp), std::vector<std::string>()) << "left in TMPDIR";
}

// The archive the table is built from must be the one mvesk writes, byte for
// byte: one input as `mvesk -1 -bN FILE`, several under -c.
void expectMveskWrites(const Archive& a, size_t blocksize) {
  TempDir dir;
  std::vector<std::string> args = {"-1", "-b" + std::to_string(blocksize)};
  args.push_back(a.inputs.size() > 1 ? "-c" : "-k");
  for (const damage::Input& in : a.inputs) {
    clitest::writeFile(dir / in.name, in.data);
    args.push_back(in.name);
  }
  const Result r = clitest::run(dir.path, args);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string made =
      a.inputs.size() > 1 ? r.out : clitest::readFile(dir / (a.inputs[0].name + ".vesk"));
  ASSERT_TRUE(made == a.bytes) << "mvesk wrote " << damage::difference(a.bytes, made);
}

TEST(MveskDamageCampaign, OneFileInSixBlocksUnderD) {
  const Archive a = damage::programArchive({{"f", damage::text(3000)}}, 500);
  ASSERT_EQ(a.count(), 6u);
  expectMveskWrites(a, 500);
  const unsigned seed = testSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  const std::vector<Case> cases = damage::representativeCases(a, damage::EVERY_TAG_BIT, 50, seed);
  campaign(a, cases, DECOMPRESS, "f.vesk");
  campaign(a, cases, TEST, "f.vesk");
}

// Blocks: A 0..399; A 400..599 and B 0..199; B 200..599.
TEST(MveskDamageCampaign, TwoFilesConcatenatedAcrossBlocksUnderEAndCD) {
  const Archive a =
      damage::programArchive({{"A", damage::text(600, 2)}, {"B", damage::text(600, 3)}}, 400);
  ASSERT_EQ(a.count(), 3u);
  expectMveskWrites(a, 400);
  const unsigned seed = testSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  campaign(a, damage::representativeCases(a, damage::LOW_AND_HIGH_BIT, 0, seed), EXTRACT,
           "ab.vesk");
  campaign(a, damage::representativeCases(a, damage::LOW_AND_HIGH_BIT, 20, seed), CONCATENATE,
           "ab.vesk");
  campaign(a, damage::representativeCases(a, damage::LOW_AND_HIGH_BIT, 20, seed), TEST, "ab.vesk");
}

// Bytes inserted into or lost from a tag or around a magic hide the block
// behind it from the search; the archive must not read as a shorter whole.
// Files of one block each are where nothing else would show it.
TEST(MveskDamageCampaign, ShiftedTagsAndMagicsUnderEveryCommand) {
  const Archive a = damage::programArchive(
      {{"A", damage::text(400, 4)}, {"B", damage::text(400, 5)}, {"C", damage::text(200, 6)}}, 400);
  ASSERT_EQ(a.count(), 3u);
  expectMveskWrites(a, 400);
  std::vector<Case> every, last = damage::shifts(a, 2);
  for (size_t b = 0; b < a.count(); ++b) damage::append(&every, damage::shifts(a, b));
  campaign(a, every, DECOMPRESS, "abc.vesk");
  campaign(a, every, LIST, "abc.vesk");
  campaign(a, every, TEST, "abc.vesk");
  campaign(a, last, CONCATENATE, "abc.vesk");
  campaign(a, last, EXTRACT, "abc.vesk");
}

// Standard input's archive: one tag, then blocks back to back, each saying
// where it stands. Its blocks shifted, removed, repeated or swapped.
TEST(MveskDamageCampaign, StandardInputsBlocksUnderDAndCD) {
  const std::string text = damage::text(1100, 8);
  const Archive a = damage::streamArchive(text, 400, true);
  ASSERT_EQ(a.count(), 3u);
  TempDir dir;
  const Result made = clitest::runPiped(dir.path, {"-1", "-b400"}, text);
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_TRUE(made.out == a.bytes) << "mvesk wrote " << damage::difference(a.bytes, made.out);
  std::vector<Case> table;
  for (size_t b = 0; b < a.count(); ++b) damage::append(&table, damage::shifts(a, b));
  damage::append(&table, damage::removals(a));
  damage::append(&table, damage::swaps(a));
  damage::append(&table, damage::duplicates(a));
  campaign(a, table, DECOMPRESS, "in.vesk");
  campaign(a, table, CONCATENATE, "in.vesk");
}

// No continuation segment shows that a block before it is missing.
TEST(MveskDamageCampaign, ThreeFilesOfOneBlockEachUnderX) {
  const Archive a = damage::programArchive(
      {{"A", damage::text(400, 4)}, {"B", damage::text(400, 5)}, {"C", damage::text(200, 6)}}, 400);
  ASSERT_EQ(a.count(), 3u);
  expectMveskWrites(a, 400);
  campaign(a, damage::representativeCases(a, damage::LOW_AND_HIGH_BIT, 0, testSeed()),
           EXTRACT_PATHS, "abc.vesk");
}

}  // namespace
