// Delays and the coin: the draw arithmetic and the spin's comparisons as
// pure functions, and the spin's clock readings through the library with a
// scripted clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "delay_arithmetic.h"
#include "expected_output.h"
#include "host_run.h"

using namespace tulve_test;

namespace {

constexpr int largest_draw = 2147483647;

// The smallest draw whose exact quotient draw * 100000 / 2147483647
// reaches k.
int first_draw_reaching(long long k) { return static_cast<int>((k * largest_draw + 99999) / 100000); }

}  // namespace

// The delay is monotonic in the draw, so checking both sides of every one of
// the 100001 steps shows that it always equals the integer part of the exact
// quotient: the two double operations never round across an integer.
TEST(DelayArithmetic, EveryDelayStepFallsWhereTheExactQuotientCrossesAnInteger) {
  EXPECT_EQ(tulve::delay_from_draw(0), 0u);
  EXPECT_EQ(tulve::delay_from_draw(first_draw_reaching(1) - 1), 0u);
  EXPECT_EQ(tulve::delay_from_draw(largest_draw - 1), 99999u);
  EXPECT_EQ(tulve::delay_from_draw(largest_draw), 100000u);
  int wrong = 0;
  for (long long k = 1; k <= 100000; ++k) {
    const int draw = first_draw_reaching(k);
    if (tulve::delay_from_draw(draw) != k || tulve::delay_from_draw(draw - 1) != k - 1) {
      if (++wrong < 5) ADD_FAILURE() << "step " << k << " at draw " << draw;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(DelayArithmetic, CoinIsTrueExactlyWhenTheProbabilityExceedsTheDrawFraction) {
  const double not_a_number = std::numeric_limits<double>::quiet_NaN();
  struct toss {
    double p;
    int draw;
    bool result;
  };
  const std::vector<toss> tosses = {
      // 708669603 / 2147483647 is just below 0.33, 708669604 / ... just above.
      {0.33, 0, true},
      {0.33, 708669603, true},
      {0.33, 708669604, false},
      {0.33, largest_draw, false},
      {0.0, 0, false},
      {0.0, largest_draw, false},
      {1.0, largest_draw - 1, true},
      {1.0, largest_draw, false},
      {1.5, largest_draw, true},
      {not_a_number, 0, false},
      {not_a_number, largest_draw, false},
  };
  for (const auto& each : tosses) {
    EXPECT_EQ(tulve::choice_from_draw(each.p, each.draw), each.result)
        << "p " << each.p << " draw " << each.draw;
  }
}

TEST(DelayArithmetic, SpinEndsAtTheFullDelayOrWhenTheClockGoesBack) {
  const std::uint64_t start = tulve::timestamp_us(1000, 999999);
  EXPECT_EQ(tulve::timestamp_us(1001, 0) - start, 1u) << "a second boundary is one microsecond";
  struct reading {
    std::uint64_t now;
    unsigned int us;
    bool done;
  };
  const std::vector<reading> readings = {
      {start, 1, false},
      {start + 1, 1, true},
      {start + 4, 5, false},
      {start + 5, 5, true},
      {start - 1, 5, true},
      {start + 100000, 100000, true},
      {start + 99999, 100000, false},
  };
  for (const auto& each : readings) {
    EXPECT_EQ(tulve::spin_done(start, each.now, each.us), each.done)
        << "now-start " << each.now - start << " us " << each.us;
  }
  // Readings far apart in a 64-bit count that wraps still differ correctly.
  const std::uint64_t near_wrap = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_TRUE(tulve::spin_done(near_wrap, near_wrap + 5, 5));
  EXPECT_FALSE(tulve::spin_done(near_wrap, near_wrap + 4, 5));
}

namespace {

struct scripted_spin {
  const char* name;
  int draw;
  // Every reading the call makes, the draw's first: the script hands out
  // exactly these, and one more would show up as a reading after them.
  std::vector<std::string> readings;
};

void PrintTo(const scripted_spin& each, std::ostream* out) { *out << each.name; }

std::string clock_script(const std::vector<std::string>& readings) {
  std::string script;
  for (const auto& each : readings) script += (script.empty() ? "" : ",") + each;
  return script;
}

}  // namespace

class ScriptedSpin : public testing::TestWithParam<scripted_spin> {};

// A delayed call's readings, through the library: the draw's reading, then
// the spin's first reading and every reading until one lies far enough
// after it, or before it.
TEST_P(ScriptedSpin, ReadsTheClockUntilTheDelayHasPassed) {
  const scripted_spin& spin = GetParam();
  host_run run = under_library("one_delayed_call", {}, {"scripted_platform"}, {"sentinel_next_definitions"});
  run.environment = {{"TULVE_CLOCK", clock_script(spin.readings)},
                     {"TULVE_CLOCK_STEP", "1000000"},
                     {"TULVE_RAND", std::to_string(spin.draw)},
                     {"TULVE_TRACE", "1"}};
  const host_result result = run_host(run);
  ASSERT_EQ(result.exit_status, 0) << describe(result);

  std::vector<std::string> expected = {"Call to pthread_mutex_trylock", "dlerror"};
  const std::string draw_reading = spin.readings.front();
  expected.push_back("clock " + draw_reading);
  expected.push_back("srand " + std::to_string(std::stoul(draw_reading.substr(draw_reading.find('.') + 1))));
  expected.push_back("rand " + std::to_string(spin.draw));
  for (std::size_t i = 1; i < spin.readings.size(); ++i) expected.push_back("clock " + spin.readings[i]);
  expected.push_back("next pthread_mutex_trylock 0x1001");
  expected.push_back("result 4242");
  EXPECT_EQ(result.out, joined_lines(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Readings, ScriptedSpin,
    testing::Values(
        scripted_spin{"ZeroDelayReadsNoClock", 0, {"10.000007"}},
        scripted_spin{
            "EqualReadingGoesOn", 21475, {"10.000000", "10.000100", "10.000100", "10.000100", "10.000101"}},
        scripted_spin{
            "FourOfFiveGoesOnFiveEnds", 107375, {"10.000000", "10.000010", "10.000014", "10.000015"}},
        scripted_spin{"AcrossASecondBoundary",
                      64425,
                      {"10.999997", "10.999998", "10.999999", "11.000000", "11.000001"}},
        scripted_spin{"ClockSetBackEndsAtOnce", 64425, {"10.000000", "10.000010", "10.000009"}},
        scripted_spin{"ClockSetBackASecondEndsAtOnce", 64425, {"10.000000", "10.500000", "9.900000"}},
        scripted_spin{
            "LargestDrawSpinsTheMaximum", largest_draw, {"20.000000", "20.000000", "20.099999", "20.100000"}},
        scripted_spin{"DrawBelowTheLargestTruncates",
                      largest_draw - 1,
                      {"20.000000", "20.000000", "20.099998", "20.099999"}}),
    [](const testing::TestParamInfo<scripted_spin>& info) { return std::string(info.param.name); });
