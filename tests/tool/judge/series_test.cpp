// The statistics of a series: the Wilson interval, the median, and the
// run times kept exactly and then in bounded memory.
#include "judge/series.h"

#include <gtest/gtest.h>

#include <set>

using namespace tulve_tool;

namespace {

// Published 95% Wilson intervals (z = 1.96).
TEST(WilsonInterval, MatchesReferenceValues) {
  struct row {
    int failures, runs;
    double low, high;
  };
  const row table[] = {{0, 10, 0.0, 0.277533},       {10, 10, 0.722467, 1.0}, {5, 10, 0.236593, 0.763407},
                       {1, 100, 0.001767, 0.054486}, {0, 1, 0.0, 0.793451},   {38, 100, 0.290976, 0.477902}};
  for (const auto& each : table) {
    const interval range = wilson_interval(each.failures, each.runs);
    EXPECT_NEAR(range.low, each.low, 1e-6) << each.failures << "/" << each.runs;
    EXPECT_NEAR(range.high, each.high, 1e-6) << each.failures << "/" << each.runs;
  }
}

TEST(Median, OddEvenAndUnsorted) {
  EXPECT_DOUBLE_EQ(median({3.0}), 3.0);
  EXPECT_DOUBLE_EQ(median({5.0, 1.0, 3.0}), 3.0);
  EXPECT_DOUBLE_EQ(median({4.0, 1.0, 3.0, 2.0}), 2.5);
}

TEST(RunTimes, MedianIsExactThenCloseInBoundedMemory) {
  tulve_tool::run_times times;
  // Uneven, so that a histogram's median is not exact by luck.
  const auto value = [](int i) { return 0.001 * i * i; };
  const int exact_limit = static_cast<int>(tulve_tool::run_times::exact_limit) / 2 * 2;
  const int count = exact_limit * 3 + 1;
  for (int i = 1; i <= exact_limit; ++i) times.add(value(i));
  EXPECT_FALSE(times.approximate());
  EXPECT_DOUBLE_EQ(times.median(), (value(exact_limit / 2) + value(exact_limit / 2 + 1)) / 2);
  for (int i = exact_limit + 1; i <= count; ++i) times.add(value(i));
  EXPECT_TRUE(times.approximate());
  const double exact = value((count + 1) / 2);
  EXPECT_NEAR(times.median(), exact, exact * 0.0025);
}

// A few runs of each kind are named, the lowest numbers whatever order
// they ended in; the rest are counted.
TEST(Series, NamesTheFirstRunsOfEachKind) {
  series runs;
  const auto failing = [](long long index, const char* kind) {
    return run_record{.index = index, .result = outcome::crashed, .kept = true, .kind = kind};
  };
  for (const long long index : {9, 4, 7, 5, 2, 8}) runs.add(failing(index, "frequent"));
  runs.add(failing(6, "rare"));
  std::multiset<std::pair<std::string, long long>> named;
  for (const auto& each : runs.listed) named.insert({each.kind, each.index});
  const std::multiset<std::pair<std::string, long long>> expected = {
      {"frequent", 2}, {"frequent", 4}, {"frequent", 5}, {"rare", 6}};
  EXPECT_EQ(named, expected);
  EXPECT_EQ(runs.unlisted, 3);
  EXPECT_EQ(runs.kinds.at("frequent").first_run, 2);
  EXPECT_EQ(runs.kinds.at("frequent").runs, 6);
}

}  // namespace
