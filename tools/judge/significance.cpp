#include "judge/significance.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tulve_tool {
namespace {

// Whether a bug failing 1 run in `k` shows in `runs` runs with at least
// `confidence`: 1 - (1 - 1/k)^runs >= confidence, in logs.
bool would_show(long long k, long long runs, double confidence) {
  if (k <= 1) return true;
  return static_cast<double>(runs) * std::log1p(-1.0 / static_cast<double>(k)) <= std::log1p(-confidence);
}

constexpr double log_two_pi = 1.8378770664093454836;

// log(n!) less Stirling's approximation of it, log(sqrt(2 pi n) (n/e)^n):
// small, and known to full precision however large n is.
double stirling_error(double n) {
  if (n <= 15) return std::lgamma(n + 1) - (n + 0.5) * std::log(n) + n - log_two_pi / 2;
  constexpr double s0 = 1.0 / 12, s1 = 1.0 / 360, s2 = 1.0 / 1260, s3 = 1.0 / 1680, s4 = 1.0 / 1188;
  const double nn = n * n;
  if (n > 500) return (s0 - s1 / nn) / n;
  if (n > 80) return (s0 - (s1 - s2 / nn) / nn) / n;
  if (n > 35) return (s0 - (s1 - (s2 - s3 / nn) / nn) / nn) / n;
  return (s0 - (s1 - (s2 - (s3 - s4 / nn) / nn) / nn) / nn) / n;
}

// x log(x / m) + m - x, without the cancellation of its terms when x is
// near m.
double deviance(double x, double m) {
  if (std::fabs(x - m) < 0.1 * (x + m)) {
    const double v = (x - m) / (x + m);
    double sum = (x - m) * v, term = 2 * x * v;
    for (int j = 1; j < 1000; ++j) {
      term *= v * v;
      const double next = sum + term / (2 * j + 1);
      if (next == sum) return sum;
      sum = next;
    }
    return sum;
  }
  return x * std::log(x / m) + m - x;
}

// log P(X = x) for X binomial of n trials with probability p (q = 1 - p),
// as a saddle point: the terms stay small where lgamma's would cancel to
// a few digits at a billion runs.
double log_binomial(double x, double n, double p, double q) {
  if (x == 0) return n == 0 ? 0 : (p < 0.1 ? -deviance(n, n * q) - n * p : n * std::log(q));
  if (x == n) return q < 0.1 ? -deviance(n, n * p) - n * q : n * std::log(p);
  const double near = stirling_error(n) - stirling_error(x) - stirling_error(n - x) - deviance(x, n * p) -
                      deviance(n - x, n * q);
  return near - 0.5 * (log_two_pi + std::log(x) + std::log1p(-x / n));
}

// The hypergeometric distribution of X, the successes among `draws` taken
// from `population` that holds `successes`.
struct hypergeometric {
  double population, successes, draws;
  long long lowest, highest, mode;

  hypergeometric(long long population_, long long successes_, long long draws_)
      : population(static_cast<double>(population_)),
        successes(static_cast<double>(successes_)),
        draws(static_cast<double>(draws_)) {
    lowest = std::max(0LL, draws_ - (population_ - successes_));
    highest = std::min(successes_, draws_);
    const double peak = std::floor((draws + 1) * (successes + 1) / (population + 2));
    mode = std::clamp(static_cast<long long>(peak), lowest, highest);
  }

  // Only within [lowest, highest], with lowest < highest, so that both
  // kinds and both sides of the draw are there.
  double log_at(long long x) const {
    const double k = static_cast<double>(x);
    const double p = draws / population, q = (population - draws) / population;
    return log_binomial(k, successes, p, q) + log_binomial(draws - k, population - successes, p, q) -
           log_binomial(draws, population, p, q);
  }
  // P(X = x - 1) / P(X = x) and P(X = x + 1) / P(X = x).
  double ratio_down(long long x) const {
    const double k = static_cast<double>(x);
    return k * (population - successes - draws + k) / ((successes - k + 1) * (draws - k + 1));
  }
  double ratio_up(long long x) const {
    const double k = static_cast<double>(x);
    return (successes - k) * (draws - k) / ((k + 1) * (population - successes - draws + k + 1));
  }

