/*
 * Gathers finished runs into a series: counts by outcome, times, kinds of failure and the kept
 * logs worth naming. A run enters through series::add and a whole series through series::absorb;
 * both pick first failures by run number, not by order of arrival. Times are held exactly up to a
 * limit and then in bins of a fixed ratio, while the histogram keeps its own logarithmic bins for
 * each outcome. The free functions at the end draw an interval, a timeout and an exit status from
 * the totals.
 */
#include "base/series.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace tulve_tool {
namespace {

constexpr double smallest_binned = 1e-6;  // seconds; shorter times share the first bin
constexpr size_t bin_count = 6000;        // up to about 1e6 s at bin_ratio

size_t bin_of(double seconds) {
  // Written as a negation so that a NaN also lands in bin 0 and never reaches the logarithm.
  if (!(seconds > smallest_binned)) return 0;
  const double bin = std::log(seconds / smallest_binned) / std::log(run_times::bin_ratio);
  return std::min(bin_count - 1, static_cast<size_t>(bin) + 1);
}

// The geometric middle of a bin.
double bin_value(size_t bin) {
  if (bin == 0) return smallest_binned;
  // Bin 3 runs from the ratio's 2nd power to its 3rd, so its geometric middle is the power 2.5.
  return smallest_binned * std::pow(run_times::bin_ratio, static_cast<double>(bin) - 0.5);
}

}  // namespace

// A one-way change: once bins_ is not empty, add keeps no more exact times.
void run_times::to_bins() {
  bins_.assign(bin_count, 0);
  for (const double each : exact_) ++bins_[bin_of(each)];
  // The swap gives the memory back, which clear() would not.
  std::vector<double>().swap(exact_);
}

void run_times::add(double seconds) {
  ++count_;
  if (bins_.empty() && exact_.size() < exact_limit) {
    exact_.push_back(seconds);
    return;
  }
  if (bins_.empty()) to_bins();
  ++bins_[bin_of(seconds)];
}

// Exact times are replayed through add, which counts them as well. Bins can only be summed, so
// this side must be in bins first, and the count is then added by hand.
void run_times::absorb(const run_times& other) {
  if (!other.approximate()) {
    for (const double each : other.exact_) add(each);
    return;
  }
  if (bins_.empty()) to_bins();
  for (size_t bin = 0; bin < bin_count; ++bin) bins_[bin] += other.bins_[bin];
  count_ += other.count_;
}

double run_times::median() const {
  if (!approximate()) return tulve_tool::median(exact_);
  // Walks up to the bin where half the times are reached. With bins of 1, 1 and 3 times, `below`
  // goes 1, 2, 5, and the third bin is the first where twice that is at least 5.
  long long below = 0;
  for (size_t bin = 0; bin < bins_.size(); ++bin) {
    below += bins_[bin];
    if (2 * below >= count_) return bin_value(bin);
  }
  return bin_value(bins_.size() - 1);
}

// counts_ is a flat table with a row of outcome_count cells for each bin, the first row being bin
// first_. With rows for bins 10 to 12, bin 8 puts 16 zeros in front and first_ becomes 8, while
// bin 14 lengthens the table to 40 cells. Existing counts keep their bins either way.
void time_histogram::cover(int bin) {
  const int rows = static_cast<int>(counts_.size() / outcome_count);
  if (rows == 0) {
    first_ = bin;
    counts_.assign(outcome_count, 0);
  } else if (bin < first_) {
    counts_.insert(counts_.begin(), static_cast<size_t>(first_ - bin) * outcome_count, 0);
    first_ = bin;
  } else if (bin >= first_ + rows) {
    counts_.resize(static_cast<size_t>(bin - first_ + 1) * outcome_count, 0);
  }
}

void time_histogram::add(double seconds, outcome verdict) {
  const int bin = bin_of(seconds);
  cover(bin);
  ++counts_[static_cast<size_t>(bin - first_) * outcome_count + static_cast<size_t>(verdict)];
}

void time_histogram::absorb(const time_histogram& other) {
  if (other.counts_.empty()) return;
  const int rows = static_cast<int>(other.counts_.size() / outcome_count);
  cover(other.first_);
  cover(other.first_ + rows - 1);
  // Taken after both calls of cover, since they may move first_. Covering the other's first and
  // last bins makes room for those between, so one offset serves every cell.
  const size_t offset = static_cast<size_t>(other.first_ - first_) * outcome_count;
  for (size_t i = 0; i < other.counts_.size(); ++i) counts_[offset + i] += other.counts_[i];
}

