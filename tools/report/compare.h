// pthreads-tulve compare: two sessions, before and after a change, each
// one summary file or the slices of one merged, and whether the change
// made failures rarer, by Fisher's exact test. Its exit status gates a fix
// in CI: 0 when AFTER fails significantly less, 1 when that is not shown,
// 2 when it fails significantly more, 125 when the files cannot be read
// or may not be compared.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "judge/significance.h"

namespace tulve_tool {

inline constexpr int exit_fewer_after = 0;
inline constexpr int exit_not_shown = 1;
inline constexpr int exit_more_after = 2;

// A failure kind of one side: its runs joined by id across that side's
// summaries.
struct kind_count {
  std::string id;
  std::string verdict;
  std::string signature;
  long long runs = 0;
  long long first_run = 0;
};

// What one side comes to.
struct side_numbers {
  long long runs = 0;      // that ended
  long long failures = 0;  // that did not pass
  std::optional<long long> first_failure;
  // Empty and not known when a summary with failures carried no kinds.
  std::vector<kind_count> kinds;
  bool kinds_known = true;
};

struct compare_text {
  std::string text;  // the whole report
  int status = exit_not_shown;
};

// The report of two sides, tested at `alpha`; `heading` is its first line.
compare_text format_comparison(const side_numbers& before, const side_numbers& after, double alpha,
                               const std::string& heading);

// argv[0] is "compare". Returns the exit status.
int run_compare(int argc, char** argv);

}  // namespace tulve_tool