  // A tail from x outwards, away from the mode, where every term is
  // smaller than the one before: P(X = x) times the sum of the ratios,
  // ended once a term no longer changes the sum.
  double tail(long long x, bool downwards) const {
    double sum = 1, term = 1;
    if (downwards) {
      for (long long k = x; k > lowest; --k) {
        term *= ratio_down(k);
        sum += term;
        if (term < sum * 1e-17) break;
      }
    } else {
      for (long long k = x; k < highest; ++k) {
        term *= ratio_up(k);
        sum += term;
        if (term < sum * 1e-17) break;
      }
    }
    return std::min(1.0, std::exp(log_at(x) + std::log(sum)));
  }

  double at_most(long long x) const {
    if (x < lowest) return 0;
    if (x >= highest) return 1;
    if (x <= mode) return tail(x, true);
    return std::max(0.0, 1 - tail(x + 1, false));
  }
  double at_least(long long x) const {
    if (x <= lowest) return 1;
    if (x > highest) return 0;
    if (x >= mode) return tail(x, false);
    return std::max(0.0, 1 - tail(x - 1, true));
  }
};

}  // namespace

double ruled_out_rate(long long runs, double confidence) {
  if (runs <= 0) return 1;
  return -std::expm1(std::log1p(-confidence) / static_cast<double>(runs));
}

long long ruled_out_one_in(long long runs, double confidence) {
  if (runs <= 0) return 0;
  const double estimate = std::floor(1 / ruled_out_rate(runs, confidence));
  long long k = estimate >= 9e18 ? 9000000000000000000LL : std::max(1LL, static_cast<long long>(estimate));
  // The estimate may be an ulp off on either side of a whole number.
  while (k > 1 && !would_show(k, runs, confidence)) --k;
  while (k < 9000000000000000000LL && would_show(k + 1, runs, confidence)) ++k;
  return k;
}

std::string no_failure_sentence(long long runs, const std::string& what, const std::string& after) {
  const long long k = ruled_out_one_in(runs);
  char confidence[16];
  snprintf(confidence, sizeof confidence, "%g%%", bound_confidence * 100);
  const std::string head = "no failure in " + std::to_string(runs) + " " + (what.empty() ? "" : what + " ") +
                           (runs == 1 ? "run" : "runs") + (after.empty() ? "" : " " + after);
  // Too few runs to rule out any rate below 1: a bug that fails every run
  // is ruled out, and for certain, not with a probability.
  if (k <= 1) return head + ": a bug that fails every run would have shown for certain";
  return head + ": a bug that fails 1 run in " + std::to_string(k) + " or more would have shown with " +
         confidence + " probability";
}

double hypergeometric_at_most(long long x, long long population, long long successes, long long draws) {
  return hypergeometric(population, successes, draws).at_most(x);
}

double hypergeometric_at_least(long long x, long long population, long long successes, long long draws) {
  return hypergeometric(population, successes, draws).at_least(x);
}

fisher_result fisher_exact(long long failures_before, long long runs_before, long long failures_after,
                           long long runs_after) {
  // Given the margins, the failures after are hypergeometric: drawn
  // runs_after from all runs, of which the failures are the successes.
  const hypergeometric after(runs_before + runs_after, failures_before + failures_after, runs_after);
  return {after.at_most(failures_after), after.at_least(failures_after)};
}

comparison compare_rates(long long failures_before, long long runs_before, long long failures_after,
                         long long runs_after, double alpha) {
  const fisher_result tails = fisher_exact(failures_before, runs_before, failures_after, runs_after);
  if (tails.fewer_after < alpha) return {change::fewer, tails.fewer_after};
  if (tails.more_after < alpha) return {change::more, tails.more_after};
  return {change::none, std::min(tails.fewer_after, tails.more_after)};
}

std::string p_text(double p, double alpha) {
  if (!(p > 0)) return "< 1e-300";
  char text[32];
  for (int digits = 2; digits <= 17; ++digits) {
    snprintf(text, sizeof text, "%.*g", digits, p);
    if ((std::strtod(text, nullptr) < alpha) == (p < alpha)) break;
  }
  return text;
}

std::string verdict_text(const comparison& result, double alpha) {
  const std::string p = p_text(result.p, alpha);
  const std::string shown = p[0] == '<' ? "(p " + p + ")" : "(p = " + p + ")";
  switch (result.found) {
    case change::fewer:
      return "fewer failures after " + shown;
    case change::more:
      return "more failures after " + shown;
    case change::none:
      break;
  }
  return "no evidence of a change " + shown;
}

}  // namespace tulve_tool
