// The progress line on a terminal and off it.
#include "report/progress.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tulve_tool;

namespace {

TEST(Progress, FitsTheTerminalAndSaysLittleOffIt) {
  std::vector<tulve_tool::series> sides(2);
  sides[0].title = "under the library";
  sides[1].title = "native";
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

}  // namespace
