// What a session's numbers mean, in its summary and its summary file: the
// rate that clean runs rule out, the failure rate with its interval, and
// the run that failed first; and merge recomputing them over the whole.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/series.h"
#include "judge/significance.h"
#include "report/merge.h"
#include "tool_run.h"

#ifdef TULVE_HAVE_NLOHMANN_JSON
#include <nlohmann/json.hpp>
#endif

using namespace tulve_test;
namespace fs = std::filesystem;

namespace {

#ifdef TULVE_HAVE_NLOHMANN_JSON
// Returned by value, since the parsed document is gone once the statement ends. Text that is not
// valid JSON makes parse throw, which fails the test.
nlohmann::json library_totals(const std::string& path) {
  return nlohmann::json::parse(read_file(path))["series"][0];
}
#endif

}  // namespace

TEST(Numbers, CleanSessionSaysWhatItRulesOut) {
  scratch_directory scratch;
  const host_result result = run_tool(
      {"--runs", "30", "--summary-json", scratch / "s.json", outcome_host(), "exit", "0"}, zero_delays());
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  // Ten is the largest whole number that holds: at 1 failure in 10, 30 clean runs have probability
  // 0.9^30, about 4.2%, under the 5% that 95% leaves; at 1 in 11 it is about 5.7%.
  EXPECT_NE(
      result.out.find("\nno failure in 30 runs: a bug that fails 1 run in 10 or more would have shown with "
                      "95% probability\n"),
      std::string::npos)
      << result.out;
  EXPECT_EQ(summary_row(result.out, "first failure"), std::vector<std::string>{"-"}) << result.out;
#ifdef TULVE_HAVE_NLOHMANN_JSON
  const auto totals = library_totals(scratch / "s.json");
  EXPECT_EQ(totals["failures"], 0);
  EXPECT_EQ(totals["failure_rate"], 0.0);
  EXPECT_EQ(totals["failure_rate_interval"]["low"], 0.0);
  // No failures still leave an upper end above zero, about 11.4% for 0 of 30. The exact comparison
  // also needs the file to hold enough digits to read back the same double.
  EXPECT_EQ(totals["failure_rate_interval"]["high"], tulve_tool::wilson_interval(0, 30).high);
  // The key has to be there, holding null: totals is const, and the const operator[] must not be
  // given a missing key.
  EXPECT_TRUE(totals["first_failure_run"].is_null());
  EXPECT_EQ(totals["no_failure_bound"]["one_run_in"], 10);
  EXPECT_EQ(totals["no_failure_bound"]["rate"], tulve_tool::ruled_out_rate(30));
  EXPECT_EQ(totals["no_failure_bound"]["confidence"], 0.95);
#endif
}

// One job at a time ties the order of outcomes to the run numbers; with more, which run gets the
// failing third step would depend on timing. Twelve runs go through the three steps four times.
TEST(Numbers, FailingSessionGivesTheRunThatFailedFirst) {
  scratch_directory scratch;
  fs::create_directory(scratch / "slots");
  // Runs 3, 6, 9 and 12 fail, one at a time in order.
  const host_result result = run_tool({"--runs", "12", "--jobs", "1", "--summary-json", scratch / "s.json",
                                       outcome_host(), "sequence", scratch / "slots", "pass", "pass", "fail"},
                                      zero_delays());
  ASSERT_EQ(result.exit_status, 1) << describe(result);
  // The row is compared word by word, so the interval takes three cells. It is not centred on the
  // rate: from 33.3% it reaches 19.5 points down and 27.6 up.
  EXPECT_EQ(summary_row(result.out, "failure rate"),
            (std::vector<std::string>{"33.3%", "(95%", "CI", "13.8%-60.9%)"}))
      << result.out;
  EXPECT_EQ(summary_row(result.out, "first failure"), (std::vector<std::string>{"run", "3"})) << result.out;
  EXPECT_EQ(result.out.find("no failure in"), std::string::npos) << result.out;
#ifdef TULVE_HAVE_NLOHMANN_JSON
  const auto totals = library_totals(scratch / "s.json");
  EXPECT_EQ(totals["failures"], 4);
  EXPECT_EQ(totals["failure_rate"], 1.0 / 3);
  EXPECT_EQ(totals["failure_rate_interval"]["method"], "wilson");
  EXPECT_EQ(totals["failure_rate_interval"]["low"], tulve_tool::wilson_interval(4, 12).low);
  EXPECT_EQ(totals["failure_rate_interval"]["high"], tulve_tool::wilson_interval(4, 12).high);
  EXPECT_EQ(totals["first_failure_run"], 3);
  EXPECT_TRUE(totals["no_failure_bound"].is_null());
#endif
}

// Each slice rules out what its own runs can; merged, the whole does, and
// the first failure is the lowest of the slices'.
TEST(Numbers, MergeRecomputesThemOverTheWhole) {
  if (!tulve_tool::merge_supported()) GTEST_SKIP() << "built without nlohmann-json";
  scratch_directory scratch;
  std::vector<std::string> files;
  for (const char* share : {"1/2", "2/2"}) {
    // Only the digit before the slash goes into the name, as a slash would make it a path into
    // another directory.
    files.push_back(scratch / (std::string("slice") + share[0] + ".json"));
    const host_result slice = run_tool(
        {"--runs", "30", "--shard", share, "--summary-json", files.back(), outcome_host(), "exit", "0"},
        zero_delays());
    ASSERT_EQ(slice.exit_status, 0) << describe(slice);
    // Each share has 15 of the 30 runs: 0.8^15 is about 3.5%, under 5%, while at 1 in 6 it is
    // about 6.5%.
    EXPECT_NE(slice.out.find("\nno failure in 15 runs: a bug that fails 1 run in 5 or more "),
              std::string::npos)
        << slice.out;
  }
  const host_result merged = run_tool({"merge", files[0], files[1]});
  ASSERT_EQ(merged.exit_status, 0) << describe(merged);
  EXPECT_NE(merged.out.find("\nno failure in 30 runs: a bug that fails 1 run in 10 or more "),
            std::string::npos)
      << merged.out;
}
