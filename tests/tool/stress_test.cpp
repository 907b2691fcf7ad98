// Stress mode against hosts whose outcome is fixed: the counts, the kept
// logs, the stacks of hung runs, the JUnit file, parallelism, and the
// options that change what is run or kept. The scripted rand stub makes
// every library delay zero, so the runs are quick and their lines exact.
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "base/series.h"
#include "base/text.h"
#include "report/junit.h"
#include "report/merge.h"
#include "report/progress.h"
#include "report/summary.h"
#include "run/crash_channel.h"
#include "tool_run.h"

using namespace tulve_test;
namespace fs = std::filesystem;

namespace {

// Eight runs, two of each outcome, run once for the whole suite.
class MixedOutcomes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch = new scratch_directory;
    fs::create_directory(*scratch / "slots");
    // Its hanging runs deadlock, which here is left to the timeout.
    result = new host_result(
        run_tool({"--runs", "8", "--jobs", "4", "--timeout", "2", "--deadlock-after=0", "--keep",
                  *scratch / "logs", "--junit", *scratch / "runs.xml", "--", outcome_host(), "sequence",
                  *scratch / "slots", "pass", "fail", "crash", "hang"},
                 zero_delays()));
  }
  static void TearDownTestSuite() {
    delete result;
    delete scratch;
  }
  static std::string logs() { return *scratch / "logs"; }

  static scratch_directory* scratch;
  static host_result* result;
};
scratch_directory* MixedOutcomes::scratch;
host_result* MixedOutcomes::result;

TEST_F(MixedOutcomes, CountsEachOutcomeAndExitsOne) {
  EXPECT_EQ(result->exit_status, 1) << describe(*result);
  EXPECT_EQ(first_cell(result->out, "runs"), "8") << result->out;
  for (const char* label : {"passed", "failed", "crashed", "hung"}) {
    EXPECT_EQ(first_cell(result->out, label), "2") << label << "\n" << result->out;
  }
  EXPECT_EQ(summary_row(result->out, "failure rate"),
            (std::vector<std::string>{"75.0%", "(95%", "CI", "40.9%-92.9%)"}))
      << result->out;
  EXPECT_EQ(summary_row(result->out, "median run time").size(), 2u) << result->out;
}

TEST_F(MixedOutcomes, TotalsTheLibraryLinesOfEveryRunIncludingKilledOnes) {
  // Each run locks once in a thread and joins it; in a hung run two more
  // threads each take one lock and block in locking the other, and main
  // joins one of them.
  // The lines of crashed and hung runs are there because stdout was line
  // buffered.
  EXPECT_EQ(summary_row(result->out, "  pthread_mutex_lock"), std::vector<std::string>{"16"}) << result->out;
  EXPECT_EQ(summary_row(result->out, "  pthread_mutex_unlock"), std::vector<std::string>{"8"}) << result->out;
  EXPECT_EQ(summary_row(result->out, "  pthread_join"), std::vector<std::string>{"10"}) << result->out;
  EXPECT_EQ(summary_row(result->out, "spurious condition-wait returns:"), std::vector<std::string>{"0"});
}

TEST_F(MixedOutcomes, KeepsTheLogsOfFailingRunsOnly) {
  std::set<std::string> out_logs, err_logs, stack_logs;
  for (const auto& name : files_in(logs())) {
    ASSERT_TRUE(std::regex_match(name, std::regex("run-000[1-8]\\.(out|err|stacks)"))) << name;
    const std::string stem = name.substr(0, name.find('.'));
    if (name.ends_with(".out")) out_logs.insert(stem);
    if (name.ends_with(".err")) err_logs.insert(stem);
    if (name.ends_with(".stacks")) stack_logs.insert(stem);
  }
  EXPECT_EQ(out_logs.size(), 6u);
  EXPECT_EQ(err_logs, out_logs);
  for (const auto& stem : out_logs) {
    EXPECT_NE(result->out.find(stem + ".out  " + stem + ".err"), std::string::npos) << stem << "\n"
                                                                                    << result->out;
    // Every run got past its first lock before doing what it was told.
    EXPECT_GE(count_line(read_file(logs() + "/" + stem + ".out"), "Call to pthread_mutex_lock"), 1) << stem;
  }
  EXPECT_NE(result->out.find("logs kept in " + logs() + ":"), std::string::npos) << result->out;
  // The hung runs' and the crashed runs'.
  EXPECT_EQ(stack_logs.size(), have_gdb() ? 4u : 0u);
}

TEST_F(MixedOutcomes, HungRunsLeaveEveryThreadsStack) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  for (const auto& name : files_in(logs())) {
    if (!name.ends_with(".stacks")) continue;
    const std::string stacks = read_file(logs() + "/" + name);
    if (stacks.starts_with("crashed: ")) continue;
    // The main thread in join, and both workers blocked in the lock of the
    // library and then of the threads library.
    EXPECT_NE(stacks.find("Thread 3"), std::string::npos) << stacks;
    EXPECT_NE(stacks.find("lock_in_order"), std::string::npos) << stacks;
    EXPECT_NE(stacks.find("pthread_mutex_lock"), std::string::npos) << stacks;
    EXPECT_NE(stacks.find("pthread_join"), std::string::npos) << stacks;
    EXPECT_NE(result->out.find(name.substr(0, name.find('.')) + ".out  " + name.substr(0, name.find('.')) +
                               ".err  " + name + "  (hung: no end within 2 s)"),
              std::string::npos)
        << result->out;
  }
}

