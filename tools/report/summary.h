// The summary for people that a session or a merge prints at its end.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/series.h"
#include "base/stop.h"

namespace tulve_tool {

std::string describe_outcome(const run_record& run, double timeout_seconds);

// The summary's line about it ("stopped: --duration 10m spent; ..."), or
// "" when there is nothing to say beyond the counts: the runs asked for
// were run, or the interruption is said elsewhere.
std::string stop_line(const session_stop& stop);

struct summary_context {
  std::string command;             // the heading: what was run, how
  std::string cases;               // the table of test cases, after the heading
  std::string case_word = "case";  // what a row of that table is: a case, or a suite's test
  double timeout_seconds = 0;
  std::string log_directory;  // empty when nothing was kept
  // In place of "logs kept in DIR:", and lines for the end.
  std::string logs_heading;
  std::vector<std::string> notes;
  std::vector<std::string> stop_lines;  // why it stopped, when it says more than the counts
  bool interrupted = false;
  bool stacks_missing_gdb = false;  // a run hung and gdb is not installed
  // Test cases whose kinds are shown each on its own, in place of those of
  // the series summed up.
  const std::vector<series>* kinds_by_case = nullptr;
  // The timeout that the slow runs suggest, when the series shown do not
  // tell it themselves: the cases' own, whose passing runs are alike.
  std::optional<double> suggested_timeout;
};

// "first", "2nd", "3rd", "11th", "22nd".
std::string ordinal(long long n);

// The first lines of a kind's signature, each after `indent`, for people.
std::string signature_excerpt(std::string_view signature, std::string_view indent);

// What a series is called where several are shown side by side: its case,
// or the side of --compare that it is.
std::string series_title(const series& runs);

// The share of `runs` that `failures` are, with its interval: "62.5% (95%
// CI 42.7%-78.8%)", or "-" of no runs. Of a failure rate, or of a kind.
std::string failure_rate_text(long long failures, long long runs);
// Of the runs of a series that have a verdict.
std::string failure_rate_text(const series& runs);

// One row of a side-by-side table, as the summary and a comparison print
// them: the label, then a column for each cell.
void table_row(std::ostream& out, const std::string& label, const std::vector<std::string>& cells);

// Series of test cases (--each-test) are summed up by their table first
// (case_table.h).
std::string format_summary(const std::vector<series>& all, const summary_context& context);

}  // namespace tulve_tool
