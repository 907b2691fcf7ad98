// Thread creation: the trampoline's line and spin before the host's routine,
// the routine's result reaching the joiner, and creation failures.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "expected_output.h"
#include "host_run.h"

using namespace tulve_test;

namespace {

constexpr int draw_for_three_us = 64425;

struct thread_ending {
  const char* how;
  std::vector<std::string> routine_lines;
  const char* joined;
};

void PrintTo(const thread_ending& ending, std::ostream* out) { *out << ending.how; }

}  // namespace

class Trampoline : public testing::TestWithParam<thread_ending> {};

// The new thread draws, announces the drawn delay, spins exactly that long
// and only then runs the host's routine with the host's argument; what the
// routine returns or passes to pthread_exit is what the joiner collects.
// The creating thread writes nothing for the creation itself.
TEST_P(Trampoline, AnnouncesAndSpinsItsDelayBeforeTheRoutine) {
  const thread_ending& ending = GetParam();
  host_run run = under_library("thread_start", {ending.how}, {"scripted_platform"});
  run.environment = {{"TULVE_CLOCK", stepping_clock_start},
                     {"TULVE_RAND", std::to_string(draw_for_three_us)},
                     {"TULVE_TRACE", "1"}};
  const host_result result = run_host(run);
  ASSERT_EQ(result.exit_status, 0) << describe(result);

  expected_output expected;
  expected
      .line("dlerror")  // the creator's lookup
      .draw(draw_for_three_us)
      .line("Wrapped worker thread called. Going to sleep for 3")
      .spin(3);
  for (const auto& each : ending.routine_lines) expected.line(each);
  // glibc's pthread_exit may make interposed calls of its own (it runs
  // pthread_once to load the unwinder), logged like any other call; only
  // the joiner's line is sure to come last.
  const auto lines = lines_of(result.out);
  ASSERT_GE(lines.size(), expected.lines.size() + 1) << result.out;
  EXPECT_EQ(joined_lines({lines.begin(), lines.begin() + static_cast<long>(expected.lines.size())}),
            joined_lines(expected.lines));
  EXPECT_EQ(lines.back(), std::string("created 0 joined ") + ending.joined);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, Trampoline,
    testing::Values(thread_ending{"return", {"routine 0x5151"}, "0x6161"},
                    thread_ending{"exit", {"routine 0x5151", "Call to pthread_exit", "dlerror"}, "0x7171"}),
    [](const testing::TestParamInfo<thread_ending>& info) { return std::string(info.param.how); });

// With the real clock and generator: one line with a delay in range, before
// the routine's output.
TEST(Trampoline, DrawsADelayInRangeWithTheRealClock) {
  const host_result result = run_under_library("thread_start", {"return"});
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  const auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 3u) << result.out;
  std::smatch delay;
  ASSERT_TRUE(std::regex_match(lines[0], delay,
                               std::regex("Wrapped worker thread called. Going to sleep for (\\d+)")))
      << lines[0];
  EXPECT_LE(std::stoul(delay[1]), 100000u);
  EXPECT_EQ(lines[1], "routine 0x5151");
  EXPECT_EQ(lines[2], "created 0 joined 0x6161");
}

namespace {

struct creation_failure {
  const char* how;
  std::vector<std::string> after;
  const char* outcome;
  bool next_reached;
};

void PrintTo(const creation_failure& each, std::ostream* out) { *out << each.how; }

}  // namespace

class CreationFailure : public testing::TestWithParam<creation_failure> {};

// The next definition's error number comes back unchanged and the record is
// released; without a record, no thread is asked for and EAGAIN comes back.
TEST_P(CreationFailure, ReturnsTheErrorAndKeepsNoRecord) {
  const creation_failure& failure = GetParam();
  const host_result result = run_under_library("create_failure", {failure.how}, {}, failure.after);
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  EXPECT_EQ(count_line(result.out, failure.outcome), 1) << result.out;
  int next_calls = 0;
  for (const auto& each : lines_of(result.out)) next_calls += each.rfind("next pthread_create ", 0) == 0;
  EXPECT_EQ(next_calls, failure.next_reached ? 1 : 0) << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CreationFailure,
    testing::Values(
        creation_failure{"next-fails", {"sentinel_next_definitions"}, "result 4242 record released", true},
        creation_failure{
            "no-memory", {"sentinel_next_definitions"}, "result 11 record never allocated", false}),
    [](const testing::TestParamInfo<creation_failure>& info) {
      std::string name = info.param.how;
      for (auto& each : name) each = each == '-' ? '_' : each;
      return name;
    });