TEST_F(MixedOutcomes, JUnitFileHasOneCasePerRun) {
  tinyxml2::XMLDocument document;
  ASSERT_EQ(document.LoadFile((*scratch / "runs.xml").c_str()), tinyxml2::XML_SUCCESS) << document.ErrorStr();
  const auto* suite = document.FirstChildElement("testsuites")->FirstChildElement("testsuite");
  ASSERT_NE(suite, nullptr);
  EXPECT_STREQ(suite->Attribute("name"), "tool_outcome");
  EXPECT_EQ(suite->IntAttribute("tests"), 8);
  EXPECT_EQ(suite->IntAttribute("failures"), 2);
  EXPECT_EQ(suite->IntAttribute("errors"), 4);
  EXPECT_EQ(suite->NextSiblingElement("testsuite"), nullptr);

  std::map<std::string, int> by_type;
  int cases = 0;
  for (const auto* each = suite->FirstChildElement("testcase"); each;
       each = each->NextSiblingElement("testcase")) {
    ++cases;
    EXPECT_EQ(each->Attribute("name"), "run-000" + std::to_string(cases));
    const auto* verdict = each->FirstChildElement("failure");
    if (verdict == nullptr) verdict = each->FirstChildElement("error");
    if (verdict == nullptr) {
      ++by_type["passed"];
      continue;
    }
    const std::string type = verdict->Attribute("type");
    ++by_type[type];
    const std::string message = verdict->Attribute("message");
    if (type == "failed") EXPECT_EQ(message, "failed with exit status 3");
    if (type == "crashed") EXPECT_NE(message.find("SIGABRT"), std::string::npos) << message;
    if (type == "hung") EXPECT_EQ(message, "hung: no end within 2 s");
    const auto* out = each->FirstChildElement("system-out");
    ASSERT_NE(out, nullptr);
    EXPECT_NE(std::string(out->GetText()).find("Call to pthread_mutex_lock"), std::string::npos);
  }
  EXPECT_EQ(cases, 8);
  EXPECT_EQ(by_type, (std::map<std::string, int>{{"passed", 2}, {"failed", 2}, {"crashed", 2}, {"hung", 2}}));
}

// At the timeout a run still making calls is slow, neither passed nor
// failed, and exits 3; one that makes none, spinning in its own code or
// waiting on a pipe, is hung.
TEST(Stress, AtTheTimeoutSlowIsToldFromStuck) {
  const struct {
    const char* mode;
    const char* label;
    int status;
  } table[] = {{"lock-forever", "slow", 3}, {"spin", "hung", 1}, {"read-pipe", "hung", 1}};
  for (const auto& each : table) {
    scratch_directory scratch;
    const host_result result =
        run_tool({"--runs", "1", "--timeout", "1", "--summary-json", scratch / "s.json", "--keep",
                  scratch / "logs", "--", outcome_host(), each.mode},
                 {{"LD_PRELOAD", stub_path("tool_rand_short")}});
    EXPECT_EQ(result.exit_status, each.status) << each.mode << ": " << describe(result);
    EXPECT_EQ(first_cell(result.out, each.label), "1") << each.mode << ": " << result.out;
    const bool slow = std::string(each.label) == "slow";
    EXPECT_EQ(first_cell(result.out, "failure rate"), slow ? "-" : "100.0%") << result.out;
    EXPECT_EQ(result.out.find("runs were slow") != std::string::npos ||
                  result.out.find("1 run was slow: still making calls at the timeout of 1 s (") !=
                      std::string::npos,
              slow)
        << result.out;
    // No run passed: twice the timeout, and a half.
    EXPECT_EQ(result.out.find("the progress seen suggests --timeout=3 or more\n") != std::string::npos, slow)
        << result.out;
    EXPECT_EQ(result.out.find("(slow: still making calls at the timeout of 1 s, ") != std::string::npos, slow)
        << result.out;
    if (tulve_tool::merge_supported()) {
      const host_result merged = run_tool({"merge", scratch / "s.json"});
      EXPECT_EQ(merged.exit_status, each.status) << describe(merged);
    }
  }
}

// Each run has a fresh TMPDIR (and TEST_TMPDIR) of its own under the
// user's, and its number: runs at once that make a file of a fixed name
// there do not meet. The directory goes when the run ends, and is kept
// beside the logs of a run that did not pass.
TEST(Stress, EachRunHasItsOwnTemporaryDirectory) {
  scratch_directory scratch;
  const std::string temporary = scratch / "tmp";
  fs::create_directory(temporary);
  auto environment = zero_delays();
  environment.emplace_back("TMPDIR", temporary);
  const host_result result =
      run_tool({"--runs", "4", "--jobs", "4", "--keep", scratch / "logs", "--", outcome_host(), "own-file"},
               environment);
  EXPECT_EQ(result.exit_status, 1) << describe(result);
  EXPECT_EQ(first_cell(result.out, "passed"), "2") << result.out;
  EXPECT_EQ(first_cell(result.out, "failed"), "2") << result.out;
  for (const int run : {2, 4}) {
    const std::string name = "run-000" + std::to_string(run);
    std::istringstream line(read_file(scratch / ("logs/" + name + ".tmp/db")));
    const std::vector<std::string> words{std::istream_iterator<std::string>(line),
                                         std::istream_iterator<std::string>()};
    ASSERT_EQ(words.size(), 3u) << name;
    EXPECT_EQ(words[0].rfind(temporary + "/pthreads-tulve-run-", 0), 0u) << words[0];
    EXPECT_EQ(words[1], words[0]);
    EXPECT_EQ(words[2], std::to_string(run));
    EXPECT_NE(result.out.find(name + ".err  " + name + ".tmp/  (failed"), std::string::npos) << result.out;
  }
  for (const char* passed : {"run-0001.tmp", "run-0003.tmp"})
    EXPECT_FALSE(fs::exists(scratch / ("logs/" + std::string(passed))));
  EXPECT_TRUE(fs::is_empty(temporary)) << files_in(temporary).size();
}

