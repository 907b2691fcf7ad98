// The runs of a series and what is drawn from them: their counts by
// outcome, their run times and median, and the confidence interval of
// their failure rate.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/exit_status.h"
#include "base/outcome.h"

namespace tulve_tool {

// The run times of a series, for the median: exact up to a number of runs,
// then in a histogram of logarithmic bins, so that memory stays bounded
// however many runs there are.
class run_times {
 public:
  static constexpr size_t exact_limit = 10000;
  // Consecutive bins differ by this factor; the median taken from them is
  // within half of that (0.25%) of the exact one.
  static constexpr double bin_ratio = 1.005;

  void add(double seconds);
  // Another series' times, as if added one by one.
  void absorb(const run_times& other);
  bool empty() const { return count_ == 0; }
  bool approximate() const { return !bins_.empty(); }
  double median() const;

 private:
  void to_bins();

  long long count_ = 0;
  std::vector<double> exact_;
  std::vector<long long> bins_;
};

// The run times of a series by verdict, for the report's histogram: a
// count per verdict in each of a fixed set of logarithmic bins, so that
// its size does not grow with the runs and two series add up bin by bin.
class time_histogram {
 public:
  static constexpr int bins_per_decade = 20;
  static constexpr double smallest = 1e-4;                // seconds; shorter times share the first bin
  static constexpr int bin_count = 10 * bins_per_decade;  // up to 1e6 s

  void add(double seconds, outcome verdict);
  void absorb(const time_histogram& other);
  bool empty() const { return counts_.empty(); }
  long long at(int bin, outcome verdict) const;
  // Where a bin starts (its end is where the next starts), and the bin of a time.
  static double bin_start(int bin);
  static int bin_of(double seconds);

 private:
  // Only the bins from the first to the last that holds a run are kept, a
  // row of outcome_count each, so that a series whose runs take about as
  // long as each other (and the thousands of cases of a suite) hold few.
  void cover(int bin);
  int first_ = 0;
  std::vector<long long> counts_;
};

// The failing runs of one signature in a series.
struct failure_kind {
  std::string id;
  std::string signature;
  outcome verdict = outcome::failed;
  long long runs = 0;
  long long first_run = 0;  // the lowest run number
  std::string first_name;   // its logs' name, run-0003
  long long listed = 0;     // of its runs with logs named in the summary
};

// The runs of one kind, under the library or native for --compare: what
// the summary and the JUnit file need of them, and no more.
struct series {
  static constexpr size_t listed_limit = 20;       // kept logs of passing runs named in the summary
  static constexpr long long listed_per_kind = 3;  // and of each kind of failure

  // The GoogleTest case (Suite.Case) that each run runs alone
  // (--each-test); empty when each run is the whole command.
  std::string test;
  bool preloaded = true;
  bool of_all_cases = false;  // the sum of every case's runs (all_cases), not one's own
  long long planned = 0;
  bool stopped_early = false;            // a stop rule or an interruption
  bool open_ended = false;               // --duration alone: `planned` is known only at the end
  bool keeps_records = false;            // every run's record, for the JUnit file
  long long counts[outcome_count] = {};  // by outcome
  run_times times;
  time_histogram histogram;
  std::vector<run_record> listed;  // the first runs with kept logs
  long long unlisted = 0;          // and how many more there are
  std::vector<run_record> records;
  std::optional<run_record> first_wrong_output;  // of the lowest run number
  // The lowest number of a run that did not pass: the runs it took to see
  // the first failure, counted as one session of the whole would count them.
  std::optional<long long> first_failure;
  std::map<std::string, long long> calls;  // library lines by function
  long long spurious_returns = 0;
  std::map<std::string, failure_kind> kinds;  // by id
  // What the runs did in calls: those of the passing runs, for their
  // median, and of the slow ones, how far each had come by its timeout.
  run_times passed_calls;
  struct slow_progress {
    long long calls = 0;       // in all
    long long late_calls = 0;  // in its last late_seconds
    double late_seconds = 0;
  };
  static constexpr size_t slow_kept_limit = 10000;  // of them, for the suggested timeout
  std::vector<slow_progress> slow_runs;
  long long late_calls = 0;  // of every slow run, in its last seconds
  double late_seconds = 0;   // the seconds those were counted over, summed

  void add(const run_record& run);
  // Most frequent first; of as many runs, the one seen first.
  std::vector<const failure_kind*> kinds_by_frequency() const;
  // Another's runs (counts, times, logs, records) as if added one by one.
  void absorb(const series& other);
  long long count(outcome result) const { return counts[static_cast<int>(result)]; }
  // Every run that ended, with a verdict or not.
  long long finished() const;
  // The runs that ended with a verdict: not slow, not skipped.
  long long judged() const { return finished() - count(outcome::slow) - count(outcome::skipped); }
  // Of those, the ones that did not pass: the failures.
  long long not_passed() const { return judged() - count(outcome::passed); }

 private:
  bool list_logs(const run_record& run);
};

struct interval {
  double low = 0;
  double high = 0;
};

// The 95% Wilson score interval of a proportion: unlike the normal
// approximation it stays inside [0, 1] and is sensible at 0 and N failures.
interval wilson_interval(long long failures, long long runs);

double median(std::vector<double> values);

// The timeout that the slow runs of a series suggest, in whole seconds: by
// the rate of calls each made in its last seconds, the time it would have
// needed to make as many calls as the median passing run, with a margin of
// a half; twice the timeout for a run that had made as many already or
// when no run passed. Nothing when no run was slow.
std::optional<double> suggested_timeout(const series& runs, double timeout_seconds);

// What a session or a merge exits with for its runs: 1 when a run of any
// series failed, otherwise exit_slow_runs when a run was slow, otherwise 0
// (every run passed or was skipped).
int runs_status(const std::vector<series>& all);

}  // namespace tulve_tool
