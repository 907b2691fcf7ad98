// `pthreads-tulve ctest` on a CTest project as users write them
// (suite_project/): GoogleTest, Catch2 and doctest cases made CTest tests
// by gtest_discover_tests, catch_discover_tests and doctest_discover_tests.
// Configured and built here in a second (its programs exec the main
// build's hosts); the lost update found in each framework, and every
// correct test passed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <utility>

#include "run/ctest_list.h"
#include "tool_run.h"

using namespace tulve_test;

namespace {

std::vector<std::pair<std::string, std::string>> short_delays() {
  return {{"LD_PRELOAD", stub_path("tool_rand_short")}};
}

TEST(CTestProject, DiscoveredTestsOfThreeFrameworks) {
  const bool ci = getenv("CI") != nullptr && std::string(getenv("CI")) == "true";
  for (const char* host : {"tool_gtest_cases", "tool_catch2_cases", "tool_doctest_cases"}) {
    if (access(host_path(host).c_str(), X_OK) == 0) continue;
    if (ci) FAIL() << host << " not built";
    GTEST_SKIP() << host << " not built (Debian: catch2, doctest-dev)";
  }
  if (!tulve_tool::ctest_supported()) {
    if (ci) FAIL() << "built without nlohmann-json";
    GTEST_SKIP() << "built without nlohmann-json";
  }
  scratch_directory scratch;
  const std::string build = scratch / "build";
  host_run configure;
  configure.argv = {TULVE_CMAKE,
                    "-S",
                    TULVE_SUITE_PROJECT,
                    "-B",
                    build,
                    "-DTULVE_GTEST_HOST=" + host_path("tool_gtest_cases"),
                    "-DTULVE_CATCH2_HOST=" + host_path("tool_catch2_cases"),
                    "-DTULVE_DOCTEST_HOST=" + host_path("tool_doctest_cases")};
  const auto configured = run_host(configure);
  ASSERT_EQ(configured.exit_status, 0) << configured.out << configured.err;
  host_run make;
  make.argv = {TULVE_CMAKE, "--build", build};
  const auto built = run_host(make);
  ASSERT_EQ(built.exit_status, 0) << built.out << built.err;

  const auto result =
      run_tool({"ctest", "--runs", "12", "--jobs", "4", "--timeout", "30", "--keep", scratch / "logs"},
               short_delays(), build);
  EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
  const auto verdict_of = [&](const std::string& name) {
    for (const auto& line : lines_of(result.out)) {
      if (line.rfind(name + "  ", 0) == 0) return line;
    }
    return "(no row) " + name;
  };
  for (const char* racy :
       {"Counter.RacyIncrement", "catch2:Counter lost update", "doctest:Counter lost update"}) {
    const std::string row = verdict_of(racy);
    EXPECT_TRUE(row.find("flaky") != std::string::npos || row.find("failed every run") != std::string::npos)
        << row << "\n"
        << result.out;
  }
  // gtest_discover_tests names a typed case "Sum/int.OfLockedIncrements"
  // before CMake 3.19, "Sum.OfLockedIncrements<int>" from it on.
  for (const auto& [newer, older] :
       {std::pair{"Sum.OfLockedIncrements<int>", "Sum/int.OfLockedIncrements"},
        std::pair{"Sum.OfLockedIncrements<long>", "Sum/long.OfLockedIncrements"}}) {
    const std::string row = verdict_of(newer).starts_with("(no row)") ? verdict_of(older) : verdict_of(newer);
    EXPECT_NE(row.find(" passed"), std::string::npos) << row << "\n" << result.out;
  }
  for (const char* correct :
       {"Counter.LockedIncrement", "Few/Threads.EachIncrementOnce/1", "Few/Threads.EachIncrementOnce/3",
        "catch2:Counter locked", "catch2:with, comma [and] brackets * star \"quoted\" \\ back",
        "doctest:counter locked", "doctest:Counter locked",
        "doctest:with, comma [and] brackets * star? \\ back"}) {
    EXPECT_NE(verdict_of(correct).find(" passed"), std::string::npos) << verdict_of(correct) << "\n"
                                                                      << result.out;
  }
  // Catch2 3's case that calls SKIP is skipped by its SKIP_RETURN_CODE,
  // which catch_discover_tests gives it.
  for (const auto& line : lines_of(result.out)) {
    if (line.find("Calls SKIP  ") != std::string::npos)
      EXPECT_NE(line.find(" skipped"), std::string::npos) << line;
  }
  // gtest_discover_tests makes the DISABLED_ case a disabled test.
  EXPECT_NE(result.out.find("not run: 1 disabled test (Counter.FailsWhenRun)"), std::string::npos)
      << result.out;
  // Catch2's hidden case and doctest's skipped one are no tests at all.
  EXPECT_EQ(result.out.find("Hidden"), std::string::npos);
  EXPECT_EQ(result.out.find("Skipped"), std::string::npos);
}

}  // namespace
