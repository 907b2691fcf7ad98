// Stress mode against hosts whose outcome is fixed: the counts, the kept
// logs, the stacks of hung runs, the JUnit file, parallelism, and the
// options that change what is run or kept. The scripted rand stub makes
// every library delay zero, so the runs are quick and their lines exact.
#include <glob.h>
#include <gtest/gtest.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tool_run.h"

using namespace tulve_test;
namespace fs = std::filesystem;

namespace {

std::string outcome_host() { return host_path("tool_outcome"); }

std::vector<std::pair<std::string, std::string>> zero_delays() {
  return {{"LD_PRELOAD", stub_path("tool_rand_zero")}};
}

// The cells of the summary row that starts with `label`.
std::vector<std::string> summary_row(const std::string& out, const std::string& label) {
  for (const auto& line : lines_of(out)) {
    if (line.rfind(label + " ", 0) != 0) continue;
    std::istringstream words(line.substr(label.size()));
    std::vector<std::string> cells;
    for (std::string word; words >> word;) cells.push_back(word);
    return cells;
  }
  return {};
}

std::string first_cell(const std::string& out, const std::string& label) {
  const auto cells = summary_row(out, label);
  return cells.empty() ? std::string("(no row " + label + ")") : cells.front();
}

std::set<std::string> files_in(const std::string& directory) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(directory, ignored)) names.insert(entry.path().filename());
  return names;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool have_gdb() { return system("command -v gdb >/dev/null 2>&1") == 0; }

// Eight runs, two of each outcome, run once for the whole suite.
class MixedOutcomes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch = new scratch_directory;
    fs::create_directory(*scratch / "slots");
    result =
        new host_result(run_tool({"--runs", "8", "--jobs", "4", "--timeout", "2", "--keep", *scratch / "logs",
                                  "--junit", *scratch / "runs.xml", "--", outcome_host(), "sequence",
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
  EXPECT_EQ(stack_logs.size(), have_gdb() ? 2u : 0u);
}

TEST_F(MixedOutcomes, HungRunsLeaveEveryThreadsStack) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  for (const auto& name : files_in(logs())) {
    if (!name.ends_with(".stacks")) continue;
    const std::string stacks = read_file(logs() + "/" + name);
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

  // Line buffering adds coreutils' helper at the end of the list.
  const std::string stub = stub_path("tool_rand_zero");
  for (const char* index : {"0001", "0002"}) {
    const std::string preloaded = read_file(scratch / ("logs/run-" + std::string(index) + ".out"));
    EXPECT_EQ(preloaded.rfind("LD_PRELOAD=" + library_path() + ":" + stub, 0), 0u) << preloaded;
    const std::string native = read_file(scratch / ("logs/native-" + std::string(index) + ".out"));
    EXPECT_EQ(native.rfind("LD_PRELOAD=" + stub, 0), 0u) << native;
    EXPECT_EQ(native.find("libpthreads-tulve"), std::string::npos) << native;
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

}  // namespace

namespace {

std::string conduct_host() { return host_path("tool_conduct"); }

std::string host_directory() { return fs::path(conduct_host()).parent_path().string(); }

// The program is started straight from the command, found on PATH by the
// name it then sees, and only it gets the library (with coreutils' helper
// for line buffering after it).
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
  EXPECT_EQ(count_line(out, "LD_PRELOAD=" + library_path() + ":/usr/libexec/coreutils/libstdbuf.so"), 1)
      << out;
  EXPECT_EQ(count_line(out, "_STDBUF_O=L"), 1) << out;
}

}  // namespace
