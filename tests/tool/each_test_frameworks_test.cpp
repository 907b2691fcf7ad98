// --each-test against a Catch2 and a doctest program, each with one case
// that a perturbed schedule breaks among correct ones: the framework told
// from the program's own listing, the racy case found, every other case
// passed, and each run running exactly its one case, however its name must
// be escaped; the hidden and skipped cases never run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "base/run_name.h"
#include "run/gtest_list.h"
#include "tool_run.h"

using namespace tulve_test;

namespace {

std::vector<std::pair<std::string, std::string>> short_delays() {
  return {{"LD_PRELOAD", stub_path("tool_rand_short")}};
}

struct framework_host {
  const char* host;
  const char* racy;
  std::vector<std::string> correct;
  // What a run of one case prints once it has run exactly one.
  const char* one_case_ran;
  // A case that skips itself, of a framework version that has one: it
  // neither passes nor fails.
  const char* skipping = nullptr;
  bool has_skipping = false;
};

// Catch2 3 has SKIP; Debian's Catch2 3 is 3.3 or later.
bool catch2_3(const std::string& host) {
  host_run identify;
  identify.argv = {host, "--libidentify"};
  return tulve_tool::catch2_version(run_host(identify).out) >= 3;
}

void stress_each_case(const framework_host& framework) {
  const std::string host = host_path(framework.host);
  if (access(host.c_str(), X_OK) != 0) {
    if (getenv("CI") != nullptr && std::string(getenv("CI")) == "true") FAIL() << host << " not built";
    GTEST_SKIP() << host << " not built (Debian: catch2, doctest-dev)";
  }
  scratch_directory scratch;
  const auto result = run_tool({"--runs", "12", "--jobs", "4", "--timeout", "30", "--keep", scratch / "logs",
                                "--keep-all", "--each-test", host},
                               short_delays());
  EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
  const std::string heading = "12 runs of each of " +
                              std::to_string(framework.correct.size() + 1 + framework.has_skipping) +
                              " test cases of " + host;
  EXPECT_NE(result.out.find(heading), std::string::npos) << result.out;
  const auto row_of = [&](const std::string& name) {
    for (const auto& line : lines_of(result.out)) {
      if (line.rfind(name + "  ", 0) == 0) return line;
    }
    return std::string();
  };
  if (framework.has_skipping) {
    const std::string row = row_of(framework.skipping);
    EXPECT_NE(row.find(" skipped"), std::string::npos) << row << "\n" << result.out;
    EXPECT_EQ(row.find("failed"), std::string::npos) << row;
  }
  const std::string racy = row_of(framework.racy);
  EXPECT_TRUE(racy.find("flaky") != std::string::npos || racy.find("failed every run") != std::string::npos)
      << result.out;
  for (const auto& name : framework.correct) {
    const std::string row = row_of(name);
    EXPECT_NE(row.find("passed"), std::string::npos) << name << "\n" << result.out;
    // Its run ran it, and it alone.
    const std::string log = read_file(scratch / "logs/" + tulve_tool::log_prefix(name) + "-0001.out");
    EXPECT_NE(log.find(framework.one_case_ran), std::string::npos) << name << ":\n" << log;
  }
}

TEST(EachTestFrameworks, Catch2) {
  const std::string host = host_path("tool_catch2_cases");
  stress_each_case(
      {"tool_catch2_cases",
       "Counter lost update",
       {"Counter locked", "with, comma [and] brackets * star \"quoted\" \\ back", "~starts with a tilde",
        "-starts with a dash", "#starts with a hash", "exclude:starts as a negation"},
       "All tests passed (1 assertion in 1 test case)",
       "Calls SKIP",
       access(host.c_str(), X_OK) == 0 && catch2_3(host)});
}

TEST(EachTestFrameworks, Doctest) {
  stress_each_case({"tool_doctest_cases",
                    "Counter lost update",
                    {"counter locked", "Counter locked", "with, comma [and] brackets * star? \\ back"},
                    "test cases: 1 | 1 passed | 0 failed"});
}

}  // namespace
