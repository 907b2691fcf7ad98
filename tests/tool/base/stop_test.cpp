// The stop rules as a table: the events of a session in order, what each
// stops, and why the session says it stopped, without processes or a clock.
#include "base/stop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

using namespace tulve_tool;

// One input to the rules. The table's loop reads series and result for a run and runs_left for a
// budget; the defaults fill whatever a kind of event does not use.
struct event {
  enum { run, budget, signal, error } what;
  int series = 0;
  outcome result = outcome::passed;  // of a run
  bool runs_left = true;             // when the budget is spent
};

event ran(int series, outcome result) { return {event::run, series, result}; }
// The 0 and passed only fill the places before runs_left, as the initializer goes by position.
event spent(bool runs_left) { return {event::budget, 0, outcome::passed, runs_left}; }
event interrupt() { return {event::signal}; }
event fail() { return {event::error}; }

// Turns an order into text, so that the table can state it as a string and a mismatch prints
// readably: series 1 and 3 become "series 1 3". Whether the runs going may finish is shown only
// when all is stopped.
std::string said(const stop_order& order) {
  switch (order.stops) {
    case stop_order::reach::nothing:
      return "nothing";
    case stop_order::reach::all:
      return order.runs_going_finish ? "all, let finish" : "all";
    case stop_order::reach::series: {
      std::string text = "series";
      for (const int each : order.series) text += " " + std::to_string(each);
      return text;
    }
  }
  // Reached only by a value outside the cases above; it matches no expected text, so the step
  // fails.
  return "?";
}

// An event and what said() must give for the order it produces.
struct step {
  event happens;
  std::string stops;
};

// A max_failures of 0 sets no limit, as the table's first case shows. A nonzero tests makes the
// series those of a suite: with 2 tests and 4 names, series 0 and 2 belong to the first test. The
// duration is just text to be handed back at the end; no time is measured.
stop_rules::given rules_of(long long max_failures, std::vector<std::string> names, int tests = 0) {
  stop_rules::given rules;
  rules.asked.max_failures = max_failures;
  rules.asked.duration = "1s";
  rules.series_names = std::move(names);
  rules.tests = tests;
  return rules;
}

