// The summary of a GoogleTest program run case by case (--each-test): one
// row per case, most failing first, then the totals of all the cases as a
// session of the whole command would show them. A session and a merge
// print it alike, through format_summary.
#pragma once

#include <string>
#include <vector>

#include "base/series.h"
#include "report/summary.h"

namespace tulve_tool {

// "passed", "flaky: 3 failed, 1 crashed", "failed every run: 20 failed",
// "passed (2 slow)", "skipped" when every run was, "no verdict: 3 slow"
// when no run ended with one, or "not run" when none of its runs has
// finished.
std::string case_verdict(const series& runs);

// The cases by failure rate, highest first; between equal rates, more runs
// that did not pass first; then as listed.
std::vector<const series*> most_failing_first(const std::vector<series>& cases);
std::vector<const series*> most_failing_first(std::vector<const series*> cases);

// The runs of every case as one series: counts, times, kept logs, calls.
// Of native series (`ctest --compare`), a native one.
series all_cases(const std::vector<series>& cases);
series all_cases(const std::vector<const series*>& cases);

// The cases' series under the library, and beside each its native one
// (`pthreads-tulve ctest --compare`), or null.
struct case_sides {
  std::vector<const series*> library;
  std::vector<const series*> native;
  bool compared = false;  // some case has native runs
};
case_sides split_sides(const std::vector<series>& cases);

// "not run: 2 disabled cases (A.DISABLED_B, DISABLED_C.D)", the first few
// named.
std::string disabled_note(const std::vector<std::string>& disabled, const std::string& noun = "case");

std::string format_case_summary(const std::vector<series>& cases, const summary_context& context);

}  // namespace tulve_tool
