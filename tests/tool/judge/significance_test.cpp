// The statistics behind "is it fixed?": the no-failure bound and Fisher's
// exact test, against published values and against an exact computation
// done here another way (whole-number binomials, products in long double).
#include "judge/significance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace tulve_tool;

namespace {

// Pascal's triangle in 128-bit integers: exact up to 100 choose 50.
class binomials {
 public:
  explicit binomials(int most) : rows_(most + 1) {
    for (int n = 0; n <= most; ++n) {
      rows_[n].assign(n + 1, 1);
      for (int k = 1; k < n; ++k) rows_[n][k] = rows_[n - 1][k - 1] + rows_[n - 1][k];
    }
  }
  long double operator()(int n, int k) const {
    if (k < 0 || k > n) return 0;
    return static_cast<long double>(rows_[n][k]);
  }

 private:
  std::vector<std::vector<unsigned __int128>> rows_;
};

// P(X <= x) and P(X >= x) for the failures after, by summing every term.
struct exact_tails {
  long double at_most = 0, at_least = 0;
};
exact_tails exact_fisher(const binomials& choose, int f1, int n1, int f2, int n2) {
  const int n = n1 + n2, f = f1 + f2;
  exact_tails tails;
  for (int k = 0; k <= n2; ++k) {
    const long double term = choose(f, k) * choose(n - f, n2 - k) / choose(n, n2);
    if (k <= f2) tails.at_most += term;
    if (k >= f2) tails.at_least += term;
  }
  return tails;
}

}  // namespace

TEST(NoFailureBound, OneRunInKIsRoundedDownNeverUp) {
  // The first five are the manual's table; 300 is the example users see.
  const struct {
    long long runs, one_in;
  } published[] = {
      {30, 10},        {100, 33}, {300, 100}, {1000, 334}, {3000, 1001}, {10000, 3338},
      {100000, 33381}, {1, 1},    {4, 1},     {5, 2},      {0, 0},
  };
  for (const auto& each : published) EXPECT_EQ(ruled_out_one_in(each.runs), each.one_in) << each.runs;

  // Whatever the number of runs, K is the largest whole number for which
  // 1 - (1 - 1/K)^N >= 0.95, computed here in long double.
  const auto shows = [](long long k, long long runs) {
    return 1 - std::pow(1 - 1.0L / k, static_cast<long double>(runs)) >= 0.95L;
  };
  for (const long long runs : {2LL, 7LL, 59LL, 299LL, 301LL, 4321LL, 123457LL, 10000000LL, 1000000000LL}) {
    const long long k = ruled_out_one_in(runs);
    EXPECT_TRUE(shows(k, runs)) << runs;
    EXPECT_FALSE(shows(k + 1, runs)) << runs;
  }
  // A billion billion runs neither overflows nor loses the bound: about N/3.
  const long long huge = 1000000000000000000LL;
  EXPECT_NEAR(static_cast<double>(ruled_out_one_in(huge)), huge / -std::log(0.05), huge * 1e-9);
  EXPECT_NEAR(ruled_out_rate(300), 1 - std::pow(0.05, 1.0 / 300), 1e-15);
  EXPECT_EQ(ruled_out_rate(0), 1);
}

TEST(NoFailureBound, Sentences) {
  EXPECT_EQ(no_failure_sentence(300),
            "no failure in 300 runs: a bug that fails 1 run in 100 or more would have shown with 95% "
            "probability");
  // However few the runs, one that fails every run shows for certain.
  for (const long long runs : {1LL, 2LL, 3LL, 4LL}) {
    EXPECT_EQ(no_failure_sentence(runs), "no failure in " + std::to_string(runs) +
                                             (runs == 1 ? " run" : " runs") +
                                             ": a bug that fails every run would have shown for certain");
  }
  EXPECT_EQ(
      no_failure_sentence(5),
      "no failure in 5 runs: a bug that fails 1 run in 2 or more would have shown with 95% probability");
  EXPECT_EQ(no_failure_sentence(30, "native"),
            "no failure in 30 native runs: a bug that fails 1 run in 10 or more would have shown with 95% "
            "probability");
  EXPECT_EQ(no_failure_sentence(100, "", "under the library"),
            "no failure in 100 runs under the library: a bug that fails 1 run in 33 or more would have shown "
            "with 95% probability");
}

TEST(Fisher, PublishedValues) {
  // Fisher's lady tasting tea: 3 of 4 cups right against 1 of 4, 17/70.
  EXPECT_NEAR(fisher_exact(3, 4, 1, 4).fewer_after, 17.0 / 70, 1e-15);
  EXPECT_NEAR(fisher_exact(1, 4, 3, 4).more_after, 17.0 / 70, 1e-15);
  // All failing against none of 10: 1 / C(20, 10).
  EXPECT_NEAR(fisher_exact(10, 10, 0, 10).fewer_after, 1.0 / 184756, 1e-18);
  EXPECT_NEAR(fisher_exact(0, 10, 10, 10).more_after, 1.0 / 184756, 1e-18);
}