// Each case starts from fresh rules and feeds its steps in order, so what a step should stop
// depends on the steps before it.
TEST(StopRuleTable, EachEventStopsWhatItShouldAndTheEndSaysWhy) {
  const outcome F = outcome::failed, P = outcome::passed;
  const std::vector<std::string> one = {"library"}, two = {"library", "native"};
  // A suite of two tests run under the library and natively: series 0 and
  // 2 are test A's, 1 and 3 test B's.
  const std::vector<std::string> suite = {"A", "B", "A", "B"};
  const struct {
    const char* name;
    stop_rules::given rules;
    // Steps may go on after the stop, since runs already going still end. With a limit of 2, the
    // second failure gives "all" and a third gives "nothing".
    std::vector<step> steps;
    // The cause before at_end is called. It differs from at_end in the cases with an interruption
    // or an error, which show only in the final answer.
    stop_cause so_far;
    stop_cause at_end;
    // Filled only where one of two compared series reached the limit; a lone series or a suite
    // leaves it empty.
    std::string failing_series;
    // In the order they stopped, not the order listed. In the suite of two, series 3 reaches 2
    // failures first and takes series 1 with it, then series 0 takes series 2, hence B before A.
    std::vector<std::string> stopped_tests;
  } cases[] = {
      {"passes and no limit",
       rules_of(0, one),
       {{ran(0, P), "nothing"}, {ran(0, F), "nothing"}, {ran(0, F), "nothing"}},
       stop_cause::runs,
       stop_cause::runs,
       "",
       {}},
      {"the Kth failure stops all",
       rules_of(2, one),
       {{ran(0, F), "nothing"}, {ran(0, P), "nothing"}, {ran(0, F), "all"}, {ran(0, F), "nothing"}},
       stop_cause::failures,
       stop_cause::failures,
       "",
       {}},
      {"slow and skipped runs are no failures",
       rules_of(1, one),
       {{ran(0, outcome::slow), "nothing"},
        {ran(0, outcome::skipped), "nothing"},
        {ran(0, outcome::hung), "all"}},
       stop_cause::failures,
       stop_cause::failures,
       "",
       {}},
      {"two series stop together, named by the first to reach it",
       rules_of(2, two),
       {{ran(1, F), "nothing"}, {ran(0, F), "nothing"}, {ran(1, F), "all"}, {ran(0, F), "nothing"}},
       stop_cause::failures,
       stop_cause::failures,
       "native",
       {}},
      {"each series counts its own failures",
       rules_of(2, two),
       {{ran(0, F), "nothing"}, {ran(1, F), "nothing"}},
       stop_cause::runs,
       stop_cause::runs,
       "",
       {}},
      {"a spent budget lets the runs going finish",
       rules_of(0, one),
       {{spent(true), "all, let finish"}, {ran(0, F), "nothing"}},
       stop_cause::duration,
       stop_cause::duration,
       "",
       {}},
      {"a budget spent when no run was left changes nothing",
       rules_of(0, one),
       {{spent(false), "nothing"}},
       stop_cause::runs,
       stop_cause::runs,
       "",
       {}},
      {"a failure after the budget still ends the runs going",
       rules_of(1, one),
       {{spent(true), "all, let finish"}, {ran(0, F), "all"}},
       stop_cause::failures,
       stop_cause::failures,
       "",
       {}},
      {"a budget after the failures keeps their cause",
       rules_of(1, one),
       {{ran(0, F), "all"}, {spent(true), "all, let finish"}},
       stop_cause::failures,
       stop_cause::failures,
       "",
       {}},
      {"an interruption ends all and is what the end says",
       rules_of(1, one),
       {{ran(0, F), "all"}, {interrupt(), "all"}, {interrupt(), "all"}},
       stop_cause::failures,
       stop_cause::interrupted,
       "",
       {}},
      {"an error ends all", rules_of(0, one), {{fail(), "all"}}, stop_cause::runs, stop_cause::error, "", {}},
      {"an interruption outweighs an error",
       rules_of(0, one),
       {{fail(), "all"}, {interrupt(), "all"}},
       stop_cause::runs,
       stop_cause::interrupted,
       "",
       {}},
      {"a suite's test stops alone, its native runs with it",
       rules_of(2, suite, 2),
       {{ran(1, F), "nothing"},
        {ran(3, F), "nothing"},
        {ran(3, F), "series 1 3"},
        {ran(1, F), "nothing"},
        {ran(0, F), "nothing"},
        {ran(0, F), "series 0 2"},
        {ran(2, F), "nothing"}},
       stop_cause::runs,
       stop_cause::runs,
       "",
       {"B", "A"}},
      {"a suite without --compare",
       rules_of(1, {"A", "B"}, 2),
       {{ran(0, F), "series 0"}, {ran(1, P), "nothing"}},
       stop_cause::runs,
       stop_cause::runs,
       "",
       {"A"}},
  };
  for (const auto& each : cases) {
    stop_rules rules(each.rules);
    for (const auto& [happens, stops] : each.steps) {
      stop_order order;
      switch (happens.what) {
        case event::run:
          order = rules.run_ended(happens.series, happens.result);
          break;
        case event::budget:
          order = rules.budget_spent(happens.runs_left);
          break;
        case event::signal:
          // Which signal it was plays no part in this table; the test after it checks that.
          order = rules.interrupted(SIGINT);
          break;
        case event::error:
          // An error of the session itself, unlike a run that ended as outcome::failed.
          order = rules.failed();
          break;
      }
      // EXPECT rather than ASSERT: the later steps and the closing checks still run after a
      // mismatch.
      EXPECT_EQ(said(order), stops) << each.name;
    }
    // Compared by id, so that a failure prints the cause's name.
    EXPECT_EQ(stop_cause_id(rules.so_far().cause), stop_cause_id(each.so_far)) << each.name;
    const session_stop end = rules.at_end();
    EXPECT_EQ(stop_cause_id(end.cause), stop_cause_id(each.at_end)) << each.name;
    EXPECT_EQ(end.failing_series, each.failing_series) << each.name;
    // The limit and the duration come back as they were asked for, whatever the cause of the stop.
    EXPECT_EQ(end.max_failures, each.rules.asked.max_failures) << each.name;
    EXPECT_EQ(end.duration, "1s") << each.name;
    EXPECT_EQ(rules.stopped_tests(), each.stopped_tests) << each.name;
  }
}

// 0 stands for no signal yet. SIGTERM comes first here, so the SIGINT after it must not replace
// it.
TEST(StopRuleTable, TheFirstInterruptingSignalIsKept) {
  stop_rules rules(rules_of(0, {"library"}));
  EXPECT_EQ(rules.interrupting_signal(), 0);
  rules.interrupted(SIGTERM);
  rules.interrupted(SIGINT);
  EXPECT_EQ(rules.interrupting_signal(), SIGTERM);
}

TEST(StopCauses, EachHasTheNameItIsReadBackBy) {
  // Relies on the causes being numbered from 0 without gaps, up to stop_cause_count.
  for (int at = 0; at < stop_cause_count; ++at) {
    const auto cause = static_cast<stop_cause>(at);
    EXPECT_EQ(stop_cause_named(stop_cause_id(cause)), cause) << stop_cause_id(cause);
  }
  // The round trip above would still pass if an id were renamed, so one is pinned by its spelling.
  // A near miss, with a hyphen for the underscore, must give no cause rather than a default one.
  EXPECT_EQ(stop_cause_id(stop_cause::failures), "max_failures");
  EXPECT_EQ(stop_cause_named("max-failures"), std::nullopt);
}

}  // namespace
