// The scheduler: which job starts next (largest first slice first, the
// memory rule, list order with one thread, a job to run alone), and, end to
// end, the order and the number of jobs running at once as the -v lines of
// the jobs show them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/archives.h"
#include "cli/runner.h"
#include "mvesk/scheduler.h"

namespace {

using clitest::Event;
using clitest::Result;
using clitest::TempDir;

struct PlannedJob {
  int64_t size;  // of the first input slice
  int memory;
};

// Runs the picker against jobs that end in the order they started, and
// writes what happens: the index of each job started, "." for each end.
std::string simulate(const std::vector<PlannedJob>& planned, int threads, int memlimit) {
  std::vector<Job> list(planned.size());
  for (size_t i = 0; i < planned.size(); ++i) {
    list[i].inputs.push_back(FileEntry{"f", planned[i].size});
    list[i].memory = planned[i].memory;
  }
  JobPicker picker(list, threads);
  std::vector<int> runningJobs;
  int64_t used = 0;
  std::string log;
  size_t started = 0;
  while (started < list.size()) {
    int k;
    while (int(runningJobs.size()) < threads &&
           (k = picker.pick(int(runningJobs.size()), used, memlimit)) >= 0) {
      log += std::to_string(k) + " ";
      runningJobs.push_back(k);
      used += list[size_t(k)].memory;
      ++started;
    }
    if (started == list.size()) break;
    if (runningJobs.empty()) return log + "stuck";
    log += ". ";
    used -= list[size_t(runningJobs.front())].memory;
    runningJobs.erase(runningJobs.begin());
  }
  return log;
}

TEST(JobPicker, StartsLargestFirstWithinTheLimits) {
  struct Case {
    const char* what;
    std::vector<PlannedJob> jobs;
    int threads, memlimit;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"one thread: list order", {{500, 112}, {1000, 112}, {1000, 112}}, 1, 500, "0 . 1 . 2 "},
      {"two threads: the two large slices first, equal ones in list order",
       {{500, 112}, {1000, 112}, {1000, 112}},
       2,
       500,
       "1 2 . 0 "},
      {"level 2 under -m100: one at a time",
       {{1000, 112}, {1000, 112}, {1000, 112}},
       4,
       100,
       "0 . 1 . 2 "},
      {"level 1 under -m200: five at once", std::vector<PlannedJob>(7, PlannedJob{1000, 38}), 8,
       200, "0 1 2 3 4 . 5 . 6 "},
      {"jobs needing no memory fit any limit", std::vector<PlannedJob>(3, PlannedJob{-1, 0}), 4, 0,
       "0 1 2 "},
      {"a job beyond the limit runs alone",
       {{3000, 600}, {1000, 100}, {1000, 100}},
       3,
       500,
       "0 . 1 2 "},
      {"a smaller job that fits passes a larger one that does not",
       {{2000, 300}, {1000, 300}, {50, 100}},
       3,
       500,
       "0 2 . 1 "},
      {"sizes compare as signed 64-bit numbers",
       {{-1, 1}, {int64_t(5) << 32, 1}, {0, 1}},
       2,
       500,
       "1 2 . 0 "},
  };
  for (const Case& c : cases) EXPECT_EQ(simulate(c.jobs, c.threads, c.memlimit), c.log) << c.what;
}

TEST(JobPicker, AJobGivenBackIsPickedAgain) {
  std::vector<Job> list(2);
  for (Job& j : list) j.inputs.push_back(FileEntry{"f", 10});
  JobPicker picker(list, 2);
  EXPECT_EQ(picker.pick(0, 0, 500), 0);
  picker.giveBack(0);
  EXPECT_EQ(picker.pick(0, 0, 500), 0);
  EXPECT_EQ(picker.pick(1, 0, 500), 1);
  EXPECT_EQ(picker.pick(2, 0, 500), -1);
}

