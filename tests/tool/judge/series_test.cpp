// The statistics of a series: the Wilson interval, the median, and the
// run times kept exactly and then in bounded memory.
#include "base/series.h"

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

// Slow and skipped runs have no verdict: the rate, the first failure and
// the exit status are the judged runs'; a slow one alone exits 3.
TEST(Series, SlowAndSkippedRunsAreNeitherPassesNorFailures) {
  const auto of = [](std::vector<outcome> outcomes) {
    series runs;
    long long index = 0;
    for (const outcome each : outcomes) runs.add(run_record{.index = ++index, .result = each});
    return runs;
  };
  const outcome P = outcome::passed, F = outcome::failed, S = outcome::slow, K = outcome::skipped;
  const struct {
    std::vector<outcome> outcomes;
    long long judged, failures;
    std::optional<long long> first_failure;
    int status;
  } table[] = {
      {{P, P}, 2, 0, std::nullopt, 0}, {{K, P, K}, 1, 0, std::nullopt, 0},
      {{K, K}, 0, 0, std::nullopt, 0}, {{S, P, S}, 1, 0, std::nullopt, exit_slow_runs},
      {{S, S, F, P}, 2, 1, 3, 1},
  };
  for (const auto& each : table) {
    const series runs = of(each.outcomes);
    EXPECT_EQ(runs.finished(), static_cast<long long>(each.outcomes.size()));
    EXPECT_EQ(runs.judged(), each.judged);
    EXPECT_EQ(runs.not_passed(), each.failures);
    EXPECT_EQ(runs.first_failure, each.first_failure);
    EXPECT_EQ(runs_status({runs}), each.status);
  }
  // Beside a series that failed, the session failed.
  EXPECT_EQ(runs_status({of({S}), of({P, F})}), 1);
}

// The timeout that the slow runs suggest: the time each would have needed
// at its last rate to make the median passing run's calls, with a half
// more; twice the timeout when that cannot be told.
TEST(Series, SlowRunsSuggestATimeoutFromTheirRate) {
  const auto run = [](outcome result, long long calls, long long late_calls = 0, double late_seconds = 0) {
    return run_record{
        .result = result, .calls = calls, .late_calls = late_calls, .late_seconds = late_seconds};
  };
  series runs;
  EXPECT_EQ(suggested_timeout(runs, 10), std::nullopt);
  runs.add(run(outcome::slow, 40, 10, 2));
  EXPECT_EQ(suggested_timeout(runs, 10), 30);  // no run passed: 2 x 10 s, and a half
  for (int i = 0; i < 3; ++i) runs.add(run(outcome::passed, 100));
  // 60 calls to go at 5 a second: 10 s + 12 s, and a half.
  EXPECT_EQ(suggested_timeout(runs, 10), 33);
  runs.add(run(outcome::slow, 150, 1, 2));  // more calls than a passing run, and not done
  EXPECT_EQ(suggested_timeout(runs, 10), 33);
  runs.add(run(outcome::slow, 99, 1, 10));  // 1 call to go at 0.1 a second: 20 s, and a half
  EXPECT_EQ(suggested_timeout(runs, 10), 33);
  runs.add(run(outcome::slow, 90, 1, 10));  // 10 to go: 110 s, and a half
  EXPECT_EQ(suggested_timeout(runs, 10), 165);
  EXPECT_EQ(runs.late_calls, 13);
}

}  // namespace
