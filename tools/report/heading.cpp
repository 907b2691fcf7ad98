/*
 * Joins ready-made fragments into a report's one-line heading; the fragments bring their own
 * leading spaces, so nothing is put between them here.
 */
#include "report/heading.h"

#include "base/text.h"

namespace tulve_tool {

// at_a_time is tested for presence, so 0 would be printed; a timeout of 0 or less reads "no
// timeout".
std::string session_heading(const heading_facts& facts) {
  return facts.runs + facts.cases + " of " + shell_words(facts.command) + facts.other_commands +
         (facts.duration.empty() ? "" : " for " + facts.duration) +
         (facts.compare ? " under the library and as many native" : "") + ", " +
         (facts.at_a_time ? std::to_string(*facts.at_a_time) + " at a time, " : "") +
         (facts.timeout_seconds > 0 ? "timeout " + duration_text(facts.timeout_seconds)
                                    : std::string("no timeout"));
}

std::string of_each_case(long long cases, bool suite) {
  return " of each of " +
         (suite ? counted(cases, "test", "tests") : counted(cases, "test case", "test cases"));
}

}  // namespace tulve_tool
