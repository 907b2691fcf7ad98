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

// What one case of a side comes to: with --each-test a GoogleTest case,
// otherwise the session's one series under the library, named "".
struct case_numbers {
  std::string test;
  long long runs = 0;      // that ended
  long long failures = 0;  // that did not pass
  std::optional<long long> first_failure;
  // Empty and not known when a summary with failures carried no kinds.
  std::vector<kind_count> kinds;
  bool kinds_known = true;
};

// What one side comes to, case by case in the order of its summaries.
struct side_numbers {
  std::vector<case_numbers> cases;
  bool each_test = false;
  bool suite = false;  // `pthreads-tulve ctest`: each case a CTest test
};

struct compare_text {
  std::string text;  // the whole report
  int status = exit_not_shown;
};

// The report of two sides, tested at `alpha`; `heading` is its first line.
// Each case on both sides is tested on its own, and the cases on both
// sides together for the headline; the status is exit_more_after when any
// case (or the whole) fails significantly more after, exit_fewer_after
// when the whole fails significantly less and no case more.
compare_text format_comparison(const side_numbers& before, const side_numbers& after, double alpha,
                               const std::string& heading);

// argv[0] is "compare". Returns the exit status.
int run_compare(int argc, char** argv);

}  // namespace tulve_tool