// A run's directory that it leaves empty and as it was given is given to a
// later run; one it left anything in, or changed, is not: no run meets an
// earlier one's files or mode.
TEST(Stress, NoRunMeetsWhatAnEarlierRunLeftInItsDirectory) {
  scratch_directory scratch;
  const std::string temporary = scratch / "tmp";
  fs::create_directory(temporary);
  auto environment = zero_delays();
  environment.emplace_back("TMPDIR", temporary);
  // Runs 3, 6, ... leave it as given, 1, 4, ... a file in it, 2, 5, ... it
  // open to all.
  const std::string script =
      "test -z \"$(ls -A \"$TMPDIR\")\" && test \"$(stat -c %a \"$TMPDIR\")\" = 700 || exit 1; "
      "case $((PTHREADS_TULVE_RUN % 3)) in 1) : >\"$TMPDIR/left\" ;; 2) chmod 755 \"$TMPDIR\" ;; esac";
  const host_result result = run_tool(
      {"--runs", "12", "--jobs", "2", "--deadlock-after", "0", "--", "sh", "-c", script}, environment);
  EXPECT_EQ(result.exit_status, 0) << describe(result);
  EXPECT_EQ(first_cell(result.out, "passed"), "12") << result.out;
  EXPECT_TRUE(fs::is_empty(temporary)) << files_in(temporary).size();
}

TEST(Stress, JUnitStaysWellFormedWhateverARunPrints) {
  scratch_directory scratch;
  const host_result result = run_tool(
      {"--runs", "1", "--keep", scratch / "logs", "--junit", scratch / "runs.xml", outcome_host(), "garbage"},
      zero_delays());
  ASSERT_EQ(result.exit_status, 1) << describe(result);
  tinyxml2::XMLDocument document;
  ASSERT_EQ(document.LoadFile((scratch / "runs.xml").c_str()), tinyxml2::XML_SUCCESS) << document.ErrorStr();
  const auto* run =
      document.FirstChildElement("testsuites")->FirstChildElement("testsuite")->FirstChildElement("testcase");
  const std::string out = run->FirstChildElement("system-out")->GetText();
  EXPECT_NE(out.find("<b>&amp;</b>"), std::string::npos) << out;
  EXPECT_NE(out.find("]]>"), std::string::npos) << out;
}

TEST(Stress, RunsJobsAtOnceAndNoMore) {
  // Each run waits for the other runs of its group of J; a supervisor that
  // ran fewer at once would leave them hung, one that ran more makes the
  // host fail.
  for (const int jobs : {1, 3}) {
    scratch_directory scratch;
    fs::create_directory(scratch / "meeting");
    const host_result result = run_tool(
        {"--runs", std::to_string(jobs * 3), "--jobs", std::to_string(jobs), "--timeout", "20", "--keep",
         scratch / "logs", outcome_host(), "rendezvous", scratch / "meeting", std::to_string(jobs)},
        zero_delays());
    EXPECT_EQ(result.exit_status, 0) << "jobs " << jobs << "\n" << describe(result);
    EXPECT_EQ(first_cell(result.out, "passed"), std::to_string(jobs * 3)) << result.out;
    EXPECT_NE(result.out.find(", " + std::to_string(jobs) + " at a time,"), std::string::npos) << result.out;
  }
}

TEST(Stress, LineBufferingKeepsTheTailOfACrashedRun) {
  const std::pair<std::vector<std::string>, bool> table[] = {{{}, true}, {{"--no-line-buffer"}, false}};
  for (const auto& [extra, kept_tail] : table) {
    scratch_directory scratch;
    std::vector<std::string> args{"--runs", "1", "--keep", scratch / "logs"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {outcome_host(), "signal", "6"});
    const host_result result = run_tool(args, zero_delays());
    ASSERT_EQ(result.exit_status, 1) << describe(result);
    EXPECT_EQ(first_cell(result.out, "crashed"), "1") << result.out;
    const std::string log = read_file(scratch / "logs/run-0001.out");
    EXPECT_EQ(count_line(log, "last words before signal 6"), kept_tail ? 1 : 0) << log;
  }
}

