// What the reports of a session of a million runs cost at its end: the
// summary file, written a run at a time as the runs end and its totals at
// the end, against the HTML report, written once from the series; their
// sizes as counters. Runs of a program that fails 1 run in 50, in 5 kinds,
// its failing runs' logs kept; as one series, and as 1,000 test cases of
// 1,000 runs (--each-test).
//
//   build/bench/tulve_report_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/run_name.h"
#include "options.h"
#include "report/html.h"
#include "report/summary_json.h"

using namespace tulve_tool;

namespace {

constexpr long long total_runs = 1000000;

run_record run_of(long long index, const std::string& prefix) {
  run_record run;
  run.index = index;
  run.seconds = 0.05 + 0.0001 * static_cast<double>(index % 1000);
  if (index % 50 == 0) {
    const long long kind = index / 50 % 5;
    run.result = kind == 4 ? outcome::deadlocked : outcome::crashed;
    run.signal = 11;
    run.kind = "k" + std::to_string(kind);
    run.signature = "crashed: SIGSEGV\nin step" + std::to_string(kind) + ", called from worker";
    run.kept = true;
    run.log_stem = "/nowhere/" + prefix + "-" + std::to_string(index);
    run.has_stacks = true;
  }
  return run;
}

// The runs of a session, as cases of `runs_per_case` runs each.
std::vector<series> session(long long runs_per_case) {
  std::vector<series> all(static_cast<size_t>(total_runs / runs_per_case));
  for (size_t c = 0; c < all.size(); ++c) {
    if (all.size() > 1) all[c].test = "Suite.Case" + std::to_string(c);
    all[c].planned = runs_per_case;
    for (long long i = 1; i <= runs_per_case; ++i) all[c].add(run_of(i, series_log_prefix(all[c])));
    all[c].calls = {{"pthread_create", 4 * runs_per_case}, {"pthread_mutex_lock", 900 * runs_per_case}};
  }
  return all;
}

std::string scratch_file(const char* name) {
  return "/tmp/tulve-report-bench-" + std::to_string(getpid()) + name;
}

void summary_file_of(benchmark::State& state) {
  const std::vector<series> all = session(state.range(0));
  options chosen;
  chosen.runs = static_cast<int>(state.range(0));
  chosen.command = {"./prog"};
  const std::string path = scratch_file(".json");
  for (auto _ : state) {
    summary_file file;
    if (file.open(path, this_session(summary_settings_of(chosen), {"pthreads-tulve"}, {})))
      state.SkipWithError("cannot write the summary file");
    for (const series& each : all) {
      for (long long i = 1; i <= state.range(0); ++i) file.add_run(each, run_of(i, series_log_prefix(each)));
    }
    file.finish(all, {});
  }
  FILE* written = fopen(path.c_str(), "r");
  fseek(written, 0, SEEK_END);
  state.counters["MB"] = static_cast<double>(ftell(written)) / 1e6;
  fclose(written);
  unlink(path.c_str());
}

void html_report_of(benchmark::State& state) {
  const std::vector<series> all = session(state.range(0));
  const std::string path = scratch_file(".html");
  size_t size = 0;
  for (auto _ : state) {
    html_file file;
    if (file.open(path)) state.SkipWithError("cannot write the report");
    html_heading heading;
    heading.title = "1000000 runs of ./prog";
    heading.report_path = path;
    const std::string page = format_html_report(all, heading);
    size = page.size();
    file.commit(page);
  }
  state.counters["MB"] = static_cast<double>(size) / 1e6;
  unlink(path.c_str());
}

// The argument: runs per case, a million in all.
BENCHMARK(summary_file_of)->Arg(total_runs)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(html_report_of)->Arg(total_runs)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
