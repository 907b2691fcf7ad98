// Why a session stopped starting runs, the stop rules it was given, and
// those rules as a value that is told what happens and answers what stops.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"

namespace tulve_tool {

// Why a session stopped starting runs.
enum class stop_cause { runs, duration, failures, interrupted, error };
// The number of causes, which the names' table below is checked against.
constexpr int stop_cause_count = 5;
static_assert(static_cast<int>(stop_cause::error) + 1 == stop_cause_count,
              "stop_cause_count must follow the last cause: raise it, and name the new last one here");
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

// What an event stops: nothing, some series, or every one; and whether
// the runs going then are ended (and not counted) or let finish.
struct stop_order {
  enum class reach { nothing, series, all };
  reach stops = reach::nothing;
  std::vector<int> series;  // with reach::series, those that stop, lowest first
  bool runs_going_finish = false;
};

// The session's stop rules (--max-failures, --until-failure, --duration, an
// interrupting signal, the command's own error) told each event as it
// happens. It keeps why the session stopped and reads no clock: the
// session says when the budget is spent.
class stop_rules {
 public:
  struct given {
    session_stop asked;  // its cause is ignored: a session starts stopped by nothing but its runs
    // How the stop line names each series: its test or case, or its key
    // ("library", "native").
    std::vector<std::string> series_names;
    // Of a suite, the number of tests: series i, i + tests, ... are one
    // test's (under the library, then native), which stops alone when one
    // of them reaches max_failures. 0: any series that reaches it stops all.
    int tests = 0;
  };

  stop_rules() = default;
  explicit stop_rules(given rules);

  // A run of `series` ended and was counted with `result`.
  stop_order run_ended(int series, outcome result);
  // The --duration budget's end came; `runs_left`: the schedule had runs
  // still to start.
  stop_order budget_spent(bool runs_left);
  // A signal that interrupts the session (SIGINT, SIGTERM, SIGHUP).
  stop_order interrupted(int signal);
  // The command's own error: it cannot go on.
  stop_order failed();

  // Why it stops as far as the runs tell, for the summary's checkpoints.
  const session_stop& so_far() const { return stop_; }
  // Why it stopped, at its end: an interruption first, then an error.
  session_stop at_end() const;
  int interrupting_signal() const { return signal_; }
  // Of a suite, the tests that reached max_failures, in that order.
  const std::vector<std::string>& stopped_tests() const { return stopped_tests_; }

 private:
  stop_order stop_test(int series);

  session_stop stop_;
  std::vector<std::string> names_;
  int tests_ = 0;
  std::vector<long long> failures_;  // by series
  std::vector<std::string> stopped_tests_;
  int signal_ = 0;
  bool failed_ = false;
};

}  // namespace tulve_tool
