// --each-test against a GoogleTest program with one flaky case among
// correct ones: the flaky one first, the others passed; a suite per case
// in the JUnit file and a series per case in the summary file; slices that
// split the runs of every case and merge back into one session's summary;
// and the programs that are refused before any run.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "report/merge.h"
#include "tool_run.h"

using namespace tulve_test;
namespace fs = std::filesystem;

namespace {

std::string cases_host() { return host_path("tool_gtest_cases"); }

// Delays under 5 ms in the threads a case creates and none in the main
// thread: the race shows in about half the runs, and a run of the program
// takes milliseconds instead of seconds.
std::vector<std::pair<std::string, std::string>> short_delays() {
  return {{"LD_PRELOAD", stub_path("tool_rand_threads")}};
}

const std::set<std::string> correct_cases = {"Counter.LockedIncrement", "Sum/0.OfLockedIncrements",
                                             "Sum/1.OfLockedIncrements", "Few/Threads.EachIncrementOnce/0",
                                             "Few/Threads.EachIncrementOnce/1"};

struct case_row {
  std::string name;
  std::string runs;
  std::string verdict;
  std::string median;  // a run's time
};

// The rows of the table of cases, in the order printed.
std::vector<case_row> case_rows(const std::string& out) {
  static const std::regex row(
      R"((\S+) +(\d+(?: of \d+)?) +(-|[0-9.]+ [mu]?s)  (?:-|\S+ \(95% CI \S+\)) +(\S.*))");
  std::vector<case_row> rows;
  bool in_table = false;
  for (const auto& line : lines_of(out)) {
    if (line.rfind("case ", 0) == 0) {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    std::smatch found;
    if (!std::regex_match(line, found, row)) break;
    rows.push_back({found[1], found[2], found[4], found[3]});
  }
  return rows;
}

#define REQUIRE_MERGE()                                                                               \
  if (!tulve_tool::merge_supported()) {                                                               \
    if (getenv("CI") != nullptr && std::string(getenv("CI")) == "true") FAIL() << "no nlohmann-json"; \
    GTEST_SKIP() << "built without nlohmann-json (Debian: nlohmann-json3-dev)";                       \
  }

// 30 runs of each case, once for the whole suite, at most one a processor
// at a time.
class FlakyAmongCorrect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch = new scratch_directory;
    result =
        new host_result(run_tool({"--runs", "30", "--jobs", std::to_string(std::min(6, processors())),
                                  "--keep", *scratch / "logs", "--junit", *scratch / "cases.xml",
                                  "--summary-json", *scratch / "cases.json", "--each-test", cases_host()},
                                 short_delays()));
  }
  static void TearDownTestSuite() {
    delete result;
    delete scratch;
  }

  static scratch_directory* scratch;
  static host_result* result;
};
scratch_directory* FlakyAmongCorrect::scratch;
host_result* FlakyAmongCorrect::result;