TEST(Fisher, EverySmallTableAgainstExactSums) {
  const binomials choose(40);
  for (int n1 = 0; n1 <= 12; ++n1) {
    for (int n2 : {0, 1, 5, 12, 20}) {
      for (int f1 = 0; f1 <= n1; ++f1) {
        for (int f2 = 0; f2 <= n2; ++f2) {
          const fisher_result found = fisher_exact(f1, n1, f2, n2);
          const exact_tails expected = exact_fisher(choose, f1, n1, f2, n2);
          // Relative to the value, so that tiny tails are checked too.
          EXPECT_NEAR(found.fewer_after, static_cast<double>(expected.at_most),
                      1e-12 * expected.at_most + 1e-300)
              << f1 << "/" << n1 << " vs " << f2 << "/" << n2;
          EXPECT_NEAR(found.more_after, static_cast<double>(expected.at_least),
                      1e-12 * expected.at_least + 1e-300)
              << f1 << "/" << n1 << " vs " << f2 << "/" << n2;
        }
      }
    }
  }
}

TEST(Fisher, LargeNumbersOfRuns) {
  // k failures before and none after in n runs each: the chance that all k
  // fell before, the product of (n - i) / (2n - i), summed here in logs.
  for (const long long n : {1000000LL, 1000000000LL, 1000000000000LL}) {
    for (const int k : {1, 5, 20}) {
      long double log_p = 0;
      for (int i = 0; i < k; ++i) log_p += std::log1p(-static_cast<long double>(n) / (2.0L * n - i));
      const double expected = static_cast<double>(std::exp(log_p));
      EXPECT_NEAR(fisher_exact(k, n, 0, n).fewer_after, expected, expected * 1e-9) << k << " in " << n;
    }
  }
  // The same rate on both sides of ten million runs: either tail is about a
  // half (the normal approximation, with half the middle term added).
  const fisher_result even = fisher_exact(500000, 10000000, 500000, 10000000);
  const double sd = std::sqrt(1e7 * 0.05 * 0.95 * 0.5);
  const double middle = 1 / (std::sqrt(2 * M_PI) * sd);
  EXPECT_NEAR(even.fewer_after, 0.5 + middle / 2, 1e-4);
  EXPECT_NEAR(even.more_after, 0.5 + middle / 2, 1e-4);
  // All of a million failing before, none after: far below what a double
  // holds, and no NaN.
  EXPECT_EQ(fisher_exact(1000000, 1000000, 0, 1000000).fewer_after, 0);
  EXPECT_EQ(fisher_exact(1000000, 1000000, 0, 1000000).more_after, 1);
  // Nothing to test: no failure, or every run failing, on both sides.
  for (const auto& [f1, n1, f2, n2] :
       {std::array<long long, 4>{0, 1000000000, 0, 1000000000}, {7, 7, 9, 9}, {0, 0, 0, 0}}) {
    EXPECT_EQ(fisher_exact(f1, n1, f2, n2).fewer_after, 1);
    EXPECT_EQ(fisher_exact(f1, n1, f2, n2).more_after, 1);
  }
}

TEST(Fisher, VerdictsAndTheirPValues) {
  const struct {
    long long f1, n1, f2, n2;
    double alpha;
    const char* verdict;
  } cases[] = {
      {52, 1000, 0, 1000, 0.05, "fewer failures after (p = 1.1e-16)"},
      {10, 100, 0, 100, 0.05, "fewer failures after (p = 0.00077)"},
      {10, 100, 0, 100, 0.0005, "no evidence of a change (p = 0.00077)"},
      {5, 100, 4, 100, 0.05, "no evidence of a change (p = 0.5)"},
      {4, 100, 5, 100, 0.05, "no evidence of a change (p = 0.5)"},
      {0, 100, 8, 100, 0.05, "more failures after (p = 0.0034)"},
      {1000000, 1000000, 0, 1000000, 0.05, "fewer failures after (p < 1e-300)"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(verdict_text(compare_rates(each.f1, each.n1, each.f2, each.n2, each.alpha), each.alpha),
              each.verdict)
        << each.f1 << "/" << each.n1 << " vs " << each.f2 << "/" << each.n2;
  }
}

TEST(Fisher, PValuesNeverRoundToTheOtherSideOfAlpha) {
  const struct {
    double p, alpha;
    const char* text;
  } cases[] = {
      {0.41, 0.05, "0.41"},
      {0.003, 0.05, "0.003"},
      {0.0002, 0.05, "0.0002"},
      {3.14e-12, 0.05, "3.1e-12"},
      {0.0499, 0.05, "0.0499"},
      {0.05004, 0.05, "0.05"},
      {0.04999999, 0.05, "0.04999999"},
      {1, 0.05, "1"},
      {0, 0.05, "< 1e-300"},
  };
  for (const auto& each : cases) EXPECT_EQ(p_text(each.p, each.alpha), each.text) << each.p;
}
