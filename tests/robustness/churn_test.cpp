// Thousands of threads ending in every way, every collected value checked;
// and under valgrind, no memory definitely lost, also when every thread is
// refused.
#include <gtest/gtest.h>

#include <regex>

#include "host_run.h"
#include "robustness.h"

using namespace tulve_test;

namespace {

// Of every five threads three are joined (one returns, one calls
// pthread_exit, one is cancelled) and two are detached.
std::string churn_outcome(int threads) {
  return "threads " + std::to_string(threads) + " collected " + std::to_string(threads / 5 * 3) +
         " wrong 0 failed-creations 0";
}

std::string detached_outcome(int threads) {
  return "detached " + std::to_string(threads / 5 * 2) + " sum-correct";
}

TEST(Churn, ThreadsEndingEveryWayWithRealDelays) {
  const host_result result = run_under_library("churn_host", {"churn", "300", "60"});
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  EXPECT_EQ(outcomes_of(result.out), (std::vector<std::string>{churn_outcome(300), detached_outcome(300)}));
  EXPECT_EQ(count_line(result.out, "Call to pthread_exit"), 60);
  EXPECT_EQ(count_line(result.out, "Call to pthread_cancel"), 60);
}

// Without delays (every draw 0) thousands of threads take a few seconds.
TEST(Churn, ThousandsOfThreadsWithoutDelays) {
  const host_result result = run_under_library("churn_host", {"churn", "5000", "100"}, {"rand_zero"});
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  EXPECT_EQ(outcomes_of(result.out), (std::vector<std::string>{churn_outcome(5000), detached_outcome(5000)}));
}

struct leak_case {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> after;  // stubs placed after the library
  std::vector<std::string> outcomes;
};

void PrintTo(const leak_case& leak, std::ostream* out) { *out << leak.name; }

class ChurnUnderValgrind : public testing::TestWithParam<leak_case> {};

TEST_P(ChurnUnderValgrind, NothingDefinitelyLost) {
  if (sanitized_build()) GTEST_SKIP() << "valgrind cannot run a host with the address sanitizer loaded";
  REQUIRE_INSTALLED(valgrind, "valgrind", "/usr/bin/valgrind");
  const leak_case& leak = GetParam();
  host_run run;
  run.argv = {valgrind,
              "--tool=memcheck",
              "--trace-children=yes",
              "--leak-check=full",
              "--errors-for-leak-kinds=definite",
              "--error-exitcode=99",
              host_path("churn_host")};
  run.argv.insert(run.argv.end(), leak.args.begin(), leak.args.end());
  // No delays: valgrind runs one thread at a time, and spins would add up.
  run.preload = {stub_path("rand_zero"), library_path()};
  for (const auto& stub : leak.after) run.preload.push_back(stub_path(stub));
  run.timeout_seconds = 300;
  const host_result result = run_host(run);
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  EXPECT_EQ(outcomes_of(result.out), leak.outcomes);
  std::smatch lost;
  const std::regex definitely(R"(definitely lost: ([0-9,]+) bytes)");
  if (std::regex_search(result.err, lost, definitely)) {
    EXPECT_EQ(lost[1].str(), "0") << result.err;
  } else {
    EXPECT_NE(result.err.find("All heap blocks were freed"), std::string::npos) << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Churn, ChurnUnderValgrind,
                         testing::Values(leak_case{"ThreadsEndingEveryWay",
                                                   {"churn", "1000", "50"},
                                                   {},
                                                   {churn_outcome(1000), detached_outcome(1000)}},
                                         leak_case{"EveryCreationRefused",
                                                   {"refused", "500"},
                                                   {"create_refused"},
                                                   {"refused 500 of 500"}}),
                         [](const testing::TestParamInfo<leak_case>& info) { return info.param.name; });

}  // namespace
