#include "base/stop.h"

#include <algorithm>
#include <iterator>

namespace tulve_tool {
namespace {

// In the order of the enum.
constexpr std::string_view cause_ids[] = {"runs", "duration", "max_failures", "interrupted", "error"};
static_assert(std::size(cause_ids) == stop_cause_count, "every stop cause has its name in the summary file");

stop_order stop_all(bool runs_going_finish) {
  stop_order order;
  order.stops = stop_order::reach::all;
  order.runs_going_finish = runs_going_finish;
  return order;
}

}  // namespace

std::string_view stop_cause_id(stop_cause cause) {
  const auto at = static_cast<size_t>(cause);
  return at < std::size(cause_ids) ? cause_ids[at] : "";
}

std::optional<stop_cause> stop_cause_named(std::string_view id) {
  for (int at = 0; at < stop_cause_count; ++at) {
    if (cause_ids[at] == id) return static_cast<stop_cause>(at);
  }
  return std::nullopt;
}

stop_rules::stop_rules(given rules)
    : stop_(std::move(rules.asked)),
      names_(std::move(rules.series_names)),
      tests_(rules.tests),
      failures_(names_.size(), 0) {
  stop_.cause = stop_cause::runs;
  stop_.failing_series.clear();
}

stop_order stop_rules::run_ended(int series, outcome result) {
  if (series < 0 || static_cast<size_t>(series) >= failures_.size() || !is_failure(result)) return {};
  const long long failures = ++failures_[series];
  if (stop_.max_failures == 0 || failures < stop_.max_failures) return {};
  if (tests_ > 0) return stop_test(series);
  // Every series stops together, so that with --compare they stay alike;
  // the first to reach the limit is the one named. A budget spent before
  // leaves its runs going to finish, but this ends them.
  if (stop_.cause == stop_cause::failures) return {};
  stop_.cause = stop_cause::failures;
  if (names_.size() > 1) stop_.failing_series = names_[series];
  return stop_all(false);
}

// A test of a suite stops alone, its native runs with it so that they stay
// alike; the other tests go on.
stop_order stop_rules::stop_test(int series) {
  const std::string& test = names_[series];
  if (std::find(stopped_tests_.begin(), stopped_tests_.end(), test) != stopped_tests_.end()) return {};
  stopped_tests_.push_back(test);
  stop_order order;
  order.stops = stop_order::reach::series;
  for (size_t at = static_cast<size_t>(series % tests_); at < failures_.size(); at += tests_)
    order.series.push_back(static_cast<int>(at));
  return order;
}

// The runs going when the time is spent finish, each by its own rules.
stop_order stop_rules::budget_spent(bool runs_left) {
  if (!runs_left) return {};
  if (stop_.cause == stop_cause::runs) stop_.cause = stop_cause::duration;
  return stop_all(true);
}

stop_order stop_rules::interrupted(int signal) {
  if (signal_ == 0) signal_ = signal;
  return stop_all(false);
}

stop_order stop_rules::failed() {
  failed_ = true;
  return stop_all(false);
}

session_stop stop_rules::at_end() const {
  session_stop stop = stop_;
  if (signal_ != 0) {
    stop.cause = stop_cause::interrupted;
  } else if (failed_) {
    stop.cause = stop_cause::error;
  }
  return stop;
}

}  // namespace tulve_tool