TEST(Stress, UntilFailureStopsAtTheFirstRunThatDoesNotPass) {
  scratch_directory scratch;
  fs::create_directory(scratch / "slots");
  const host_result result =
      run_tool({"--runs", "20", "--jobs", "1", "--until-failure", "--keep", scratch / "logs", outcome_host(),
                "sequence", scratch / "slots", "pass", "pass", "fail"},
               zero_delays());
  EXPECT_EQ(result.exit_status, 1) << describe(result);
  EXPECT_EQ(summary_row(result.out, "runs"), (std::vector<std::string>{"3", "of", "20"})) << result.out;
  EXPECT_EQ(first_cell(result.out, "failed"), "1") << result.out;
  EXPECT_NE(result.out.find("stopped"), std::string::npos) << result.out;
  EXPECT_EQ(files_in(scratch / "logs"), (std::set<std::string>{"run-0003.out", "run-0003.err"}));
}

TEST(Stress, CompareRunsTheSameCommandNativelyBeside) {
  scratch_directory scratch;
  const host_result result = run_tool({"--runs", "2", "--compare", "--keep-all", "--keep", scratch / "logs",
                                       "--junit", scratch / "runs.xml", outcome_host(), "print-preload"},
                                      zero_delays());
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  EXPECT_EQ(summary_row(result.out, "passed"), (std::vector<std::string>{"2", "2"})) << result.out;
  EXPECT_NE(result.out.find("under the library"), std::string::npos) << result.out;
  EXPECT_EQ(summary_row(result.out, "failure rate").size(), 8u) << result.out;
  // Each series says what its clean runs rule out.
  EXPECT_NE(result.out.find("\nno failure in 2 runs under the library: a bug that fails every run would have "
                            "shown for certain\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\nno failure in 2 native runs: "), std::string::npos) << result.out;

  // Line buffering adds coreutils' helper at the end of the list.
  const std::string stub = stub_path("tool_rand_zero");
  for (const char* index : {"0001", "0002"}) {
    const std::string preloaded = read_file(scratch / ("logs/run-" + std::string(index) + ".out"));
    EXPECT_EQ(preloaded.rfind("LD_PRELOAD=" + library_path() + ":" + stub, 0), 0u) << preloaded;
    const std::string native = read_file(scratch / ("logs/native-" + std::string(index) + ".out"));
    EXPECT_EQ(native.rfind("LD_PRELOAD=" + stub, 0), 0u) << native;
    // No library; the crash catcher, last, as under the library.
    EXPECT_EQ(native.find(library_path()), std::string::npos) << native;
    EXPECT_EQ(native.find("libpthreads-tulve.so"), std::string::npos) << native;
    const std::string catcher =
        (fs::path(library_path()).parent_path() / tulve_tool::crash_catcher_file_name).string();
    EXPECT_NE(native.find(":" + catcher + "\n"), std::string::npos) << native;
  }
  tinyxml2::XMLDocument document;
  ASSERT_EQ(document.LoadFile((scratch / "runs.xml").c_str()), tinyxml2::XML_SUCCESS);
  const auto* library_suite = document.FirstChildElement("testsuites")->FirstChildElement("testsuite");
  const auto* native_suite = library_suite->NextSiblingElement("testsuite");
  ASSERT_NE(native_suite, nullptr);
  EXPECT_STREQ(native_suite->Attribute("name"), "tool_outcome.native");
  EXPECT_EQ(native_suite->IntAttribute("tests"), 2);
}

TEST(Stress, CountsSpuriousConditionWaitReturns) {
  const host_result result = run_tool({"--runs", "4", outcome_host(), "spurious", "3"}, zero_delays());
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  EXPECT_EQ(summary_row(result.out, "spurious condition-wait returns:"), std::vector<std::string>{"12"})
      << result.out;
  EXPECT_EQ(summary_row(result.out, "  pthread_cond_wait"), std::vector<std::string>{"12"}) << result.out;
}

TEST(Stress, DefaultLogDirectoryIsNewUnderTmpdirAndOnlyMadeWhenSomethingIsKept) {
  scratch_directory scratch;
  fs::create_directory(scratch / "cwd");
  fs::create_directory(scratch / "tmp");
  const std::vector<std::pair<std::string, std::string>> environment{zero_delays().front(),
                                                                     {"TMPDIR", scratch / "tmp"}};
  const host_result passing =
      run_tool({"--runs", "2", outcome_host(), "exit", "0"}, environment, scratch / "cwd");
  EXPECT_EQ(passing.exit_status, 0) << describe(passing);
  EXPECT_NE(passing.out.find("no logs kept"), std::string::npos) << passing.out;
  EXPECT_TRUE(files_in(scratch / "tmp").empty());

  const host_result failing =
      run_tool({"--runs", "2", outcome_host(), "exit", "5"}, environment, scratch / "cwd");
  EXPECT_EQ(failing.exit_status, 1) << describe(failing);
  EXPECT_TRUE(files_in(scratch / "cwd").empty());
  const auto made = files_in(scratch / "tmp");
  ASSERT_EQ(made.size(), 1u);
  const std::string directory = scratch / ("tmp/" + *made.begin());
  EXPECT_TRUE(std::regex_match(*made.begin(), std::regex("pthreads-tulve-......"))) << directory;
  EXPECT_EQ(files_in(directory),
            (std::set<std::string>{"run-0001.out", "run-0001.err", "run-0002.out", "run-0002.err"}));
  EXPECT_EQ(count_line(read_file(directory + "/run-0002.out"), "Call to pthread_mutex_lock"), 1);
  EXPECT_NE(failing.out.find("logs kept in " + directory + ":"), std::string::npos) << failing.out;
}

