// What a series of runs says about a failure rate: the rate that a number
// of clean runs rules out, and whether two series' rates differ. Pure
// functions, computed in log space so that a billion runs neither
// overflow nor underflow.
#pragma once

#include <string>

namespace tulve_tool {

// The confidence of the no-failure bound: the bound is the rate that would
// have shown a failure with this probability.
inline constexpr double bound_confidence = 0.95;

// The rate p ruled out by `runs` runs without a failure: the one for which
// 1 - (1 - p)^runs = `confidence`. 1 for no runs.
double ruled_out_rate(long long runs, double confidence = bound_confidence);

// That rate as "1 run in K": the largest K such that a bug failing 1 run
// in K would have shown with at least `confidence`, so K is rounded down,
// never up. 1 for at most 4 runs at 95% (a bug that fails every run);
// 0 for no runs.
long long ruled_out_one_in(long long runs, double confidence = bound_confidence);

// "no failure in 300 runs: a bug that fails 1 run in 100 or more would
// have shown with 95% probability"; with too few runs to rule out any
// rate below 1, "a bug that fails every run would have shown for
// certain". `what`, when given, names the runs
// ("native" for "300 native runs"), and `after`, when given, follows the
// word runs ("under the library").
std::string no_failure_sentence(long long runs, const std::string& what = "", const std::string& after = "");

// Fisher's exact test of a 2x2 table, one-sided each way: `failures_before`
// of `runs_before` against `failures_after` of `runs_after`.
struct fisher_result {
  double fewer_after = 1;  // P(as few failures after, or fewer, if nothing changed)
  double more_after = 1;   // P(as many failures after, or more, if nothing changed)
};
fisher_result fisher_exact(long long failures_before, long long runs_before, long long failures_after,
                           long long runs_after);

// The hypergeometric tails behind it, for the tests: X the successes in
// `draws` draws without replacement from `population` holding `successes`.
double hypergeometric_at_most(long long x, long long population, long long successes, long long draws);
double hypergeometric_at_least(long long x, long long population, long long successes, long long draws);

enum class change { fewer, none, more };

struct comparison {
  change found = change::none;
  double p = 1;  // of the direction shown, or of the direction the rates lean when none is
};
// `alpha` in (0, 0.5]: above it both one-sided tests could pass at once.
comparison compare_rates(long long failures_before, long long runs_before, long long failures_after,
                         long long runs_after, double alpha);

// A p-value for people: two significant digits, "0.41", "0.003",
// "0.0002", "3.1e-12", "< 1e-300" when it underflows; with as many more
// digits as it takes where two would put it on the other side of `alpha` than it is.
std::string p_text(double p, double alpha);

// "fewer failures after (p = 0.0002)", "no evidence of a change (p = 0.41)",
// "more failures after (p = 0.003)".
std::string verdict_text(const comparison& result, double alpha);

}  // namespace tulve_tool
