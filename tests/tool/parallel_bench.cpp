// How much J jobs at once buy: eight runs that each sleep 200 ms, with
// J = 1, 2, 4 and 8. The speedup is the ratio of the J = 1 time to the
// others, measured side by side in one process; ideally it is J.
#include <benchmark/benchmark.h>

#include "host_run.h"

namespace {

void stress_sleeping_runs(benchmark::State& state) {
  tulve_test::host_run run;
  run.argv = {TULVE_TOOL_PATH,
              "--runs",
              "8",
              "--jobs",
              std::to_string(state.range(0)),
              "--",
              tulve_test::host_path("tool_outcome"),
              "sleep",
              "200"};
  // Without delays, the runs are the sleep and nothing else.
  run.environment = {{"LD_PRELOAD", tulve_test::stub_path("tool_rand_zero")}};
  for (auto _ : state) {
    const tulve_test::host_result result = tulve_test::run_host(run);
    if (result.exit_status != 0) state.SkipWithError(tulve_test::describe(result).c_str());
  }
}
BENCHMARK(stress_sleeping_runs)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
