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

std::optional<job> run_schedule::next(size_t running) {
  if (running >= static_cast<size_t>(slots_)) return std::nullopt;
  while (!done()) {
    const job candidate{static_cast<int>(position_ % series_count_),
                        share_.run_number(position_ / series_count_)};
    ++position_;
    if (!stopped_[candidate.series]) return candidate;
  }
  return std::nullopt;
}

void run_schedule::stop(int series) { stopped_[series] = true; }

void run_schedule::stop_all() { std::fill(stopped_.begin(), stopped_.end(), true); }

bool run_schedule::done() const {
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
  found.share = slice{*index + 1, *total};
  return found;
}

}  // namespace tulve_tool
