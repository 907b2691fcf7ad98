// --duration and --max-failures: when a session stops starting runs, what
// becomes of the runs going then, and how the summary, its file and merge
// say why it stopped. Durations are whole seconds longer than the time a
// batch of runs takes to start, so that no count depends on the machine's
// speed.
#include <gtest/gtest.h>

#include <filesystem>

#include "report/merge.h"
#include "tool_run.h"

#ifdef TULVE_HAVE_NLOHMANN_JSON
#include <nlohmann/json.hpp>
#endif

using namespace tulve_test;
namespace fs = std::filesystem;

namespace {

bool has_line(const std::string& out, const std::string& line) {
  for (const auto& each : lines_of(out)) {
    if (each == line) return true;
  }
  return false;
}

}  // namespace

// Two runs of 1.5 s start at once; the 1 s budget is spent while they go,
// so no third starts, and both finish and pass.
TEST(StopRules, DurationStartsNoRunOnceSpentAndLetsTheRunsGoingFinish) {
  scratch_directory scratch;
  const host_result result = run_tool({"--duration", "1s", "--jobs", "2", "--summary-json",
                                       scratch / "s.json", outcome_host(), "sleep", "1500"},
                                      zero_delays());
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  EXPECT_EQ(summary_row(result.out, "runs"), std::vector<std::string>{"2"}) << result.out;
  EXPECT_EQ(first_cell(result.out, "passed"), "2") << result.out;
  EXPECT_EQ(lines_of(result.out).front(),
            "pthreads-tulve: runs of " + outcome_host() + " sleep 1500 for 1s, 2 at a time, timeout 60 s");
  EXPECT_TRUE(has_line(result.out, "stopped: --duration 1s spent; the runs going then were let finish"))
      << result.out;
#ifdef TULVE_HAVE_NLOHMANN_JSON
  const auto document = nlohmann::json::parse(read_file(scratch / "s.json"));
  EXPECT_EQ(document["stopped_by"], "duration");
  EXPECT_TRUE(document["settings"]["runs"].is_null());
  EXPECT_EQ(document["settings"]["duration"], "1s");
  EXPECT_EQ(document["settings"]["duration_seconds"], 1);
  EXPECT_EQ(document["series"][0]["planned"], 2);
#endif

  // --runs bounds it: the runs asked for end long before the hour.
  const host_result bounded = run_tool(
      {"--runs", "3", "--duration", "1h", "--jobs", "1", outcome_host(), "exit", "0"}, zero_delays());
  ASSERT_EQ(bounded.exit_status, 0) << describe(bounded);
  EXPECT_EQ(summary_row(bounded.out, "runs"), std::vector<std::string>{"3"}) << bounded.out;
  EXPECT_TRUE(has_line(bounded.out, "stopped: every run asked for had ended before --duration 1h was spent"))
      << bounded.out;
}

// Each slice has its own budget, and numbers its runs as slices do; merged,
// the slices that stopped alike say so once.
TEST(StopRules, DurationWithSlices) {
  scratch_directory scratch;
  std::vector<std::string> files;
  for (const char* share : {"2/3", "3/3"}) {
    files.push_back(scratch / (std::string("slice") + share[0] + ".json"));
    const host_result slice = run_tool({"--duration", "1s", "--jobs", "2", "--shard", share, "--summary-json",
                                        files.back(), outcome_host(), "sleep", "1500"},
                                       zero_delays());
    ASSERT_EQ(slice.exit_status, 0) << describe(slice);
    EXPECT_EQ(summary_row(slice.out, "runs"), std::vector<std::string>{"2"}) << slice.out;
    EXPECT_EQ(lines_of(slice.out).front().rfind(
                  std::string("pthreads-tulve: slice ") + share + " of the runs: runs of ", 0),
              0u)
        << slice.out;
  }
#ifdef TULVE_HAVE_NLOHMANN_JSON
  std::set<long long> numbers;
  for (const auto& file : files) {
    const auto document = nlohmann::json::parse(read_file(file));
    for (const auto& run : document["runs"]) numbers.insert(run["run"].get<long long>());
  }
  EXPECT_EQ(numbers, (std::set<long long>{2, 3, 5, 6}));
#endif
  if (!tulve_tool::merge_supported()) return;
  const host_result merged = run_tool({"merge", files[0], files[1]});
  EXPECT_EQ(merged.exit_status, 0) << describe(merged);
  EXPECT_EQ(summary_row(merged.out, "runs"), std::vector<std::string>{"4"}) << merged.out;
  EXPECT_NE(merged.out.find("\nnot merged: slice 1 of 3\n"), std::string::npos) << merged.out;
  EXPECT_TRUE(has_line(merged.out, "stopped: --duration 1s spent; the runs going then were let finish"))
      << merged.out;
}

TEST(StopRules, MaxFailuresStopsAtTheKthFailingRun) {
  scratch_directory scratch;
  fs::create_directory(scratch / "slots");
  // Every other run fails: the second failure is run 4.
  const host_result result =
      run_tool({"--runs", "50", "--jobs", "1", "--max-failures", "2", "--summary-json", scratch / "s.json",
                outcome_host(), "sequence", scratch / "slots", "pass", "fail"},
               zero_delays());
  EXPECT_EQ(result.exit_status, 1) << describe(result);
  EXPECT_EQ(summary_row(result.out, "runs"), (std::vector<std::string>{"4", "of", "50"})) << result.out;
  EXPECT_EQ(first_cell(result.out, "failed"), "2") << result.out;
  EXPECT_TRUE(
      has_line(result.out,
               "stopped at the 2nd run that did not pass (--max-failures 2); the runs going then were "
               "ended and are not counted"))
      << result.out;
#ifdef TULVE_HAVE_NLOHMANN_JSON
  const auto document = nlohmann::json::parse(read_file(scratch / "s.json"));
  EXPECT_EQ(document["stopped_by"], "max_failures");
  EXPECT_EQ(document["settings"]["max_failures"], 2);
  EXPECT_EQ(document["series"][0]["stopped_early"], true);
#endif
  if (!tulve_tool::merge_supported()) return;
  const host_result merged = run_tool({"merge", scratch / "s.json"});
  EXPECT_TRUE(
      has_line(merged.out,
               "stopped at the 2nd run that did not pass (--max-failures 2); the runs going then were "
               "ended and are not counted"))
      << merged.out;
}

// With --compare the series stop together, whichever reached the count,
// so that they stay comparable.
TEST(StopRules, CompareSeriesStopTogether) {
  const host_result result =
      run_tool({"--runs", "50", "--jobs", "1", "--compare", "--until-failure", "--", "/bin/sh", "-c",
                "case \"$LD_PRELOAD\" in *libpthreads-tulve.so*) exit 1;; esac"});
  EXPECT_EQ(result.exit_status, 1) << describe(result);
  EXPECT_EQ(summary_row(result.out, "runs"), (std::vector<std::string>{"1", "of", "50", "0", "of", "50"}))
      << result.out;
  EXPECT_TRUE(
      has_line(result.out,
               "stopped at the first run that did not pass under the library (--until-failure); the runs "
               "going then were ended and are not counted"))
      << result.out;
}
