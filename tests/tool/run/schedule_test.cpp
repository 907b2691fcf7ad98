// Which run starts next: the slices of a total, and Bazel's variables for
// them.
#include "run/schedule.h"

#include <gtest/gtest.h>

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
    EXPECT_NE(found.error.find(each.error), std::string::npos) << label << ": " << found.error;
    EXPECT_EQ(found.error.empty(), *each.error == '\0') << label;
    EXPECT_EQ(found.share.has_value(), each.k > 0) << label;
    if (found.share)
      EXPECT_EQ(std::pair(found.share->index, found.share->count), std::pair(each.k, each.n)) << label;
  }
}

}  // namespace