long long time_histogram::at(int bin, outcome verdict) const {
  const int rows = static_cast<int>(counts_.size() / outcome_count);
  if (bin < first_ || bin >= first_ + rows) return 0;
  return counts_[static_cast<size_t>(bin - first_) * outcome_count + static_cast<size_t>(verdict)];
}

// bins_per_decade bins further on, the time is ten times as long.
double time_histogram::bin_start(int bin) {
  return smallest * std::pow(10.0, static_cast<double>(bin) / bins_per_decade);
}

int time_histogram::bin_of(double seconds) {
  if (!(seconds > smallest)) return 0;
  const double bin = std::floor(std::log10(seconds / smallest) * bins_per_decade);
  return static_cast<int>(std::min<double>(bin_count - 1, bin));
}

namespace {

// A kind's entry for a run, made when it is the first of its kind.
failure_kind& kind_of(std::map<std::string, failure_kind>& kinds, const std::string& id, outcome verdict,
                      const std::string& signature) {
  // The lookup makes a blank entry for a new kind, and the blank id is what marks it as new.
  // Callers therefore pass no empty id. The signature is filled in by the first run that has one.
  failure_kind& kind = kinds[id];
  if (kind.id.empty()) {
    kind.id = id;
    kind.verdict = verdict;
  }
  if (kind.signature.empty()) kind.signature = signature;
  return kind;
}

std::string logs_name(const run_record& run) {
  const std::string name = std::filesystem::path(run.log_stem).filename().string();
  // A run without a log stem is named by its number.
  return name.empty() ? "run " + std::to_string(run.index) : name;
}

}  // namespace

// Kept logs are named a few of each kind, so that a rare failure is not
// lost below many of a frequent one: the lowest run numbers, whatever order
// the runs ended in, so that the kind's first run is among them. False
// when the run is not to be added, having taken another's place or not.
bool series::list_logs(const run_record& run) {
  // Runs of no kind (passing ones kept with --keep-all) are the lowest
  // numbers of their own up to the limit, as the runs of one kind are.
  if (run.kind.empty()) {
    if (listed.size() < listed_limit) return true;
  } else {
    failure_kind& kind = kind_of(kinds, run.kind, run.result, run.signature);
    if (kind.listed < listed_per_kind) {
      ++kind.listed;
      return true;
    }
  }
  // There is no more room, so the highest-numbered listed run of the same kind gives way to an
  // earlier one. With 3, 9 and 14 listed, run 5 takes the place of 14, and run 20 changes nothing.
  // Either way one more log goes unnamed, which is why the caller counts one as unlisted in both
  // cases.
  auto latest = listed.end();
  for (auto each = listed.begin(); each != listed.end(); ++each) {
    if (each->kind == run.kind && (latest == listed.end() || each->index > latest->index)) latest = each;
  }
  if (latest != listed.end() && run.index < latest->index) *latest = run;
  return false;
}

void series::add(const run_record& run) {
  ++counts[static_cast<int>(run.result)];
  if (is_failure(run.result) && (!first_failure || run.index < *first_failure)) first_failure = run.index;
  // suggested_timeout uses the median of these as the calls a whole run needs, so only runs that
  // passed under the library count.
  if (run.result == outcome::passed && preloaded) passed_calls.add(static_cast<double>(run.calls));
  if (run.result == outcome::slow) {
    late_calls += run.late_calls;
    late_seconds += run.late_seconds;
    if (slow_runs.size() < slow_kept_limit)
      slow_runs.push_back({run.calls, run.late_calls, run.late_seconds});
  }
  if (run.result == outcome::wrong_output && (!first_wrong_output || run.index < first_wrong_output->index))
    first_wrong_output = run;
  times.add(run.seconds);
  histogram.add(run.seconds, run.result);
  if (!run.kind.empty()) {
    failure_kind& kind = kind_of(kinds, run.kind, run.result, run.signature);
    ++kind.runs;
    // Runs are numbered from 1, so 0 means that the kind has no first run yet.
    if (kind.first_run == 0 || run.index < kind.first_run) {
      kind.first_run = run.index;
      kind.first_name = logs_name(run);
    }
  }
  if (run.kept) {
    if (list_logs(run)) {
      listed.push_back(run);
    } else {
      ++unlisted;
    }
  }
  if (keeps_records) records.push_back(run);
}

// Most frequent first, and the earlier first run wins a tie. The pointers lead into `kinds`, so
// they must not outlive the series.
std::vector<const failure_kind*> series::kinds_by_frequency() const {
  std::vector<const failure_kind*> sorted;
  for (const auto& [id, kind] : kinds) sorted.push_back(&kind);
  std::sort(sorted.begin(), sorted.end(), [](const failure_kind* a, const failure_kind* b) {
    return a->runs != b->runs ? a->runs > b->runs : a->first_run < b->first_run;
  });
  return sorted;
}

