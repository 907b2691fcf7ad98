/*
 * Decides which series runs next and with which run number, going round the series in turn.
 * Without needs, a single counter, position_, gives both; once set_needs() has been called, given_
 * counts the runs of each series and slots, solitude and locks are accounted for as well. The
 * caller passes the number of runs going to next() and, with needs, must call release() once for
 * each run that ends.
 */
#include "run/schedule.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace tulve_tool {

run_schedule::run_schedule(long long runs, int series_count, int slots, slice share)
    : runs_(share.runs_of(runs)),
      series_count_(series_count),
      slots_(slots),
      share_(share),
      stopped_(series_count, false) {}

// Belongs before the first next(): given_ starts from 0 and ignores what position_ has handed out.
// Series beyond the end of `needs` get default ones.
void run_schedule::set_needs(std::vector<run_needs> needs) {
  needs_ = std::move(needs);
  needs_.resize(static_cast<size_t>(series_count_));
  given_.assign(static_cast<size_t>(series_count_), 0);
}

// A need of 8 with 4 slots counts as 4, so the run can still start once nothing else is going.
int run_schedule::slots_of(int series) const { return std::clamp(needs_[series].slots, 1, slots_); }

void run_schedule::release(int series) {
  if (needs_.empty()) return;
  const run_needs& held = needs_[series];
  // Must mirror what next_with_needs() added, hence the same slots_of(); the run's first slot is
  // already counted in `running`.
  extra_slots_ -= slots_of(series) - 1;
  if (held.alone) --alone_;
  for (const auto& lock : held.locks) {
    const auto found = std::find(held_.begin(), held_.end(), lock);
    if (found != held_.end()) held_.erase(found);
  }
}

std::optional<job> run_schedule::next_with_needs(size_t running) {
  if (alone_ > 0) return std::nullopt;
  // With two runs going, one of them needing 3 slots, extra_slots_ is 2 and 4 slots are in use.
  const size_t used = running + static_cast<size_t>(extra_slots_);
  for (int looked = 0; looked < series_count_; ++looked) {
    const int series = (cursor_ + looked) % series_count_;
    if (stopped_[series] || given_[series] >= runs_) continue;
    const run_needs& needs = needs_[series];
    // Slots and solitude are waited for: no run is started past it.
    if (used + static_cast<size_t>(slots_of(series)) > static_cast<size_t>(slots_)) return std::nullopt;
    if (needs.alone && running > 0) return std::nullopt;
    const bool locked = std::any_of(needs.locks.begin(), needs.locks.end(), [&](const std::string& lock) {
      return std::find(held_.begin(), held_.end(), lock) != held_.end();
    });
    // A held lock only passes this series over; the ones after it may still start.
    if (locked) continue;
    extra_slots_ += slots_of(series) - 1;
    if (needs.alone) ++alone_;
    held_.insert(held_.end(), needs.locks.begin(), needs.locks.end());
    // The search resumes after the series just started, so a skipped one is looked at again once
    // the others have had their turn.
    cursor_ = (series + 1) % series_count_;
    return job{series, share_.run_number(given_[series]++)};
  }
  return std::nullopt;
}

std::optional<job> run_schedule::next(size_t running) {
  if (running >= static_cast<size_t>(slots_)) return std::nullopt;
  if (!needs_.empty()) return next_with_needs(running);
  while (!done()) {
    // With 3 series, position 7 is series 1 and its third run, index 2, which share_ turns into a
    // run number. Positions of stopped series are used up without a job.
    const job candidate{static_cast<int>(position_ % series_count_),
                        share_.run_number(position_ / series_count_)};
    ++position_;
    if (!stopped_[candidate.series]) return candidate;
  }
  return std::nullopt;
}

void run_schedule::stop(int series) { stopped_[series] = true; }

void run_schedule::stop_all() { std::fill(stopped_.begin(), stopped_.end(), true); }

// True when nothing is left to hand out; runs already started may still be going. An empty next()
// with done() false means waiting for one to end.
bool run_schedule::done() const {
  if (!needs_.empty()) {
    for (int series = 0; series < series_count_; ++series) {
      if (!stopped_[series] && given_[series] < runs_) return false;
    }
    return true;
  }
  // Divided rather than multiplied: the open-ended runs of many series
  // (--duration with --each-test) would overflow.
  return position_ / series_count_ >= runs_ ||
         std::all_of(stopped_.begin(), stopped_.end(), [](bool s) { return s; });
}

namespace {

bool is_set(const char* value) { return value != nullptr && *value != '\0'; }

std::optional<long long> whole_number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  // Rejects "", "3x" and values out of range; errno is cleared beforehand because strtoll sets it
  // only on overflow.
  if (end == text || *end != '\0' || errno != 0 || value < 0 || value > INT_MAX) return std::nullopt;
  return value;
}

}  // namespace

environment_slice slice_from_environment(const char* shard_index, const char* total_shards) {
  environment_slice found;
  if (!is_set(shard_index) && !is_set(total_shards)) return found;
  if (!is_set(shard_index) || !is_set(total_shards)) {
    found.error = std::string(is_set(shard_index) ? "TEST_SHARD_INDEX" : "TEST_TOTAL_SHARDS") +
                  " is set without " + (is_set(shard_index) ? "TEST_TOTAL_SHARDS" : "TEST_SHARD_INDEX");
    return found;
  }
  const auto index = whole_number(shard_index);
  const auto total = whole_number(total_shards);
  if (!index || !total || *total < 1 || *index >= *total) {
    found.error = std::string("invalid Bazel shard: TEST_SHARD_INDEX='") + shard_index +
                  "', TEST_TOTAL_SHARDS='" + total_shards + "' (an index from 0 to the total less one)";
    return found;
  }
  // Bazel counts shards from 0 and slice from 1: index 2 of 5 becomes slice{3, 5}.
  found.share = slice{*index + 1, *total};
  return found;
}

}  // namespace tulve_tool