// A job given back to run alone (it could not get its memory beside others)
// starts only when nothing runs, however much memory is left.
TEST(JobPicker, AJobToRunAloneWaitsUntilNothingRuns) {
  std::vector<Job> list(3);
  for (Job& j : list) {
    j.inputs.push_back(FileEntry{"a.vesk", 3000});
    j.memory = 112;
  }
  list[0].alone = true;
  JobPicker picker(list, 2);
  EXPECT_EQ(picker.pick(1, 112, 1000), 1) << "job 0 waits while a job runs";
  EXPECT_EQ(picker.pick(2, 224, 1000), 2);
  EXPECT_EQ(picker.pick(1, 112, 1000), -1) << "job 0 still waits";
  EXPECT_EQ(picker.pick(0, 0, 1000), 0);
}

// Compresses files under -v and returns the jobs' start and end events.
std::vector<Event> eventsOf(const TempDir& dir, const std::vector<std::string>& args) {
  Result r = clitest::run(dir.path, args);
  EXPECT_EQ(r.status, 0) << r.err;
  return clitest::compressionEvents(r.err);
}

TEST(Scheduler, WithOneThreadJobsRunStrictlyInListOrder) {
  TempDir dir;
  clitest::writeFile(dir / "a", clitest::someBytes(2500));
  clitest::writeFile(dir / "b", clitest::someBytes(1500));
  std::vector<Event> events = eventsOf(dir, {"-v", "-1", "-t1", "-b1000", "a", "b"});
  const std::vector<std::string> starts = {"a", "a+1000", "a+2000", "b", "b+1000"};
  ASSERT_EQ(events.size(), 2 * starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    EXPECT_TRUE(events[2 * i].start && events[2 * i].what == starts[i]) << i;
    EXPECT_FALSE(events[2 * i + 1].start) << i;
    EXPECT_EQ(events[2 * i + 1].path, events[2 * i].path) << i;
  }
}

TEST(Scheduler, WithTwoThreadsTheLargestSlicesStartFirst) {
  TempDir dir;
  clitest::writeFile(dir / "small", clitest::someBytes(500));
  clitest::writeFile(dir / "big", clitest::someBytes(2000));
  // Jobs in list order: small (500 bytes), big (1000), big+1000 (1000).
  std::vector<Event> events = eventsOf(dir, {"-v", "-1", "-t2", "-b1000", "small", "big"});
  ASSERT_EQ(events.size(), 6u);
  size_t firstEnd = 0, smallStart = 0;
  while (firstEnd < events.size() && events[firstEnd].start) ++firstEnd;
  while (smallStart < events.size() && events[smallStart].what != "small") ++smallStart;
  EXPECT_GT(smallStart, firstEnd) << "the 500-byte job started before a 1000-byte one ended";
}

TEST(Scheduler, MemoryLimitBoundsTheJobsRunningAtOnce) {
  struct Case {
    std::vector<std::string> args;
    size_t jobs;
    int most;  // jobs running at once, at most
  };
  const std::vector<Case> cases = {
      {{"-2", "-m100", "-t4"}, 3, 1},  // 112 MB each: one at a time
      {{"-2", "-m10", "-t4"}, 2, 1},   // beyond the limit: still runs, alone
      {{"-1", "-m200", "-t8"}, 8, 5},  // 38 MB each
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string data = clitest::someBytes(1000 * c.jobs);
    clitest::writeFile(dir / "f", data);
    std::vector<std::string> args = c.args;
    for (const char* a : {"-v", "-b1000", "f"}) args.push_back(a);
    std::vector<Event> events = eventsOf(dir, args);
    EXPECT_EQ(events.size(), 2 * c.jobs) << c.args[1];
    EXPECT_LE(clitest::mostAtOnce(events), c.most) << c.args[1];
    Result back = clitest::run(dir.path, {"-d", "-t2", "f.vesk"});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(clitest::readFile(dir / "f") == data) << c.args[1];
  }
}

}  // namespace