void series::absorb(const series& other) {
  for (int i = 0; i < outcome_count; ++i) counts[i] += other.counts[i];
  if (other.first_failure && (!first_failure || *other.first_failure < *first_failure))
    first_failure = other.first_failure;
  if (other.first_wrong_output &&
      (!first_wrong_output || other.first_wrong_output->index < first_wrong_output->index))
    first_wrong_output = other.first_wrong_output;
  times.absorb(other.times);
  histogram.absorb(other.histogram);
  passed_calls.absorb(other.passed_calls);
  late_calls += other.late_calls;
  late_seconds += other.late_seconds;
  for (const auto& each : other.slow_runs) {
    if (slow_runs.size() < slow_kept_limit) slow_runs.push_back(each);
  }
  for (const auto& [id, theirs] : other.kinds) {
    failure_kind& kind = kind_of(kinds, id, theirs.verdict, theirs.signature);
    // The other's `listed` count is not added here: list_logs below counts the runs this series
    // itself takes in.
    kind.runs += theirs.runs;
    if (kind.first_run == 0 || (theirs.first_run != 0 && theirs.first_run < kind.first_run)) {
      kind.first_run = theirs.first_run;
      kind.first_name = theirs.first_name;
    }
  }
  for (const auto& run : other.listed) {
    if (list_logs(run)) {
      listed.push_back(run);
    } else {
      ++unlisted;
    }
  }
  // Those the other series had already left out come on top of those turned away just now.
  unlisted += other.unlisted;
  if (keeps_records) records.insert(records.end(), other.records.begin(), other.records.end());
}

long long series::finished() const {
  long long total = 0;
  for (const long long each : counts) total += each;
  return total;
}

interval wilson_interval(long long failures, long long runs) {
  // With no runs, any rate is possible. With none failed of 100, the interval goes from 0 to about
  // 0.037, where the simple normal approximation would shrink to nothing.
  if (runs <= 0) return {0, 1};
  constexpr double z = 1.959963984540054;  // the 97.5th percentile of the normal distribution
  const double n = static_cast<double>(runs);
  const double p = static_cast<double>(failures) / n;
  const double denominator = 1 + z * z / n;
  const double centre = (p + z * z / (2 * n)) / denominator;
  const double half_width = z * std::sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / denominator;
  // At 0 and at N failures an end is exactly 0 or 1; computed, it would be
  // a rounding error away.
  return {failures == 0 ? 0 : std::max(0.0, centre - half_width),
          failures == runs ? 1 : std::min(1.0, centre + half_width)};
}

// Takes its values by copy because it sorts them. An even number gives the mean of the middle two:
// 1, 2, 4 and 10 give 3.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::optional<double> suggested_timeout(const series& runs, double timeout_seconds) {
  if (runs.count(outcome::slow) == 0 || !(timeout_seconds > 0)) return std::nullopt;
  const bool known = !runs.passed_calls.empty();
  const double passing_calls = known ? runs.passed_calls.median() : 0;
  double needed = 0;
  for (const auto& each : runs.slow_runs) {
    // With a timeout of 60 s and a passing median of 1000 calls, a slow run that made 400, 50 of
    // them in its last 10 s, has 600 left at 5 a second. It needs 60 + 120 = 180 s, and the
    // suggestion is 270. Without a usable rate or median, or with no calls left, the timeout is
    // doubled instead.
    const double left = passing_calls - static_cast<double>(each.calls);
    const double rate = each.late_seconds > 0 ? static_cast<double>(each.late_calls) / each.late_seconds : 0;
    needed =
        std::max(needed, known && left > 0 && rate > 0 ? timeout_seconds + left / rate : 2 * timeout_seconds);
  }
  // Merged from summaries that kept no progress of the slow runs.
  if (runs.slow_runs.empty()) needed = 2 * timeout_seconds;
  // The extra second matters for short timeouts: when 1 s was nearly enough, half as much again
  // would be only about 1.5, and this gives 2.
  return std::ceil(std::max(needed * 1.5, timeout_seconds + 1));
}

int runs_status(const std::vector<series>& all) {
  bool slow = false;
  for (const auto& each : all) {
    // A series with runs counted by not_passed() decides the status at once, so slow runs
    // elsewhere show in it only when there are none of those.
    if (each.not_passed() > 0) return 1;
    slow = slow || each.count(outcome::slow) > 0;
  }
  return slow ? exit_slow_runs : 0;
}

}  // namespace tulve_tool