TEST_F(FlakyAmongCorrect, TheFlakyCaseComesFirstAndNoCorrectCaseIsCalledFlaky) {
  EXPECT_EQ(result->exit_status, 1) << describe(*result);
  const auto rows = case_rows(result->out);
  ASSERT_EQ(rows.size(), 6u) << result->out;
  EXPECT_EQ(rows[0].name, "Counter.RacyIncrement") << result->out;
  EXPECT_TRUE(rows[0].verdict.starts_with("flaky: ")) << result->out;
  std::set<std::string> others;
  for (size_t i = 1; i < rows.size(); ++i) {
    others.insert(rows[i].name);
    EXPECT_EQ(rows[i].verdict, "passed") << rows[i].name << "\n" << result->out;
  }
  EXPECT_EQ(others, correct_cases);
  for (const auto& each : rows) EXPECT_EQ(each.runs, "30") << each.name;
  // How long a run of each takes.
  for (const auto& each : rows) EXPECT_NE(each.median, "-") << each.name;
  EXPECT_NE(result->out.find("\nall 6 cases:\nruns                  180\n"), std::string::npos)
      << result->out;
  EXPECT_NE(result->out.find("not run: 1 disabled case (Counter.DISABLED_FailsWhenRun)\n"), std::string::npos)
      << result->out;
  EXPECT_NE(result->err.find("30 runs of each of 6 test cases of " + cases_host()), std::string::npos)
      << result->err;
  // The flaky case's kind is its own, by the assertion that failed.
  EXPECT_TRUE(
      std::regex_search(result->out, std::regex("\nfailures by kind of Counter\\.RacyIncrement, most "
                                                "frequent first:\n  [0-9]+ runs?, [^\n]*\n    failed: "
                                                "exit status 1\n    gtest_cases\\.cpp:47: Failure\n")))
      << result->out;

  // Only the failing runs of the flaky case leave logs.
  const std::regex name(R"(Counter\.RacyIncrement\.run-00[0-3][0-9]\.(out|err))");
  const auto names = files_in(*scratch / "logs");
  EXPECT_FALSE(names.empty());
  for (const auto& each : names) {
    EXPECT_TRUE(std::regex_match(each, name)) << each;
    // Each ran that case alone.
    if (each.ends_with(".out")) {
      const std::string out = read_file(*scratch / "logs" + "/" + each);
      EXPECT_NE(out.find("[ RUN      ] Counter.RacyIncrement\n"), std::string::npos) << each;
      EXPECT_NE(out.find("1 test from 1 test suite ran."), std::string::npos) << each;
    }
  }
}

