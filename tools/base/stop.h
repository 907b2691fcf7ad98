// Why a session stopped starting runs, and the stop rules it was given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tulve_tool {

// Why a session stopped starting runs.
enum class stop_cause { runs, duration, failures, interrupted, error };
// Its name in the summary file: "runs", "duration", "max_failures", ...
std::string_view stop_cause_id(stop_cause cause);
std::optional<stop_cause> stop_cause_named(std::string_view id);

struct session_stop {
  stop_cause cause = stop_cause::runs;
  std::string duration;        // --duration as given; empty without it
  long long max_failures = 0;  // 0 without it
  bool until_failure = false;  // how max_failures 1 was asked for
  // With two series, the key of the one that reached max_failures; with
  // --each-test, its case.
  std::string failing_series;
};

}  // namespace tulve_tool