TEST(Stress, OwnErrorsExit125BeforeAnyRun) {
  scratch_directory scratch;
  fs::create_directory(scratch / "used");
  std::ofstream(scratch / "used/earlier.out") << "x";
  std::ofstream(scratch / "file") << "x";
  const std::vector<std::string> table[] = {
      {"--keep", scratch / "used"},
      {"--keep", scratch / "file"},
      {"--junit", scratch / "no-such-directory/runs.xml"},
  };
  for (const auto& options : table) {
    std::vector<std::string> args{"--runs", "1"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {outcome_host(), "exit", "0"});
    const host_result result = run_tool(args, zero_delays(), scratch.path());
    EXPECT_EQ(result.exit_status, 125) << options.back() << describe(result);
    EXPECT_TRUE(result.out.empty()) << describe(result);
  }
  EXPECT_EQ(files_in(scratch.path()), (std::set<std::string>{"file", "used"}));
}

// A program that cannot be started (exec fails: here its file is open for
// writing) is the command's error, told from a program that exits 126 of
// its own, which is a run that failed; run once, it exits 126.
TEST(Stress, AProgramThatCannotStartIsTheCommandsError) {
  scratch_directory scratch;
  const std::string busy = scratch / "busy";
  fs::copy_file(outcome_host(), busy);
  const int writer = open(busy.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const host_result refused = run_tool({"--runs", "3", "--keep", scratch / "logs", busy, "exit", "0"});
  // Run once, as env(1) tells it.
  const host_result once = run_tool({"--log", scratch / "log", busy, "exit", "0"});
  close(writer);
  EXPECT_EQ(refused.exit_status, 125) << describe(refused);
  EXPECT_NE(refused.err.find("pthreads-tulve: cannot run " + busy + ": Text file busy\n"), std::string::npos)
      << describe(refused);
  EXPECT_EQ(first_cell(refused.out, "failed"), "0") << refused.out;
  EXPECT_EQ(once.exit_status, 126) << describe(once);
  EXPECT_EQ(once.err, "pthreads-tulve: cannot run " + busy + ": Text file busy\n") << describe(once);
  const host_result own = run_tool({"--runs", "2", busy, "exit", "126"});
  EXPECT_EQ(own.exit_status, 1) << describe(own);
  EXPECT_EQ(first_cell(own.out, "failed"), "2") << own.out;
}

// An output that is an input or another output, by any name, is refused
// before anything is written: the expected output stays as it was, and no
// JUnit file, summary or log directory is made.
TEST(Stress, OutputsThatAreAnInputOrEachOtherAreRefused) {
  scratch_directory scratch;
  std::ofstream(scratch / "want.txt") << "0\n";
  fs::create_hard_link(scratch / "want.txt", scratch / "hard.txt");
  fs::create_symlink("made-later.xml", scratch / "dangling");
  const struct {
    std::vector<std::string> options;
    std::string message;
  } table[] = {
      {{"--expect-stdout", "want.txt", "--junit", "want.txt"},
       "--expect-stdout want.txt and --junit want.txt are the same file: it would be overwritten"},
      {{"--expect-stdout", "want.txt", "--summary-json", scratch / "want.txt"},
       "--expect-stdout want.txt and --summary-json " + scratch / "want.txt" +
           " are the same file: it would be overwritten"},
      {{"--expect-stdout", "hard.txt", "--junit", "want.txt"},
       "--expect-stdout hard.txt and --junit want.txt are the same file: it would be overwritten"},
      {{"--summary-json", "r.out", "--junit", "./r.out"},
       "--junit ./r.out and --summary-json r.out are the same file: one would overwrite the other"},
      {{"--summary-json", "made-later.xml", "--junit", "dangling"},
       "--junit dangling and --summary-json made-later.xml are the same file: one would overwrite the other"},
      {{"--keep", "logs", "--junit", "logs"}, "--junit logs is the --keep directory"},
      {{"--keep", "logs", "--summary-json", "logs/native-0001.err"},
       "--summary-json logs/native-0001.err is in the --keep directory logs, where a run's log takes that "
       "name"},
  };
  for (const auto& each : table) {
    std::vector<std::string> args{"--runs", "1"};
    args.insert(args.end(), each.options.begin(), each.options.end());
    args.insert(args.end(), {outcome_host(), "exit", "0"});
    const host_result result = run_tool(args, zero_delays(), scratch.path());
    EXPECT_EQ(result.exit_status, 125) << each.message << describe(result);
    EXPECT_EQ(result.err, "pthreads-tulve: " + each.message + "\n");
    EXPECT_EQ(files_in(scratch.path()), (std::set<std::string>{"dangling", "hard.txt", "want.txt"}));
    EXPECT_EQ(read_file(scratch / "want.txt"), "0\n");
  }
  // Outputs of their own pass: devices are not files to keep apart, and a
  // JUnit file may sit in the log directory under a name no log takes.
  const host_result apart =
      run_tool({"--runs", "1", "--junit", "/dev/null", "--summary-json", "/dev/null", "--html", "/dev/null",
                "--keep", "logs", "--keep-all", "--expect-stdout", "want.txt", outcome_host(), "exit", "0"},
               zero_delays(), scratch.path());
  EXPECT_LE(apart.exit_status, 1) << describe(apart);
  // Written into, not replaced by a file renamed over it.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  const host_result beside =
      run_tool({"--runs", "1", "--keep", "logs2", "--junit", "logs2/runs.xml", outcome_host(), "exit", "0"},
               zero_delays(), scratch.path());
  EXPECT_EQ(beside.exit_status, 0) << describe(beside);
  EXPECT_TRUE(fs::exists(scratch / "logs2/runs.xml"));
}

}  // namespace

