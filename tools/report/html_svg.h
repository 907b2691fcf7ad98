// The pictures of the HTML report, as inline SVG: the verdicts of a series
// as one bar, failure rates with their intervals, the run times as a
// histogram by verdict, and a deadlock's cycle as a graph. Every text in
// them is escaped; their size depends on the bins and the threads drawn,
// never on the number of runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/series.h"

namespace tulve_tool {

// The colour a verdict is drawn in; a verdict without one of its own gets
// one of a fixed set by its place in the enum.
std::string_view outcome_colour(outcome result);

// The counts by verdict of a series as one bar, passed first.
std::string verdict_bar(const series& runs);

// A failure rate and its interval on an axis from 0 to `scale` (0 to 1).
std::string rate_bar(double rate, double low, double high, double scale);
// The end of the axis that shows every `highest` given: 1%, 2%, 5%, 10%,
// 20%, 50% or 100%.
double rate_scale(double highest);

// The run times by verdict, with the timeout and the deadlock grace
// marked where they fall near the runs (0: none). Empty with no runs.
std::string time_histogram_svg(const time_histogram& times, double timeout_seconds,
                               double deadlock_after_seconds);

// One wait of a deadlock's cycle: the thread, the object it waits for,
// which the next thread in the cycle holds (the last's, the first's).
struct cycle_wait {
  std::string thread;  // "thread 26612 (one)"
  std::string object;  // "mutex b (0x4c6f60)"
};

// The cycles of a deadlocked run's stacks, read from the description of
// the wait-for graph at their top: "thread T (NAME) waits for OBJECT, held
// by thread U". Empty when the stacks start otherwise.
std::vector<std::vector<cycle_wait>> cycles_in_stacks(std::string_view stacks);

// The cycle drawn: the threads on a ring, each object between its waiter
// and its holder. Empty for no waits; at most `cycle_drawn_limit` threads.
inline constexpr size_t cycle_drawn_limit = 12;
std::string cycle_svg(const std::vector<cycle_wait>& cycle);

}  // namespace tulve_tool