// Each CTest test of this suite runs the session again: the files are
// looked at in one.
TEST_F(FlakyAmongCorrect, TheJUnitFileHasASuitePerCaseAndTheSummaryFileASeries) {
  tinyxml2::XMLDocument document;
  ASSERT_EQ(document.LoadFile((*scratch / "cases.xml").c_str()), tinyxml2::XML_SUCCESS)
      << document.ErrorStr();
  std::map<std::string, int> failures;
  int outputs = 0;
  for (const auto* suite = document.FirstChildElement("testsuites")->FirstChildElement("testsuite"); suite;
       suite = suite->NextSiblingElement("testsuite")) {
    const std::string name = suite->Attribute("name");
    EXPECT_EQ(suite->IntAttribute("tests"), 30) << name;
    failures[name] = suite->IntAttribute("failures") + suite->IntAttribute("errors");
    int number = 0;
    double run_seconds = 0;
    for (const auto* each = suite->FirstChildElement("testcase"); each;
         each = each->NextSiblingElement("testcase")) {
      char expected[16];
      snprintf(expected, sizeof expected, "run-%04d", ++number);
      EXPECT_STREQ(each->Attribute("name"), expected) << name;
      EXPECT_STREQ(each->Attribute("classname"), name.c_str());
      run_seconds += each->DoubleAttribute("time");
      // A failing run's own output, its GoogleTest failure first and no
      // line of the library's.
      if (const auto* out = each->FirstChildElement("system-out")) {
        ++outputs;
        const std::string text = out->GetText() != nullptr ? out->GetText() : "";
        EXPECT_TRUE(std::regex_search(text, std::regex("^[^\n]*gtest_cases\\.cpp:[0-9]+: Failure\n")))
            << text;
        EXPECT_NE(text.find("\n--- the program's output, without the library's lines ---\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("[ RUN      ] Counter.RacyIncrement\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("Call to "), std::string::npos) << text;
        EXPECT_EQ(text.find("Wrapped worker thread called"), std::string::npos) << text;
      }
    }
    EXPECT_EQ(number, 30) << name;
    // Each suite its own time: that of its runs, not the whole session's.
    EXPECT_NEAR(suite->DoubleAttribute("time"), run_seconds, 0.001 * (number + 1)) << name;
  }
  ASSERT_EQ(failures.size(), 6u);
  EXPECT_GT(failures["Counter.RacyIncrement"], 0);
  EXPECT_EQ(outputs, failures["Counter.RacyIncrement"]);
  for (const auto& each : correct_cases) EXPECT_EQ(failures[each], 0) << each;

  REQUIRE_MERGE();
  std::vector<tulve_tool::series> read;
  tulve_tool::summary_session session;
  const tulve_tool::failure failed =
      tulve_tool::read_summary(*scratch / "cases.json", read, true, false, session);
  ASSERT_FALSE(failed) << *failed;
  EXPECT_TRUE(session.each_test);
  EXPECT_EQ(session.disabled_tests, std::vector<std::string>{"Counter.DISABLED_FailsWhenRun"});
  ASSERT_EQ(read.size(), 6u);
  std::set<std::string> names;
  for (const auto& each : read) {
    names.insert(each.test);
    EXPECT_EQ(each.planned, 30) << each.test;
    EXPECT_EQ(each.finished(), 30) << each.test;
    EXPECT_EQ(each.not_passed() > 0, each.test == "Counter.RacyIncrement") << each.test;
  }
  EXPECT_EQ(names.size(), 6u);
}

// Slices of the runs of every case, merged, come to the summary of one
// session of them all. The racy case is left out by the program's own
// filter (which shapes the list), so that every outcome is fixed.
TEST(EachTest, SlicesSplitTheRunsOfEveryCaseAndMergeIntoOneSession) {
  REQUIRE_MERGE();
  scratch_directory scratch;
  const auto session = [&](const std::vector<std::string>& options) {
    std::vector<std::string> args = {"--runs", "5", "--jobs", "6"};
    args.insert(args.end(), options.begin(), options.end());
    for (const std::string& word : {std::string("--each-test"), std::string("--"), cases_host(),
                                    std::string("--gtest_filter=-Counter.RacyIncrement")})
      args.push_back(word);
    return run_tool(args, zero_delays());
  };
  const host_result whole = session({"--summary-json", scratch / "whole.json"});
  ASSERT_EQ(whole.exit_status, 0) << describe(whole);
  for (const char* k : {"1", "2"}) {
    const host_result slice = session({"--shard", std::string(k) + "/2", "--summary-json",
                                       scratch / ("slice-" + std::string(k) + ".json")});
    ASSERT_EQ(slice.exit_status, 0) << describe(slice);
    std::vector<tulve_tool::series> read;
    tulve_tool::summary_session ignored;
    const tulve_tool::failure failed =
        tulve_tool::read_summary(scratch / ("slice-" + std::string(k) + ".json"), read, true, false, ignored);
    ASSERT_FALSE(failed) << *failed;
    ASSERT_EQ(read.size(), 5u) << slice.out;
    for (const auto& each : read) {
      std::set<long long> numbers;
      for (const auto& run : each.records) numbers.insert(run.index);
      EXPECT_EQ(numbers, (*k == '1' ? std::set<long long>{1, 3, 5} : std::set<long long>{2, 4})) << each.test;
    }
  }

  const host_result merged = run_tool(
      {"merge", "--junit", scratch / "merged.xml", scratch / "slice-2.json", scratch / "slice-1.json"});
  ASSERT_EQ(merged.exit_status, 0) << describe(merged);
  EXPECT_NE(merged.out.find("2 summaries merged: 5 runs of each of 5 test cases of "), std::string::npos)
      << merged.out;
  // Without what differs between a session and a merge: the heading and
  // the run times.
  // Times differ from session to session: the cases' median column and
  // the median run time are left out.
  const auto comparable = [](const std::string& summary) {
    static const std::regex median_cell(R"(^(\S+ +(?:runs|\d+(?: of \d+)?)) +(?:median|-|[0-9.]+ [mu]?s)  )");
    std::string kept;
    for (const auto& line : lines_of(summary)) {
      if (!line.starts_with("pthreads-tulve: ") && !line.starts_with("median run time"))
        kept += std::regex_replace(line, median_cell, "$1  ") + "\n";
    }
    return kept;
  };
  EXPECT_EQ(comparable(merged.out), comparable(run_tool({"merge", scratch / "whole.json"}).out));
  EXPECT_EQ(case_rows(merged.out).size(), 5u) << merged.out;

  tinyxml2::XMLDocument document;
  ASSERT_EQ(document.LoadFile((scratch / "merged.xml").c_str()), tinyxml2::XML_SUCCESS);
  int suites = 0;
  for (const auto* suite = document.FirstChildElement("testsuites")->FirstChildElement("testsuite"); suite;
       suite = suite->NextSiblingElement("testsuite")) {
    ++suites;
    EXPECT_EQ(suite->IntAttribute("tests"), 5) << suite->Attribute("name");
  }
  EXPECT_EQ(suites, 5);

  // A summary of the whole program's runs counts otherwise.
  const host_result plain = run_tool({"--runs", "1", "--summary-json", scratch / "plain.json", "--",
                                      cases_host(), "--gtest_filter=-Counter.RacyIncrement"},
                                     zero_delays());
  ASSERT_EQ(plain.exit_status, 0) << describe(plain);
  const host_result mixed = run_tool({"merge", scratch / "whole.json", scratch / "plain.json"});
  EXPECT_EQ(mixed.exit_status, 125);
  EXPECT_NE(mixed.err.find("judged its runs otherwise than " + scratch / "whole.json" +
                           ": --each-test in one only"),
            std::string::npos)
      << mixed.err;
}

// The program's own words reach the list and every run: here a disabled
// case is run, and it fails every run even where GoogleTest's sharding
// variables would have left its runs empty.
TEST(EachTest, DisabledCasesRunWhenTheProgramIsToldSo) {
  std::vector<std::pair<std::string, std::string>> environment = zero_delays();
  environment.push_back({"GTEST_TOTAL_SHARDS", "2"});
  environment.push_back({"GTEST_SHARD_INDEX", "1"});
  const host_result result = run_tool({"--runs", "2", "--each-test", cases_host(),
                                       "--gtest_also_run_disabled_tests", "--gtest_filter=Counter.*:Sum/*"},
                                      environment);
  EXPECT_EQ(result.exit_status, 1) << describe(result);
  const auto rows = case_rows(result.out);
  ASSERT_EQ(rows.size(), 5u) << result.out;
  EXPECT_EQ(rows[0].name, "Counter.DISABLED_FailsWhenRun");
  EXPECT_EQ(rows[0].verdict, "failed every run: 2 failed");
  EXPECT_EQ(result.out.find("not run:"), std::string::npos) << result.out;
}

// GTEST_SKIP: a case run alone that skips is skipped, not passed, and no
// bound is claimed for it; so is a whole program whose every case skips.
TEST(EachTest, ASkippedCaseIsSkippedAndClaimsNothing) {
  const std::string host = host_path("tool_gtest_skips");
  const host_result each = run_tool({"--runs", "2", "--each-test", host}, zero_delays());
  EXPECT_EQ(each.exit_status, 0) << describe(each);
  const auto rows = case_rows(each.out);
  ASSERT_EQ(rows.size(), 2u) << each.out;
  EXPECT_EQ(std::pair(rows[0].name, rows[0].verdict),
            std::pair(std::string("Skips.Never"), std::string("passed")));
  EXPECT_EQ(std::pair(rows[1].name, rows[1].verdict),
            std::pair(std::string("Skips.Always"), std::string("skipped")));
  EXPECT_NE(each.out.find("\nskipped               2\n"), std::string::npos) << each.out;
  // The bound is of the two runs that passed.
  EXPECT_NE(each.out.find("no failure in 2 runs"), std::string::npos) << each.out;

  const host_result whole =
      run_tool({"--runs", "2", "--", host, "--gtest_filter=Skips.Always"}, zero_delays());
  EXPECT_EQ(whole.exit_status, 0) << describe(whole);
  EXPECT_NE(whole.out.find("\nskipped               2\n"), std::string::npos) << whole.out;
  EXPECT_NE(whole.out.find("no run ended with a verdict, so none is claimed"), std::string::npos)
      << whole.out;
  EXPECT_EQ(whole.out.find("no failure in"), std::string::npos) << whole.out;
  // One case that passes makes the program's run a pass.
  const host_result mixed = run_tool({"--runs", "1", "--", host}, zero_delays());
  EXPECT_EQ(mixed.exit_status, 0) << describe(mixed);
  EXPECT_NE(mixed.out.find("\npassed                1\n"), std::string::npos) << mixed.out;
  EXPECT_EQ(mixed.out.find("\nskipped "), std::string::npos) << mixed.out;
}

TEST(EachTest, WhatIsNoTestProgramIsRefusedBeforeAnyRun) {
  struct row {
    std::vector<std::string> command;
    std::string message;
  };
  const std::string list = " --gtest_list_tests --list-test-cases' ";
  const std::string question = "; is it a GoogleTest, Catch2 or doctest program?";
  const row table[] = {
      {{"/bin/true"}, "'/bin/true" + list + "listed no test case" + question},
      {{"/bin/false"}, "'/bin/false" + list + "exited with status 1" + question},
      {{"/bin/sh", "-c", "kill -SEGV $$"}, list + "was killed by signal 11 (SIGSEGV)"},
      {{"/bin/sh", "-c", "exec sleep 30"}, list + "did not end within 1 s"},
      // Ended for what it printed, before its timeout.
      {{"/bin/sh", "-c", "head -c 70000000 /dev/zero; exec sleep 30"},
       list + "printed more than a list of tests would" + question},
      {{"/bin/sh", "-c", "echo hello; echo done."}, list + "listed no test case"},
      // A GoogleTest program all the same: the filter is what to look at.
      {{cases_host(), "--gtest_filter=No.Such*"},
       list + "listed no test case: '--gtest_filter=No.Such*' matches none of its cases"},
      {{cases_host(), "--gtest_filter=*DISABLED_*"},
       "--each-test: every test case of " + cases_host() +
           " is disabled (1); --gtest_also_run_disabled_tests after " + cases_host() + " runs them"},
  };
  for (const auto& each : table) {
    scratch_directory scratch;
    std::vector<std::string> args = {
        "--runs",           "3",           "--timeout", "1", "--keep", scratch / "logs", "--summary-json",
        scratch / "s.json", "--each-test", "--"};
    args.insert(args.end(), each.command.begin(), each.command.end());
    const host_result result = run_tool(args, zero_delays());
    EXPECT_EQ(result.exit_status, 125) << describe(result);
    EXPECT_NE(result.err.find(each.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(files_in(scratch.path()).empty()) << each.message;
  }
}

// GoogleTest takes its filter from the environment too.
TEST(EachTest, AFilterFromTheEnvironmentThatMatchesNothingIsNamed) {
  std::vector<std::pair<std::string, std::string>> environment = zero_delays();
  environment.push_back({"GTEST_FILTER", "Nothing.Here"});
  const host_result result = run_tool({"--runs", "2", "--each-test", cases_host()}, environment);
  EXPECT_EQ(result.exit_status, 125) << describe(result);
  EXPECT_NE(result.err.find("listed no test case: 'GTEST_FILTER=Nothing.Here' matches none of its cases"),
            std::string::npos)
      << result.err;
}

// A time budget with many cases has runs without end for each: the
// heading still says how many go at a time.
TEST(EachTest, ADurationOverManyCasesCountsItsJobs) {
  // Sixteen cases, as GoogleTest lists them, each of which passes at once.
  std::string listing = "Many.\n";
  for (int i = 0; i < 16; ++i) listing += "  Case" + std::to_string(i) + "\n";
  const std::string program = "test \"$0\" != --gtest_list_tests || printf '" + listing + "'";
  const host_result result =
      run_tool({"--duration", ".5s", "--jobs", "2", "--each-test", "/bin/sh", "-c", program}, zero_delays());
  EXPECT_EQ(result.exit_status, 0) << describe(result);
  EXPECT_NE(result.out.find("runs of each of 16 test cases of /bin/sh -c "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" for .5s, 2 at a time, "), std::string::npos) << result.out;
}

}  // namespace
