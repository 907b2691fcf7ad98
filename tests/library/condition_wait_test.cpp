// The condition wait: both paths with their exact lines, the failures of the
// real wait, the release and the re-acquisition, and the release window with
// the real threads library.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "expected_output.h"
#include "host_run.h"

using namespace tulve_test;

namespace {

constexpr int draw_for_three_us = 64425;
constexpr int draw_for_one_us = 21475;
// The largest draw whose fraction of 2147483647 stays below 0.33.
constexpr int last_spurious_draw = 708669603;

// Lines after the coin on the path that waits: the real wait, the release,
// the first delay, and the re-acquisition with its own delay.
void waiting_path(expected_output& expected, int release_draw, unsigned int release_us, int lock_draw,
                  unsigned int lock_us) {
  expected.line("Proceeding with pthread_cond_wait")
      .line("dlerror")
      .line("next pthread_cond_wait 0xc0 0x30")
      .line("Call to pthread_mutex_unlock")
      .line("dlerror")
      .line("next pthread_mutex_unlock 0x30")
      .line("Unlocked the mutex")
      .delay(release_draw, release_us)
      .line("Call to pthread_mutex_lock")
      .line("dlerror")
      .delay(lock_draw, lock_us)
      .line("next pthread_mutex_lock 0x30")
      .line("Locked the mutex again after a random delay");
}

host_result wait_once(const std::vector<int>& draws,
                      const std::vector<std::pair<std::string, std::string>>& results,
                      const char* fail_lookup_at = nullptr) {
  host_run run =
      under_library("condition_wait_once", {}, {"scripted_platform"}, {"sentinel_next_definitions"});
  std::string script;
  for (int each : draws) script += (script.empty() ? "" : ",") + std::to_string(each);
  run.environment = {{"TULVE_CLOCK", stepping_clock_start}, {"TULVE_RAND", script}, {"TULVE_TRACE", "1"}};
  if (fail_lookup_at != nullptr) run.environment.emplace_back("TULVE_DLERROR_FAIL_AT", fail_lookup_at);
  for (const auto& [name, value] : results) run.environment.emplace_back("TULVE_NEXT_" + name, value);
  run.timeout_seconds = 30;
  return run_host(run);
}

}  // namespace

// Two lines, 0, and neither the condition, the mutex nor the next definition
// is touched: a lookup that would fail does not matter.
TEST(ConditionWait, SpuriousReturnWritesTwoLinesAndMakesNoLookup) {
  for (const int coin : {0, last_spurious_draw}) {
    const host_result result = wait_once({coin}, {}, "1");
    ASSERT_EQ(result.exit_status, 0) << describe(result);
    expected_output expected;
    expected.line("Call to pthread_cond_wait")
        .draw(coin)
        .line("Spurious return from cond_wait")
        .line("result 0");
    EXPECT_EQ(result.out, joined_lines(expected.lines)) << "coin draw " << coin;
    EXPECT_EQ(result.err, "");
  }
}

namespace {

struct waiting_outcome {
  const char* name;
  const char* unlock_result;
  const char* lock_result;
  const char* err;
  int result;
};

void PrintTo(const waiting_outcome& each, std::ostream* out) { *out << each.name; }

}  // namespace

class WaitingPath : public testing::TestWithParam<waiting_outcome> {};

// The six lines in order, with both separately drawn delays: the first spun
// with the mutex released, the second inside pthread_mutex_lock before the
// mutex is asked for. A failed release or re-acquisition is described on
// standard error and otherwise ignored, except a re-acquisition that reports
// a dead owner, which the caller must hear of.
TEST_P(WaitingPath, ReleasesAndRetakesTheMutexAfterTheRealWait) {
  const waiting_outcome& outcome = GetParam();
  const host_result result = wait_once({last_spurious_draw + 1, draw_for_three_us, draw_for_one_us},
                                       {{"pthread_cond_wait", "0"},
                                        {"pthread_mutex_unlock", outcome.unlock_result},
                                        {"pthread_mutex_lock", outcome.lock_result}});
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  expected_output expected;
  expected.line("Call to pthread_cond_wait").draw(last_spurious_draw + 1);
  waiting_path(expected, draw_for_three_us, 3, draw_for_one_us, 1);
  expected.line("result " + std::to_string(outcome.result));
  EXPECT_EQ(result.out, joined_lines(expected.lines));
  EXPECT_EQ(result.err, outcome.err);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, WaitingPath,
    testing::Values(waiting_outcome{"AllSucceed", "0", "0", "", 0},
                    waiting_outcome{"ReleaseFails", "1", "0", "Operation not permitted\n", 0},
                    waiting_outcome{"RetakeFails", "0", "22", "Invalid argument\n", 0},
                    waiting_outcome{"BothFail", "1", "22", "Operation not permitted\nInvalid argument\n", 0},
                    waiting_outcome{"RetakeFindsTheOwnerDead", "0", "130", "Owner died\n", 130}),
    [](const testing::TestParamInfo<waiting_outcome>& info) { return std::string(info.param.name); });

// The caller may not hold the mutex after a failed wait, or may hold a robust
// one that it must make consistent first: nothing is released or retaken.
TEST(ConditionWait, FailedRealWaitReturnsItsErrorAtOnce) {
  const host_result result = wait_once({2147483647}, {{"pthread_cond_wait", "22"}});
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  expected_output expected;
  expected.line("Call to pthread_cond_wait")
      .draw(2147483647)
      .line("Proceeding with pthread_cond_wait")
      .line("dlerror")
      .line("next pthread_cond_wait 0xc0 0x30")
      .line("result 22");
  EXPECT_EQ(result.out, joined_lines(expected.lines));
  EXPECT_EQ(result.err, "");
}

// With the real threads library: another thread takes the mutex while the
// waiter spins its release delay, and the waiter holds it again on return.
TEST(ConditionWait, MutexIsFreeDuringTheReleaseWindowAndHeldOnReturn) {
  host_run run = under_library("condition_wait_window");
  run.timeout_seconds = 30;
  const host_result result = run_host(run);
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  EXPECT_EQ(count_line(result.out, "wait 0 helper took 0 waiter unlock 0"), 1) << result.out;
  EXPECT_GE(count_line(result.out, "Unlocked the mutex"), 1) << result.out;
}