namespace {

std::string conduct_host() { return host_path("tool_conduct"); }

std::string host_directory() { return fs::path(conduct_host()).parent_path().string(); }

// The program is started straight from the command, found on PATH by the
// name it then sees, and only it gets the library (with coreutils' helper
// for line buffering after it, and the crash catcher last when gdb can
// take stacks).
TEST(Stress, RunsSeeTheNameAsTypedAndNoProcessInBetween) {
  scratch_directory scratch;
  const host_result result =
      run_tool({"--runs", "1", "--keep-all", "--keep", scratch / "logs", "tool_conduct", "identity"},
               {{"PATH", host_directory() + ":" + getenv("PATH")}});
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  const std::string out = read_file(scratch / "logs/run-0001.out");
  EXPECT_EQ(count_line(out, "argv[0]=tool_conduct"), 1) << out;
  EXPECT_EQ(count_line(out, "parent=pthreads-tulve"), 1) << out;
  if (access("/usr/libexec/coreutils/libstdbuf.so", R_OK) != 0)
    GTEST_SKIP() << "coreutils' libstdbuf.so is missing";
  const std::string catcher =
      std::filesystem::path(library_path()).replace_filename("libpthreads-tulve-crash.so");
  EXPECT_EQ(count_line(out, "LD_PRELOAD=" + library_path() + ":/usr/libexec/coreutils/libstdbuf.so" +
                                (have_gdb() ? ":" + catcher : std::string())),
            1)
      << out;
  EXPECT_EQ(count_line(out, "_STDBUF_O=L"), 1) << out;
}

// The program's lines that look like the library's are its own output: not
// counted, compared with what it should print, and left on its output.
TEST(Stress, CountsOnlyTheLibrarysOwnLines) {
  scratch_directory scratch;
  const std::string own_lines =
      "Call to my_function\nCall to pthread_mutex_lock_fast\nCall to sem_wait \nCall to pthread_create\n"
      "Wrapped worker thread called. Going to sleep for 100001\n";
  std::ofstream(scratch / "expected") << own_lines;
  const host_result result = run_tool(
      {"--runs", "2", "--expect-stdout", scratch / "expected", conduct_host(), "own-lines"}, zero_delays());
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  EXPECT_EQ(summary_row(result.out, "  pthread_mutex_lock"), std::vector<std::string>{"2"}) << result.out;
  EXPECT_EQ(summary_row(result.out, "  pthread_mutex_unlock"), std::vector<std::string>{"2"}) << result.out;
  for (const char* name : {"my_function", "pthread_mutex_lock_fast", "sem_wait", "pthread_create"}) {
    EXPECT_TRUE(summary_row(result.out, std::string("  ") + name).empty()) << name << "\n" << result.out;
  }
  const host_result logged = run_tool({"--log", scratch / "log", conduct_host(), "own-lines"}, zero_delays());
  EXPECT_EQ(logged.exit_status, 0) << describe(logged);
  EXPECT_EQ(logged.out, own_lines);
  EXPECT_EQ(read_file(scratch / "log"), "Call to pthread_mutex_lock\nCall to pthread_mutex_unlock\n");
}

// The processes of runs whose arguments include `marker` (not the command
// itself, which has it among its own).
std::vector<pid_t> processes_with(const std::string& marker) {
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_file(entry.path() / "cmdline");
    if (cmdline.starts_with(tool_path() + '\0')) continue;
    std::istringstream words(cmdline);
    for (std::string word; std::getline(words, word, '\0');) {
      if (word == marker) found.push_back(std::stoi(name));
    }
  }
  return found;
}

char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Waits for `condition`; the bound only keeps a broken command from hanging
// the test.
template <typename Condition>
bool eventually(Condition condition) {
  for (int tries = 0; tries < 3000; ++tries) {
    if (condition()) return true;
    usleep(10 * 1000);
  }
  return condition();
}

std::string unique_marker() {
  return "tulve-marker-" + std::to_string(getpid()) + "-" + std::to_string(rand());
}

