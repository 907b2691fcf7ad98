// What looking for deadlocks costs runs that pass: twelve runs at a time
// that each sleep two seconds while another thread waits, with no timeout,
// to be let go (the case that gets the full look at every sample), and runs
// that only exit, with detection off (0) and on (1 s). The cost is the ratio
// of the two times, measured side by side in one process. Also what crash
// stacks cost runs that pass, on and off side by side.
#include <benchmark/benchmark.h>

#include "host_run.h"

namespace {

void stress_passing_runs(benchmark::State& state, const char* host, std::vector<std::string> args) {
  tulve_test::host_run run;
  run.argv = {TULVE_TOOL_PATH,
              "--runs",
              "24",
              "--jobs",
              "12",
              "--deadlock-after",
              std::to_string(state.range(0)),
              "--",
              tulve_test::host_path(host)};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  for (auto _ : state) {
    const tulve_test::host_result result = tulve_test::run_host(run);
    if (result.exit_status != 0) state.SkipWithError(tulve_test::describe(result).c_str());
  }
}
BENCHMARK_CAPTURE(stress_passing_runs, waiting, "tool_deadlock", {"sleep"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(stress_passing_runs, exiting, "tool_outcome", {"exit", "0"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// What crash stacks cost runs that pass: the catcher preloaded and its
// channel open (0) against --no-crash-stacks (1), runs that only exit.
void crash_stacks_on_passing_runs(benchmark::State& state) {
  tulve_test::host_run run;
  run.argv = {TULVE_TOOL_PATH, "--runs", "48", "--jobs", "12"};
  if (state.range(0) == 1) run.argv.push_back("--no-crash-stacks");
  run.argv.insert(run.argv.end(), {"--", tulve_test::host_path("tool_outcome"), "exit", "0"});
  for (auto _ : state) {
    const tulve_test::host_result result = tulve_test::run_host(run);
    if (result.exit_status != 0) state.SkipWithError(tulve_test::describe(result).c_str());
  }
}
BENCHMARK(crash_stacks_on_passing_runs)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
