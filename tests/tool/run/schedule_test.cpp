// Which run starts next: the slices of a total, and Bazel's variables for
// them.
#include "run/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace tulve_tool;

namespace {

TEST(Slices, RunNumbersOfEachSliceAreKPlusMultiplesOfN) {
  struct case_ {
    long long runs;
    tulve_tool::slice share;
    int series;
    std::vector<long long> indices;  // of the jobs in the order handed out
  } cases[] = {
      {7, {1, 1}, 1, {1, 2, 3, 4, 5, 6, 7}},
      {10, {2, 3}, 1, {2, 5, 8}},
      {9, {3, 3}, 1, {3, 6, 9}},
      {5, {2, 2}, 2, {2, 2, 4, 4}},  // --compare: both series, alternating
      {2, {3, 4}, 1, {}},            // more slices than runs: this one has none
      {3, {2, 2}, 3, {2, 2, 2}},     // --each-test: every case's runs of the slice
  };
  for (const auto& each : cases) {
    tulve_tool::run_schedule schedule(each.runs, each.series, 100, each.share);
    std::vector<long long> indices;
    while (const auto next = schedule.next(0)) indices.push_back(next->index);
    EXPECT_EQ(indices, each.indices) << each.share.index << "/" << each.share.count << " of " << each.runs;
    EXPECT_EQ(each.share.runs_of(each.runs) * each.series, static_cast<long long>(each.indices.size()));
  }
}

// --duration alone hands out runs until it is spent, however many series
// (cases) there are.
TEST(Slices, OpenEndedRunsOfManySeriesNeverRunOut) {
  tulve_tool::run_schedule schedule(tulve_tool::open_ended_runs, 500, 1);
  for (long long position = 0; position < 1200; ++position) {
    const auto next = schedule.next(0);
    ASSERT_TRUE(next.has_value()) << position;
    EXPECT_EQ(next->series, position % 500);
    EXPECT_EQ(next->index, position / 500 + 1);
  }
  EXPECT_FALSE(schedule.done());
}

// A suite's tests with their needs, run through the schedule: runs start
// while they may and end oldest first. Whatever the needs, every run is
// handed out once, and no two runs that may not go together ever do.
TEST(Needs, SlotsSolitudeAndLocksAreHeldWhileARunGoes) {
  using tulve_tool::run_needs;
  const struct {
    const char* what;
    int slots;
    std::vector<run_needs> needs;
    size_t most_at_once;  // ever seen going together
  } table[] = {
      {"none", 4, {{}, {}, {}}, 4},
      // A run waits for its slots, and the runs after it wait with it.
      {"a run of two slots", 3, {{2, false, {}}, {}, {}}, 2},
      {"more slots than there are take them all", 2, {{5, false, {}}, {}}, 1},
      {"serial", 4, {{1, true, {}}, {}, {}}, 2},
      // One whose lock is held is passed over: the third test's runs fill
      // the slots.
      {"a lock held by two tests and by each run of one",
       4,
       {{1, false, {"db"}}, {1, false, {"db", "x"}}, {}},
       4},
      {"everything serial", 4, {{1, true, {}}, {1, true, {}}}, 1},
  };
  for (const auto& each : table) {
    SCOPED_TRACE(each.what);
    const int series = static_cast<int>(each.needs.size());
    tulve_tool::run_schedule schedule(5, series, each.slots);
    schedule.set_needs(each.needs);
    std::vector<tulve_tool::job> going;
    std::vector<int> handed(series, 0);
    size_t most = 0;
    for (int steps = 0; steps < 1000 && (!schedule.done() || !going.empty()); ++steps) {
      while (const auto next = schedule.next(going.size())) {
        going.push_back(*next);
        ++handed[next->series];
        EXPECT_EQ(next->index, handed[next->series]);
      }
      most = std::max(most, going.size());
      int slots = 0;
      std::vector<std::string> locks;
      for (const auto& run : going) {
        const run_needs& needs = each.needs[run.series];
        slots += std::min(needs.slots, each.slots);
        if (needs.alone) EXPECT_EQ(going.size(), 1u);
        for (const auto& lock : needs.locks) {
          EXPECT_EQ(std::count(locks.begin(), locks.end(), lock), 0) << lock;
          locks.push_back(lock);
        }
      }
      EXPECT_LE(slots, each.slots);
      ASSERT_FALSE(going.empty());
      schedule.release(going.front().series);
      going.erase(going.begin());
    }
    EXPECT_TRUE(schedule.done());
    EXPECT_EQ(handed, std::vector<int>(series, 5));
    EXPECT_EQ(most, each.most_at_once);
  }
}

// Without needs in the way, the runs of a suite's tests come round in turn,
// as those of --each-test's cases do.
TEST(Needs, WithoutConflictsTheTestsTakeTurns) {
  tulve_tool::run_schedule schedule(2, 3, 10);
  schedule.set_needs({{}, {}, {}});
  std::vector<std::pair<int, long long>> order;
  while (const auto next = schedule.next(0)) order.emplace_back(next->series, next->index);
  EXPECT_EQ(order, (std::vector<std::pair<int, long long>>{{0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 2}, {2, 2}}));
}

TEST(Slices, BazelVariables) {
  struct case_ {
    const char* index;
    const char* total;
    long long k, n;     // 0: none
    const char* error;  // part of the message
  } cases[] = {
      {nullptr, nullptr, 0, 0, ""},
      {"", "", 0, 0, ""},
      {"0", "1", 1, 1, ""},
      {"2", "4", 3, 4, ""},
      {"4", "4", 0, 0, "invalid Bazel shard"},
      {"-1", "4", 0, 0, "invalid Bazel shard"},
      {"x", "4", 0, 0, "invalid Bazel shard"},
      {"1", "0", 0, 0, "invalid Bazel shard"},
      {"1", nullptr, 0, 0, "TEST_SHARD_INDEX is set without TEST_TOTAL_SHARDS"},
      {nullptr, "3", 0, 0, "TEST_TOTAL_SHARDS is set without TEST_SHARD_INDEX"},
  };
  for (const auto& each : cases) {
    const auto found = tulve_tool::slice_from_environment(each.index, each.total);
    const std::string label =
        std::string(each.index ? each.index : "(unset)") + " " + (each.total ? each.total : "(unset)");
    const std::string said = found.error.value_or("");
    EXPECT_NE(said.find(each.error), std::string::npos) << label << ": " << said;
    EXPECT_EQ(!found.error, *each.error == '\0') << label;
    EXPECT_EQ(found.share.has_value(), each.k > 0) << label;
    if (found.share)
      EXPECT_EQ(std::pair(found.share->index, found.share->count), std::pair(each.k, each.n)) << label;
  }
}

}  // namespace
