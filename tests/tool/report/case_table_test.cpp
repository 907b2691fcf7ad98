// The table of a GoogleTest program's cases: each case's verdict, and the
// order that puts the most failing first.
#include "report/case_table.h"

#include <gtest/gtest.h>

#include "base/run_name.h"

using namespace tulve_tool;

namespace {

// A case with its runs' outcomes, in the order they finished.
series one_case(const std::string& name, const std::vector<outcome>& outcomes, long long planned = -1) {
  series made;
  made.test = name;
  // A negative planned means as many as there are outcomes. An explicit number makes a series
  // whose runs have yet to happen: no outcomes and planned 4 is a case not run yet.
  made.planned = planned >= 0 ? planned : static_cast<long long>(outcomes.size());
  long long index = 0;
  for (const outcome each : outcomes) {
    run_record run;
    run.index = ++index;
    run.result = each;
    // Run k takes k tenths of a second, which gives known medians: four runs take 0.1 to 0.4 s, so
    // the median is (0.2 + 0.3) / 2 = 0.25 s.
    run.seconds = 0.1 * static_cast<double>(index);
    made.add(run);
  }
  return made;
}

constexpr outcome P = outcome::passed;
constexpr outcome F = outcome::failed;
constexpr outcome C = outcome::crashed;
constexpr outcome H = outcome::hung;
constexpr outcome S = outcome::slow;
constexpr outcome K = outcome::skipped;

TEST(CaseTable, AVerdictForEachCase) {
  struct row {
    std::vector<outcome> outcomes;
    std::string verdict;
  };
  // Failed, crashed and hung runs count as failures and are listed by sort. {P, F, P, C, F} has
  // passes beside three failures and so is flaky; without a pass the case failed every run. A slow
  // run beside failures, as in {F, S}, narrows that to every run with a verdict.
  const row table[] = {
      {{}, "not run"},
      {{P, P, P}, "passed"},
      {{P, F, P, C, F}, "flaky: 2 failed, 1 crashed"},
      {{H}, "failed every run: 1 hung"},
      {{F, C, F}, "failed every run: 2 failed, 1 crashed"},
      // Slow and skipped runs claim nothing either way.
      {{K, K}, "skipped"},
      {{S, S, K}, "no verdict: 2 slow, 1 skipped"},
      {{P, S, P}, "passed (1 slow)"},
      {{F, S}, "failed every run with a verdict: 1 failed, 1 slow"},
  };
  for (const auto& each : table) EXPECT_EQ(case_verdict(one_case("A.B", each.outcomes)), each.verdict);
}

TEST(CaseTable, MostFailingFirstThenMoreFailuresThenAsListed) {
  // The rate is taken over runs with a verdict: Slow.Half is 1 of 2, its two slow runs left out,
  // and ties with Half.OfTwo, which is listed earlier. Half.OfFour has the same rate but two
  // failures and goes before both. Cases that pass keep their listed order however many runs they
  // had, and those without any verdict come last, even after the passing ones.
  const std::vector<series> cases = {
      one_case("Passes.First", {P, P, P, P}), one_case("Quarter.OfFour", {P, F, P, P}),
      one_case("NotRunYet.X", {}, 4),         one_case("Half.OfTwo", {F, P}),
      one_case("Half.OfFour", {F, P, F, P}),  one_case("Every.Run", {C, C}),
      one_case("Passes.Second", {P}),         one_case("Quarter.Again", {P, P, F, P}),
      one_case("Skipped.All", {K, K}),        one_case("Slow.Half", {S, F, S, P}),
  };
  std::vector<std::string> order;
  for (const series* each : most_failing_first(cases)) order.push_back(each->test);
  EXPECT_EQ(order, (std::vector<std::string>{"Every.Run", "Half.OfFour", "Half.OfTwo", "Slow.Half",
                                             "Quarter.OfFour", "Quarter.Again", "Passes.First",
                                             "Passes.Second", "NotRunYet.X", "Skipped.All"}));
}

TEST(CaseTable, TheSummaryHasARowPerCaseThenTheTotalsOfAll) {
  // The failing case is listed second, so finding it first in the text shows that the summary
  // sorts.
  std::vector<series> cases = {one_case("Quiet.Passes", {P, P, P, P}),
                               one_case("Racy.Counter", {P, F, F, P})};
  // Different numbers, so that the 10 expected in the totals can only be the sum of both cases.
  cases[0].calls["pthread_mutex_lock"] = 4;
  cases[1].calls["pthread_mutex_lock"] = 6;
  summary_context context;
  context.command = "4 runs of each of 2 test cases of ./t";
  context.notes.push_back(disabled_note({"A.DISABLED_B"}));
  const std::string text = format_summary(cases, context);
  // The space after the name matches the padded column of the table.
  const auto racy = text.find("Racy.Counter ");
  const auto quiet = text.find("Quiet.Passes ");
  ASSERT_NE(racy, std::string::npos) << text;
  ASSERT_NE(quiet, std::string::npos) << text;
  EXPECT_LT(racy, quiet) << text;
  // Its runs' median time, before the rate.
  EXPECT_NE(text.find("case          runs  median  failure rate"), std::string::npos) << text;
  // 2 failures in 4 runs. The bounds are those of the Wilson score interval, which for so few runs
  // is as wide as 0.5 plus or minus 0.35.
  EXPECT_NE(text.find("Racy.Counter     4  250 ms  50.0% (95% CI 15.0%-85.0%)      flaky: 2 failed\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nall 2 cases:\nruns                  8\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  pthread_mutex_lock  10\n"), std::string::npos) << text;
  EXPECT_NE(text.find("not run: 1 disabled case (A.DISABLED_B)\n"), std::string::npos) << text;
}

// Two cases failing with the same words are two rows of kinds, each
// counted against its own runs.
TEST(CaseTable, KindsAreEachCasesOwn) {
  // Builds a case whose first `failed` runs fail and whose remaining runs pass.
  const auto failing = [](const std::string& name, int runs, int failed) {
    series made;
    made.test = name;
    made.planned = runs;
    for (int k = 1; k <= runs; ++k) {
      run_record run;
      run.index = k;
      // The prefix is computed from the series, so the case's name has to be set before this.
      run.log_stem = series_log_prefix(made) + "-" + std::to_string(k);
      if (k <= failed) {
        run.result = outcome::failed;
        run.exit_status = 1;
        run.signature = "failed: exit status 1";
        // The same for both cases, as is the signature. Kinds gathered over all cases would
        // therefore fall together into one row.
        run.kind = "5e1f00000000";
      }
      made.add(run);
    }
    return made;
  };
  const std::vector<series> cases = {failing("Racy.Counter", 20, 19), failing("Racy.Queue", 20, 20)};
  const std::string text = format_summary(cases, summary_context{});
  // 39 is 19 + 20, the count that such a merged row would show.
  EXPECT_EQ(text.find("39 runs"), std::string::npos) << text;
  // 20 of 20 is 100% and 19 of 20 is 95%, so Racy.Queue's kinds come first although it is listed
  // second.
  const auto queue = text.find("\nfailures by kind of Racy.Queue, most frequent first:\n  20 runs, 100.0% ");
  const auto counter =
      text.find("\nfailures by kind of Racy.Counter, most frequent first:\n  19 runs, 95.0% ");
  ASSERT_NE(queue, std::string::npos) << text;
  ASSERT_NE(counter, std::string::npos) << text;
  EXPECT_LT(queue, counter) << text;
}

// The timeout suggested for slow runs is each case's, from its own passing
// runs, not from those of every case mixed.
TEST(CaseTable, TheSuggestedTimeoutIsOfEachCase) {
  // Three passing runs with the same number of calls, so the typical number is exact by whatever
  // average it is taken.
  const auto with_calls = [](const std::string& name, long long passing_calls) {
    series made = one_case(name, {P, P, P});
    // Discards what the runs added by one_case left here, which would otherwise pull the typical
    // number down.
    made.passed_calls = {};
    for (int i = 0; i < 3; ++i) made.passed_calls.add(static_cast<double>(passing_calls));
    return made;
  };
  // The cases are far apart on purpose. Measured against Busy.Case's 10000 calls, the slow run
  // would have 9960 to go, 1992 s at 5 a second, and the suggestion would be 3003 instead of 33.
  std::vector<series> cases = {with_calls("Slow.Case", 100), with_calls("Busy.Case", 10000)};
  // 60 calls to go at 5 a second: 10 s + 12 s, and a half.
  cases[0].add(run_record{.index = 4, .result = S, .calls = 40, .late_calls = 10, .late_seconds = 2});
  summary_context context;
  // Must be the 10 s of the calculation above: the suggestion starts from the timeout at which the
  // run was stopped.
  context.timeout_seconds = 10;
  const std::string text = format_summary(cases, context);
  EXPECT_NE(text.find("1 run was slow: still making calls at the timeout of 10 s (10 calls in its last 2 s)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("the progress seen suggests --timeout=33 or more\n"), std::string::npos) << text;
  EXPECT_NE(text.find("passed (1 slow)"), std::string::npos) << text;
}

}  // namespace
