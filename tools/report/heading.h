// The heading of a report, the same for a stress session, a merge and a
// comparison: its first line ("300 runs of ./prog, 8 at a time, timeout
// 10s").
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tulve_tool {

struct heading_facts {
  // What was run, or read: "300 runs", "slice 2/4 of 300 runs: 75 runs",
  // "3 summaries merged: 300 runs", "compare: 2 summaries before, 1 after,".
  std::string runs;
  std::string cases;  // " of each of 3 tests" (of_each_case), or nothing
  std::vector<std::string> command;
  std::string other_commands;  // " and other commands", " and ./other"
  std::string duration;        // --duration's text, or nothing
  bool compare = false;        // --compare: native runs beside
  std::optional<long long> at_a_time;
  double timeout_seconds = 0;
};

std::string session_heading(const heading_facts& facts);

// " of each of 3 tests" of a suite, " of each of 3 test cases" of
// --each-test.
std::string of_each_case(long long cases, bool suite);

}  // namespace tulve_tool