// The command in the background, for the tests that signal it.
class background_tool {
 public:
  background_tool(const std::vector<std::string>& args, const std::string& out_path,
                  const std::string& directory,
                  const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    std::vector<std::string> argv{tool_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ != 0) return;
    setpgid(0, 0);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open((directory + "/tool.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    setenv("LD_PRELOAD", stub_path("tool_rand_zero").c_str(), 1);
    setenv("TMPDIR", directory.c_str(), 1);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> pointers;
    for (auto& word : argv) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  ~background_tool() {
    if (status_ < 0) kill(pid_, SIGKILL), wait();
  }
  pid_t pid() const { return pid_; }
  int wait() {
    while (status_ < 0 && wait4(pid_, &status_, 0, &usage_) < 0 && errno == EINTR) {
    }
    return status_;
  }
  // The command's own peak resident memory in kB, its runs' not counted;
  // known once it has been waited for.
  long peak_kb() const { return usage_.ru_maxrss; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  struct rusage usage_ = {};
};

// Every process a run started is gone once the run is counted, and once
// the command is gone, whatever signal ended it.
TEST(Stress, LeavesNoProcessBehind) {
  {
    const std::string marker = unique_marker();
    const host_result result =
        run_tool({"--runs", "2", conduct_host(), "leave-child", marker}, zero_delays());
    EXPECT_EQ(result.exit_status, 0) << describe(result);
    EXPECT_TRUE(eventually([&] { return processes_with(marker).empty(); })) << "a passing run left its child";
  }
  struct row {
    int signal;
    int exit_status;  // -1: killed by the signal
  };
  const row table[] = {{SIGKILL, -1}, {SIGTERM, 143}, {SIGHUP, 129}, {SIGINT, 130}};
  for (const auto& [signal, exit_status] : table) {
    scratch_directory scratch;
    const std::string marker = unique_marker();
    background_tool tool({"--runs", "4", "--jobs", "2", "--junit", scratch / "runs.xml", conduct_host(),
                          "ignore-term", "60000", marker},
                         scratch / "summary", scratch.path());
    // Each run's leader ignores SIGTERM and has a child: 2 runs, 4 processes.
    ASSERT_TRUE(eventually([&] { return processes_with(marker).size() == 4; })) << strsignal(signal);
    kill(tool.pid(), signal);
    const int status = tool.wait();
    if (exit_status < 0) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == exit_status)
          << status << " " << strsignal(signal);
      EXPECT_NE(read_file(scratch / "runs.xml").find("<property name=\"interrupted\" value=\"true\"/>"),
                std::string::npos)
          << strsignal(signal);
    }
    EXPECT_TRUE(eventually([&] { return processes_with(marker).empty(); })) << strsignal(signal);
  }
}

// Ctrl-Z stops the runs with the command, and the stopped stretch counts
// towards neither the timeout nor the run time: runs of 1.5 s with a 2 s
// timeout, stopped for 3 s, pass. Without gdb, so that a run past its
// timeout is ended at once.
TEST(Stress, StoppedRunsStopWithTheCommandAndTheStopIsNotCounted) {
  scratch_directory scratch;
  const std::string marker = unique_marker();
  background_tool tool(
      {"--runs", "2", "--jobs", "2", "--timeout", "2", conduct_host(), "sleep", "1500", marker},
      scratch / "summary", scratch.path(), {{"PATH", "/nonexistent"}});
  ASSERT_TRUE(eventually([&] { return processes_with(marker).size() == 4; }));
  kill(tool.pid(), SIGTSTP);
  ASSERT_TRUE(eventually([&] { return process_state(tool.pid()) == 'T'; }));
  const auto runs = processes_with(marker);
  EXPECT_TRUE(eventually([&] {
    return std::all_of(runs.begin(), runs.end(), [](pid_t pid) { return process_state(pid) == 'T'; });
  }));
  sleep(3);
  kill(tool.pid(), SIGCONT);
  const int status = tool.wait();
  const std::string summary = read_file(scratch / "summary");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << summary;
  EXPECT_EQ(first_cell(summary, "passed"), "2") << summary;
  const auto median = summary_row(summary, "median run time");
  ASSERT_EQ(median.size(), 2u) << summary;
  EXPECT_TRUE(median[1] == "ms" || std::stod(median[0]) < 3) << summary;
}

TEST(Stress, OutputErrorsAreTheCommandsOwn) {
  scratch_directory scratch;
  const std::vector<std::string> table[] = {{"--runs", "1"}, {"--runs", "1", "--junit", "/dev/full"}};
  for (const auto& options : table) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {outcome_host(), "exit", "0"});
    background_tool tool(args, options.size() == 2 ? "/dev/full" : scratch / "summary", scratch.path());
    const int status = tool.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 125) << status << " " << options.back();
    EXPECT_NE(read_file(scratch / "tool.err").find("No space left on device"), std::string::npos)
        << read_file(scratch / "tool.err");
  }
}

// Nothing is written in the current directory, so any will do; a directory
// the logs cannot go to is named.
TEST(Stress, StartsInAnyDirectoryAndNamesTheOneItCannotUse) {
  scratch_directory scratch;
  const host_result failing = run_tool({"--runs", "1", outcome_host(), "exit", "3"},
                                       {zero_delays().front(), {"TMPDIR", scratch.path()}}, "/proc");
  EXPECT_EQ(failing.exit_status, 1) << describe(failing);
  EXPECT_NE(failing.out.find("logs kept in " + scratch.path() + "/pthreads-tulve-"), std::string::npos)
      << failing.out;

  const host_result unusable = run_tool({"--runs", "1", outcome_host(), "exit", "0"},
                                        {zero_delays().front(), {"TMPDIR", "/proc/self"}});
  EXPECT_EQ(unusable.exit_status, 125) << describe(unusable);
  EXPECT_NE(unusable.err.find("/proc/self"), std::string::npos) << unusable.err;
}

