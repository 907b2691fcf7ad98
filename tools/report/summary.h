// The summary for people that a session or a merge prints at its end.
#pragma once

#include <string>
#include <vector>

#include "judge/series.h"

namespace tulve_tool {

std::string describe_outcome(const run_record& run, double timeout_seconds);

struct summary_context {
  std::string command;  // the heading: what was run, how
  double timeout_seconds = 0;
  std::string log_directory;  // empty when nothing was kept
  // In place of "logs kept in DIR:", and lines for the end.
  std::string logs_heading;
  std::vector<std::string> notes;
  bool interrupted = false;
  bool stacks_missing_gdb = false;  // a run hung and gdb is not installed
};

std::string format_summary(const std::vector<series>& all, const summary_context& context);

}  // namespace tulve_tool
