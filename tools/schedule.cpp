/*
 * Deals out runs from one rising position, which next() turns into a series and a run number,
 * passing over series that stop() or stop_all() marked.
 */
#include "schedule.h"

#include <algorithm>

namespace tulve_tool {

run_schedule::run_schedule(long long runs, int series_count, int slots)
    : runs_(runs), series_count_(series_count), slots_(slots), stopped_(series_count, false) {}

std::optional<job> run_schedule::next(size_t running) {
  if (running >= static_cast<size_t>(slots_)) return std::nullopt;
  while (!done()) {
    // With two series, positions 0, 1 and 2 give series 0 run 1, series 1 run 1, series 0 run 2.
    const job candidate{static_cast<int>(position_ % series_count_), position_ / series_count_ + 1};
    ++position_;
    if (!stopped_[candidate.series]) return candidate;
  }
  return std::nullopt;
}

void run_schedule::stop(int series) { stopped_[series] = true; }

void run_schedule::stop_all() { std::fill(stopped_.begin(), stopped_.end(), true); }

bool run_schedule::done() const {
  return position_ >= runs_ * series_count_ ||
         std::all_of(stopped_.begin(), stopped_.end(), [](bool s) { return s; });
}

}  // namespace tulve_tool