// The command's peak memory over a whole session is the same after 4N runs
// as after N, and a session that plans two billion runs reserves nothing
// for them. A growth, not a level: the level differs with the allocator, a
// sanitizer and the machine. Under ASan freed blocks would wait in a
// quarantine that fills with every run; without one the peak is what the
// command holds.
TEST(Stress, MemoryDoesNotGrowWithTheNumberOfRuns) {
  scratch_directory scratch;
  const char* asan_options = getenv("ASAN_OPTIONS");
  std::string asan = asan_options != nullptr && *asan_options != '\0' ? std::string(asan_options) + ":" : "";
  asan += "quarantine_size_mb=0";
  const auto peak = [&](const std::string& runs, const std::string& outcome, int expected_status) {
    background_tool tool(
        {"--runs", runs, "--max-failures", "1", "--jobs", "2", outcome_host(), "exit", outcome},
        scratch / "summary", scratch.path(), {{"ASAN_OPTIONS", asan}});
    const int status = tool.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected_status)
        << status << " after --runs " << runs << "\n"
        << read_file(scratch / "tool.err");
    return tool.peak_kb();
  };
  const long few = peak("100", "0", 0);
  EXPECT_EQ(first_cell(read_file(scratch / "summary"), "runs"), "100");
  const long many = peak("400", "0", 0);
  EXPECT_EQ(first_cell(read_file(scratch / "summary"), "runs"), "400");
  // Stopped at its first failing run.
  const long planned = peak("2000000000", "1", 1);
  ASSERT_GT(few, 0);
  EXPECT_LT(many, few + few / 4) << "peak after 100 runs " << few << " kB, after 400 runs " << many << " kB";
  EXPECT_LT(planned, few + few / 4) << "peak after 100 runs " << few << " kB, planning 2000000000 runs "
                                    << planned << " kB";
}

TEST(Stress, HungRunsWithoutGdbSayItOnce) {
  scratch_directory scratch;
  const host_result result =
      run_tool({"--runs", "2", "--timeout", "0.5", outcome_host(), "hang"},
               {zero_delays().front(), {"PATH", "/nonexistent"}, {"TMPDIR", scratch.path()}});
  EXPECT_EQ(result.exit_status, 1) << describe(result);
  EXPECT_EQ(first_cell(result.out, "hung"), "2") << result.out;
  EXPECT_EQ(count_line(result.out, "no thread stacks: gdb not found"), 1) << result.out;
  EXPECT_NE(result.out.find("(hung: no end within 500 ms)"), std::string::npos) << result.out;
}

TEST(Stress, WordingOfCountsAndDurations) {
  const host_result result =
      run_tool({"--runs", "1", "--jobs", "8", outcome_host(), "exit", "0"}, zero_delays());
  EXPECT_EQ(result.exit_status, 0) << describe(result);
  EXPECT_NE(result.out.find(": 1 run of "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(", 1 at a time, timeout 60 s"), std::string::npos) << result.out;
  // Off a terminal the progress starts with a line of its own.
  EXPECT_EQ(result.err.rfind("pthreads-tulve: starting 1 run of ", 0), 0u) << result.err;

  const std::pair<double, std::string> durations[] = {
      {1e-9, "0.001 us"}, {0.0004, "400 us"}, {0.001, "1 ms"}, {0.0123, "12.3 ms"},
      {0.9999, "1 s"},    {2.5, "2.5 s"},     {90, "90 s"},    {3600, "3600 s"}};
  for (const auto& [seconds, text] : durations)
    EXPECT_EQ(tulve_tool::duration_text(seconds), text) << seconds;
  EXPECT_NE(tulve_tool::signal_name(SIGSEGV).find("(SIGSEGV)"), std::string::npos);

  // A deadlock's reason names the waits seen; 0 processes: a summary that
  // did not record them.
  const std::pair<tulve_tool::run_record::waits_seen, std::string> reasons[] = {
      {{0, 0, 0}, "every thread waited on a futex that nothing could wake"},
      {{1, 3, 0}, "every thread waited on a futex that nothing could wake"},
      {{3, 5, 0}, "every thread of its 3 processes waited on a futex that nothing could wake"},
      {{2, 2, 1},
       "a thread waited in waitpid for a child, and every other thread of its 2 processes on a futex "
       "that nothing could wake"},
      {{3, 1, 2},
       "2 threads waited in waitpid for children, and every other thread of its 3 processes on a futex "
       "that nothing could wake"},
  };
  for (const auto& [waits, reason] : reasons) {
    tulve_tool::run_record run;
    run.result = tulve_tool::outcome::deadlocked;
    run.waits = waits;
    EXPECT_EQ(tulve_tool::describe_outcome(run, 60), "deadlocked: " + reason);
  }
}

// Off a terminal a line comes every 10 s while runs are going, ended or
// not, so that a CI log shows the session is alive.
TEST(Progress, OffATerminalSaysWhatIsGoingWhileNoRunEnds) {
  const host_result result = run_tool({"--runs", "1", outcome_host(), "sleep", "10500"}, zero_delays());
  EXPECT_EQ(result.exit_status, 0) << describe(result);
  const std::vector<std::string> lines = lines_of(result.err);
  ASSERT_EQ(lines.size(), 2u) << result.err;
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex("no run has ended yet, 1 running, the oldest for [0-9]+s, [0-9]+s")))
      << lines[1];
}

}  // namespace
