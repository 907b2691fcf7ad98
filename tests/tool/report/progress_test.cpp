// The progress line on a terminal and off it.
#include "report/progress.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tulve_tool;

namespace {

TEST(Progress, FitsTheTerminalAndSaysLittleOffIt) {
  std::vector<tulve_tool::series> sides(2);
  sides[1].preloaded = false;
  for (auto& side : sides) side.planned = 100;
  tulve_tool::run_record failed;
  failed.result = tulve_tool::outcome::failed;
  for (int i = 0; i < 40; ++i) sides[0].add(i < 12 ? failed : tulve_tool::run_record{});
  for (int i = 0; i < 40; ++i) sides[1].add(tulve_tool::run_record{});
  for (const size_t width : {200, 80, 40, 30, 10, 1}) {
    const std::string line = tulve_tool::terminal_progress(sides, width);
    EXPECT_LT(line.size(), std::max<size_t>(width, 1)) << width << ": " << line;
    if (width >= 40) EXPECT_NE(line.find("40/100"), std::string::npos) << line;
  }
  EXPECT_EQ(tulve_tool::terminal_progress(sides, 40), "lib 40/100 x12 | native 40/100 x0");
  EXPECT_EQ(tulve_tool::plain_progress(sides, 12),
            "under the library: 40 runs so far, 12 failures; native: 40 runs so far, 0 failures, 12s");
  sides.resize(1);
  sides[0] = {};
  sides[0].add(failed);
  EXPECT_EQ(tulve_tool::plain_progress(sides, 0), "1 run so far, 1 failure, 0s");
  // While runs are going, how many and for how long; before any has ended,
  // no count of none.
  EXPECT_EQ(tulve_tool::plain_progress(sides, 30, {4, 21}),
            "1 run so far, 1 failure, 4 running, the oldest for 21s, 30s");
  sides[0] = {};
  EXPECT_EQ(tulve_tool::plain_progress(sides, 10, {2, 10}),
            "no run has ended yet, 2 running, the oldest for 10s, 10s");
}

// Once runs have ended, the time left at their pace, or until the
// --duration deadline when that is sooner; said where it fits.
TEST(Progress, EstimatesTheTimeLeftOnceRunsHaveEnded) {
  std::vector<series> sides(2);
  sides[1].preloaded = false;
  for (auto& side : sides) side.planned = 100;
  EXPECT_EQ(seconds_left(sides, 10), std::nullopt);  // no run has ended
  for (auto& side : sides)
    for (int i = 0; i < 25; ++i) side.add(run_record{});
  // 50 of 200 in 10 s: 150 more at 5 a second.
  EXPECT_EQ(seconds_left(sides, 10), 30);
  EXPECT_EQ(seconds_left(sides, 10, 12.5), 13);
  EXPECT_EQ(seconds_left(sides, 10, 90.0), 30);
  sides[0].open_ended = true;  // --duration alone: only its deadline
  EXPECT_EQ(seconds_left(sides, 10), std::nullopt);
  EXPECT_EQ(seconds_left(sides, 10, 70.0), 70);
  const struct {
    long long seconds;
    const char* text;
  } texts[] = {
      {0, "about 0s left"}, {59, "about 59s left"}, {192, "about 3m12s left"}, {7500, "about 2h05m left"}};
  for (const auto& each : texts) EXPECT_EQ(left_text(each.seconds), each.text);
  sides.resize(1);
  sides[0].open_ended = false;
  EXPECT_EQ(plain_progress(sides, 10, {}, 30), "25 runs so far, 0 failures, 10s, about 30s left");
  EXPECT_EQ(terminal_progress(sides, 200, 30), "25/100 runs, 0 failed, 0 crashed, 0 hung, about 30s left");
  // Too narrow for it: the counts alone.
  EXPECT_EQ(terminal_progress(sides, 12, 30), "25/100 x0");
}

}  // namespace
