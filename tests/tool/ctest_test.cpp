// `pthreads-tulve ctest` against CTest's own listing of a small suite, a
// CTestTestfile.cmake written here (no configure needed): each test run as
// CTest runs it, with its properties, a row each, most failing first; the
// tests that cannot run named with why; fixtures set up once before and
// cleaned up once after; tests that may not go together never do; and the
// selection passed to CTest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "run/ctest_list.h"
#include "tool_run.h"

using namespace tulve_test;
namespace fs = std::filesystem;

namespace {

#define REQUIRE_CTEST()                                                                               \
  if (!tulve_tool::ctest_supported()) {                                                               \
    if (getenv("CI") != nullptr && std::string(getenv("CI")) == "true") FAIL() << "no nlohmann-json"; \
    GTEST_SKIP() << "built without nlohmann-json";                                                    \
  }

struct test_row {
  std::string runs;
  std::string verdict;
};

// The rows of the table of tests, by name, and their names in the order
// printed.
std::map<std::string, test_row> test_rows(const std::string& out, std::vector<std::string>& order) {
  // The median time of a run after its runs.
  static const std::regex row(
      R"((\S+) +(\d+(?: of \d+)?) +(?:-|[0-9.]+ [mu]?s)  (?:-|\S+ \(95% CI \S+\)) +(\S.*))");
  std::map<std::string, test_row> rows;
  bool in_table = false;
  for (const auto& line : lines_of(out)) {
    if (line.rfind("test ", 0) == 0) {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    std::smatch found;
    if (!std::regex_match(line, found, row)) break;
    rows[found[1]] = {found[2], found[3]};
    order.push_back(found[1]);
  }
  return rows;
}

// A CTest bracket argument, safe for any text.
std::string bracketed(const std::string& text) { return "[==[" + text + "]==]"; }

struct listed_test {
  std::string name;
  std::vector<std::string> command;
  std::string properties;  // after PROPERTIES, as CMake writes them; empty: none
};

void write_suite(const std::string& directory, const std::vector<listed_test>& tests) {
  std::string text;
  for (const auto& each : tests) {
    text += "add_test(" + bracketed(each.name);
    for (const auto& word : each.command) text += " " + bracketed(word);
    text += ")\n";
    if (!each.properties.empty())
      text += "set_tests_properties(" + bracketed(each.name) + " PROPERTIES " + each.properties + ")\n";
  }
  write_file(directory + "/CTestTestfile.cmake", text);
}

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// ENVIRONMENT_MODIFICATION is CTest's from 3.22 on (Debian 11 has 3.18,
// which ignores it).
bool ctest_modifies_environment() {
  FILE* version = popen("ctest --version", "r");
  if (version == nullptr) return false;
  int major = 0, minor = 0;
  const bool read = fscanf(version, "ctest version %d.%d", &major, &minor) == 2;
  pclose(version);
  return read && (major > 3 || (major == 3 && minor >= 22));
}

TEST(CTestSuite, EachTestRunsAsCTestWouldRunIt) {
  REQUIRE_CTEST();
  scratch_directory scratch;
  const std::string dir = fs::canonical(scratch.path()).string();
  fs::create_directory(dir + "/sub");
  const std::string outcome = outcome_host();
  const bool modifies = ctest_modifies_environment();
  write_suite(
      dir,
      {
          {"pass", {outcome, "exit", "0"}, ""},
          {"fail", {outcome, "exit", "1"}, ""},
          {"will_fail", {outcome, "exit", "1"}, "WILL_FAIL TRUE"},
          {"will_fail_passes", {outcome, "exit", "0"}, "WILL_FAIL TRUE"},
          // A crash is a failure whatever WILL_FAIL says.
          {"will_fail_crashes", {outcome, "signal", "11"}, "WILL_FAIL TRUE"},
          {"pass_expression", sh("echo all good; exit 3"), "PASS_REGULAR_EXPRESSION \"nothing;all go+d\""},
          // The library's lines are not the program's output.
          {"library_lines", {outcome, "exit", "0"}, "PASS_REGULAR_EXPRESSION \"Call to\""},
          {"fail_expression", sh("echo fine; echo oops >&2"), "FAIL_REGULAR_EXPRESSION \"oops\""},
          {"skip_code", {outcome, "exit", "77"}, "SKIP_RETURN_CODE 77"},
          {"skip_expression", sh("echo '[  SKIPPED ] it'; exit 1"),
           "SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED \\\\]\""},
          {"where_and_environment",
           modifies
               ? sh("test \"$(pwd -P)\" = '" + dir +
                    "/sub' && test \"$A\" = 1 && test \"$P\" = x:y && test -z \"${GONE+set}\" && test "
                    "\"$TMPDIR\" = /own/tmp && test -d \"$TEST_TMPDIR\"")
               : sh("test \"$(pwd -P)\" = '" + dir +
                    "/sub' && test \"$A\" = 1 && test \"$P\" = x && test \"$TMPDIR\" = /own/tmp && test -d "
                    "\"$TEST_TMPDIR\""),
           "WORKING_DIRECTORY \"" + dir + "/sub\" ENVIRONMENT \"A=1;P=x;GONE=1;TMPDIR=/own/tmp\"" +
               (modifies ? " ENVIRONMENT_MODIFICATION \"P=path_list_append:y;GONE=unset:\"" : "")},
          {"own_timeout", {outcome, "sleep", "20000"}, "TIMEOUT 0.5"},
          {"off", {outcome, "exit", "0"}, "DISABLED ON"},
          {"needs_a_file", {outcome, "exit", "0"}, "REQUIRED_FILES not-there"},
          {"groups", {outcome, "exit", "0"}, "RESOURCE_GROUPS \"2,gpus:1\""},
          // A fixture set up once before the runs and cleaned up once after.
          {"set_up", sh("echo once >> '" + dir + "/set-ups' && touch '" + dir + "/ready'"),
           "FIXTURES_SETUP ready"},
          {"uses_fixture", {"/bin/test", "-f", dir + "/ready"}, "FIXTURES_REQUIRED ready"},
          {"clean_up", sh("rm '" + dir + "/ready' && touch '" + dir + "/cleaned'"), "FIXTURES_CLEANUP ready"},
          // One whose set-up fails is not run.
          {"broken_set_up", {outcome, "exit", "1"}, "FIXTURES_SETUP broken"},
          {"uses_broken", {outcome, "exit", "0"}, "FIXTURES_REQUIRED broken"},
          // Two tests of one name would share their logs and their row.
          {"pass", {outcome, "exit", "1"}, ""},
      });
  const auto result =
      run_tool({"ctest", "--runs", "3", "--jobs", "4", "--deadlock-after", "0", "--keep", dir + "/logs"},
               zero_delays(), dir);
  EXPECT_EQ(result.exit_status, 1) << result.err;
  std::vector<std::string> order;
  const auto rows = test_rows(result.out, order);
  const std::map<std::string, std::string> verdicts = {
      {"pass", "passed"},
      {"fail", "3 failed"},
      {"will_fail", "passed"},
      {"will_fail_passes", "3 failed"},
      {"will_fail_crashes", "3 crashed"},
      {"pass_expression", "passed"},
      {"library_lines", "3 wrong output"},
      {"fail_expression", "3 wrong output"},
      {"skip_code", "skipped"},
      {"skip_expression", "skipped"},
      {"where_and_environment", "passed"},
      {"own_timeout", "3 hung"},
      {"uses_fixture", "passed"},
  };
  EXPECT_EQ(rows.size(), verdicts.size()) << result.out;
  for (const auto& [name, verdict] : verdicts) {
    const auto found = rows.find(name);
    ASSERT_NE(found, rows.end()) << name << "\n" << result.out;
    EXPECT_EQ(found->second.runs, "3") << name;
    EXPECT_NE(found->second.verdict.find(verdict), std::string::npos)
        << name << ": " << found->second.verdict;
  }
  // Most failing first.
  const auto at = [&](const std::string& name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  EXPECT_LT(at("fail"), at("pass"));
  EXPECT_LT(at("library_lines"), at("will_fail"));
  for (const char* note : {"not run: 1 disabled test (off)", "not run: needs_a_file: its required file ",
                           "not run: groups: pthreads-tulve does not honour its RESOURCE_GROUPS",
                           "not run: uses_broken: the set-up of its fixture broken failed",
                           "not run: pass: a test listed before it has the same name"}) {
    EXPECT_NE(result.out.find(note), std::string::npos) << note << "\n" << result.out;
  }
  EXPECT_NE(result.err.find("set-up test broken_set_up of broken failed"), std::string::npos) << result.err;
  EXPECT_EQ(read_file(dir + "/set-ups"), "once\n");
  EXPECT_TRUE(fs::exists(dir + "/cleaned"));
  EXPECT_FALSE(fs::exists(dir + "/ready"));
}

// Tests that share a RESOURCE_LOCK never run at once, nor two runs of one
// of them; a RUN_SERIAL test runs alone. Each test here fails when that
// does not hold.
TEST(CTestSuite, LocksAndSerialTestsAreKeptApart) {
  REQUIRE_CTEST();
  scratch_directory scratch;
  const std::string dir = scratch.path();
  const std::string live = "touch '" + dir + "/live.'$$ && sleep 0.05 && rm '" + dir + "/live.'$$";
  const std::string locked = "mkdir '" + dir + "/db' || exit 3; " + live + "; rmdir '" + dir + "/db'";
  const std::string alone =
      "! ls '" + dir + "' | grep -q live && sleep 0.05 && ! ls '" + dir + "' | grep -q live";
  write_suite(dir, {
                       {"locked_a", sh(locked), "RESOURCE_LOCK db"},
                       {"locked_b", sh(locked), "RESOURCE_LOCK \"other;db\""},
                       {"serial", sh(alone), "RUN_SERIAL ON"},
                       {"free", sh(live), ""},
                       {"two_slots", sh(live), "PROCESSORS 2"},
                   });
  const auto result = run_tool({"ctest", "--runs", "4", "--jobs", "4"}, zero_delays(), dir);
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  std::vector<std::string> order;
  const auto rows = test_rows(result.out, order);
  EXPECT_EQ(rows.size(), 5u) << result.out;
  for (const auto& [name, row] : rows) EXPECT_EQ(row.verdict, "passed") << name;
}

// The selection means what it means to CTest, fixtures it adds included;
// --until-failure stops the failing test alone.
TEST(CTestSuite, SelectionAndStopsPerTest) {
  REQUIRE_CTEST();
  scratch_directory scratch;
  const std::string outcome = outcome_host();
  write_suite(scratch.path(), {
                                  {"steady", {outcome, "exit", "0"}, "LABELS quick"},
                                  {"broken", {outcome, "exit", "1"}, "LABELS quick"},
                                  {"other", {outcome, "exit", "1"}, ""},
                              });
  const auto result = run_tool({"ctest", "--runs", "5", "--jobs", "1", "--until-failure", "--keep",
                                scratch / "logs", "--", "-L", "quick"},
                               zero_delays(), scratch.path());
  EXPECT_EQ(result.exit_status, 1) << result.err;
  std::vector<std::string> order;
  const auto rows = test_rows(result.out, order);
  ASSERT_EQ(rows.size(), 2u) << result.out;
  EXPECT_EQ(rows.at("steady").runs, "5");
  EXPECT_EQ(rows.at("broken").runs, "1 of 5");
  EXPECT_NE(result.out.find("the other tests ran on: broken"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("5 runs of each of 2 tests of ctest -L quick"), std::string::npos) << result.out;
}

// --compare: each test beside its native runs, so that a test that fails
// natively too shows as such; the summary file holds both series of each
// test, which merge and compare read as tests.
TEST(CTestSuite, CompareGivesEachTestItsNativeRuns) {
  REQUIRE_CTEST();
  scratch_directory scratch;
  const std::string dir = scratch.path();
  write_suite(dir, {
                       // Fails under the library alone, as a race it brings out.
                       {"racy", sh("case \"$LD_PRELOAD\" in *libpthreads-tulve.so*) exit 1;; esac"), ""},
                       {"broken", {outcome_host(), "exit", "1"}, ""},
                       {"steady", {outcome_host(), "exit", "0"}, ""},
                   });
  const auto result = run_tool({"ctest", "--runs", "3", "--jobs", "4", "--compare", "--summary-json",
                                dir + "/s.json", "--junit", dir + "/j.xml", "--html", dir + "/r.html"},
                               zero_delays(), dir);
  EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
  const auto row_of = [](const std::string& out, const std::string& name) {
    for (const auto& line : lines_of(out)) {
      if (line.rfind(name + " ", 0) == 0) return line;
    }
    return "(no row) " + name;
  };
  const std::regex compared(R"((\S+) +3 +\S+ \S+  \S+ \(95% CI \S+\) +(\S.*\S) +\S+ \(95% CI \S+\) +(\S.*))");
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"racy", {"failed every run: 3 failed", "passed"}},
      {"broken", {"failed every run: 3 failed", "failed every run: 3 failed"}},
      {"steady", {"passed", "passed"}},
  };
  for (const auto& [name, verdicts] : expected) {
    const std::string row = row_of(result.out, name);
    std::smatch found;
    ASSERT_TRUE(std::regex_match(row, found, compared)) << row << "\n" << result.out;
    EXPECT_EQ(found[2], verdicts.first) << row;
    EXPECT_EQ(found[3], verdicts.second) << row;
  }
  EXPECT_NE(result.out.find("3 runs of each of 3 tests of ctest under the library and as many native"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("failures by kind of broken, native"), std::string::npos) << result.out;
  const std::string junit = read_file(dir + "/j.xml");
  for (const char* suite : {"\"racy\"", "\"racy.native\"", "\"broken.native\""})
    EXPECT_NE(junit.find(std::string("<testsuite name=") + suite), std::string::npos) << suite;
  const std::string html = read_file(dir + "/r.html");
  EXPECT_NE(html.find("racy (native)"), std::string::npos);
  EXPECT_NE(html.find("all tests, native"), std::string::npos);
  // Not given, so not among the settings.
  EXPECT_EQ(html.find("--each-test"), std::string::npos);

  // merge shows the same rows, of tests.
  const auto merged = run_tool({"merge", dir + "/s.json"});
  EXPECT_EQ(merged.exit_status, 1) << merged.err;
  EXPECT_NE(merged.out.find("3 runs of each of 3 tests of ctest"), std::string::npos) << merged.out;
  EXPECT_NE(merged.out.find("\ntest "), std::string::npos) << merged.out;
  EXPECT_NE(merged.out.find("all 3 tests:"), std::string::npos) << merged.out;
  for (const auto& [name, verdicts] : expected) {
    std::smatch found;
    const std::string row = row_of(merged.out, name);
    ASSERT_TRUE(std::regex_match(row, found, compared)) << row << "\n" << merged.out;
    EXPECT_EQ(found[3], verdicts.second) << row;
  }
  // compare, test by test, of the runs under the library: the race fixed
  // after shows as fewer failures of that test.
  write_suite(dir, {
                       {"racy", {outcome_host(), "exit", "0"}, ""},
                       {"broken", {outcome_host(), "exit", "1"}, ""},
                       {"steady", {outcome_host(), "exit", "0"}, ""},
                   });
  const auto fixed =
      run_tool({"ctest", "--runs", "3", "--jobs", "4", "--compare", "--summary-json", dir + "/after.json"},
               zero_delays(), dir);
  EXPECT_EQ(fixed.exit_status, 1) << fixed.err;
  const auto compare = run_tool({"compare", dir + "/s.json", dir + "/after.json"});
  EXPECT_NE(compare.out.find("\ntests "), std::string::npos) << compare.out;
  EXPECT_NE(compare.out.find("over the 3 tests on both sides"), std::string::npos) << compare.out;
  EXPECT_NE(compare.out.find("by test:\n"), std::string::npos) << compare.out;
  EXPECT_NE(compare.out.find("\n  racy\n    before 3 of 3, after 0 of 3"), std::string::npos) << compare.out;
}

// Set-ups run after those of the fixtures they require; a fixture that is
// not set up, because its set-up failed or could not run, leaves out the
// tests that require it, set-ups too, each named with why; the clean-ups
// run after a session that --until-failure stopped.
TEST(CTestSuite, FixturesNotSetUpLeaveTheirTestsOut) {
  REQUIRE_CTEST();
  scratch_directory scratch;
  const std::string dir = scratch.path();
  const std::string outcome = outcome_host();
  const auto mark = [&](const std::string& name) { return "touch '" + dir + "/" + name + "'"; };
  const auto exists = [&](const std::string& name) { return "test -f '" + dir + "/" + name + "'"; };
  write_suite(dir, {
                       // Listed before the set-up of the fixture it requires.
                       {"second", sh(exists("one") + " && " + mark("two")),
                        "FIXTURES_SETUP two FIXTURES_REQUIRED one"},
                       {"first", sh(mark("one")), "FIXTURES_SETUP one"},
                       {"uses_two", sh(exists("two")), "FIXTURES_REQUIRED two"},
                       {"bad", {outcome, "exit", "1"}, "FIXTURES_SETUP b"},
                       {"after_bad", sh(mark("after_bad")), "FIXTURES_SETUP c FIXTURES_REQUIRED b"},
                       {"uses_c", {outcome, "exit", "0"}, "FIXTURES_REQUIRED c"},
                       {"unrunnable", {outcome, "exit", "0"}, "FIXTURES_SETUP u REQUIRED_FILES not-there"},
                       {"uses_u", {outcome, "exit", "0"}, "FIXTURES_REQUIRED u"},
                       {"failing", {outcome, "exit", "1"}, "FIXTURES_REQUIRED one"},
                       {"clean_up", sh(mark("cleaned")), "FIXTURES_CLEANUP one"},
                   });
  const auto result =
      run_tool({"ctest", "--runs", "3", "--jobs", "2", "--until-failure"}, zero_delays(), dir);
  EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
  std::vector<std::string> order;
  const auto rows = test_rows(result.out, order);
  ASSERT_EQ(rows.size(), 2u) << result.out;
  EXPECT_EQ(rows.at("uses_two").verdict, "passed");
  // --until-failure lets the runs already going end: with two at a time,
  // a second run of the failing test may have started before the first
  // ended.
  const std::string failing_runs = rows.at("failing").runs;
  EXPECT_TRUE(failing_runs == "1 of 3" || failing_runs == "2 of 3") << failing_runs << "\n" << result.out;
  for (const char* note : {
           "not run: after_bad: the set-up of its fixture b failed: bad",
           "not run: uses_c: the set-up test after_bad was not run: the set-up of its fixture b failed: bad",
           "not run: uses_u: the set-up of its fixture u was not run: unrunnable",
       }) {
    EXPECT_NE(result.out.find(note), std::string::npos) << note << "\n" << result.out;
  }
  EXPECT_FALSE(fs::exists(dir + "/after_bad"));
  EXPECT_TRUE(fs::exists(dir + "/cleaned"));
}

// An interruption, during the runs or during a set-up, ends what is going
// and still runs the clean-ups; one during a clean-up ends it and leaves
// the rest. Nothing that a test started is left.
TEST(CTestSuite, InterruptedSessionStillCleansUp) {
  REQUIRE_CTEST();
  enum class phase { runs, set_up, clean_up };
  const struct {
    phase waits_in;
    const char* said;  // on standard error
  } table[] = {
      {phase::runs, ""},
      {phase::set_up, "interrupted by signal 2 (SIGINT), Interrupt while the fixtures were set up"},
      {phase::clean_up, "clean-up tests not run to their end: clean_up, clean_up_too"},
  };
  for (const auto& row : table) {
    const phase waits_in = row.waits_in;
    const char* const said = row.said;
    scratch_directory scratch;
    const std::string dir = scratch.path();
    const auto step = [&](phase here) {
      return sh(here == waits_in ? "echo $$ > '" + dir + "/waiting' && exec sleep 60" : "true");
    };
    write_suite(dir, {
                         {"set_up", step(phase::set_up), "FIXTURES_SETUP f"},
                         {"long", step(phase::runs), "FIXTURES_REQUIRED f"},
                         {"clean_up", step(phase::clean_up), "FIXTURES_CLEANUP f"},
                         {"clean_up_too", sh("touch '" + dir + "/cleaned'"), "FIXTURES_CLEANUP f"},
                     });
    std::vector<std::string> args = {tool_path(), "ctest", "--runs", "1", "--deadlock-after", "0"};
    std::vector<char*> argv;
    for (auto& each : args) argv.push_back(each.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, (dir + "/out").c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, (dir + "/err").c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addchdir_np(&files, dir.c_str());
    // SIGINT as a terminal's Ctrl-C finds it, should ours be ignored.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &interrupt);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t tool = -1;
    const int spawned = posix_spawn(&tool, argv[0], &files, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    ASSERT_EQ(spawned, 0);
    // Until the step waits.
    pid_t waiting = 0;
    for (int tries = 0; tries < 3000 && waiting <= 0; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const std::string text = read_file(dir + "/waiting");
      if (!text.empty() && text.back() == '\n') waiting = std::stoi(text);
    }
    ASSERT_GT(waiting, 0) << read_file(dir + "/err");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(tool, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    const std::string err = read_file(dir + "/err");
    const int which = static_cast<int>(waits_in);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << which << ": " << status << " " << err;
    EXPECT_EQ(fs::exists(dir + "/cleaned"), waits_in != phase::clean_up) << which << ": " << err;
    EXPECT_NE(kill(waiting, 0), 0) << which << ": left behind";
    EXPECT_NE(err.find(said), std::string::npos) << which << ": " << err;
  }
}

// A build tree's CTEST_CUSTOM_PRE_TEST and CTEST_CUSTOM_POST_TEST run
// around the listing too and print on its standard output, braces and all,
// the closing brace of the listing then ending no line.
TEST(CTestSuite, ListingAmongTheOutputOfCustomCommands) {
  REQUIRE_CTEST();
  scratch_directory scratch;
  write_suite(scratch.path(), {{"one", {outcome_host(), "exit", "0"}, ""}});
  write_file(scratch / "around.sh", "printf '%s\\n' \"$1\" '{' '}'\n");
  write_file(scratch / "CTestCustom.cmake", "set(CTEST_CUSTOM_PRE_TEST \"/bin/sh " + scratch / "around.sh" +
                                                " before\")\nset(CTEST_CUSTOM_POST_TEST \"/bin/sh " +
                                                scratch / "around.sh" + " after\")\n");
  const auto result = run_tool({"ctest", "--runs", "2", "--jobs", "1"}, zero_delays(), scratch.path());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  std::vector<std::string> order;
  const auto rows = test_rows(result.out, order);
  ASSERT_EQ(rows.size(), 1u) << result.out;
  EXPECT_EQ(rows.at("one").verdict, "passed");
}

TEST(CTestSuite, RefusedBeforeAnyRun) {
  REQUIRE_CTEST();
  scratch_directory scratch;
  write_suite(scratch.path(), {{"one", {outcome_host(), "exit", "0"}, ""}});
  const struct {
    std::vector<std::string> args;
    const char* why;
  } table[] = {
      {{"ctest"}, "--runs or --duration is needed"},
      {{"ctest", "--runs", "2", "--each-test"}, "'--each-test' cannot be used with ctest"},
      {{"ctest", "--runs", "2", "--expect-exit", "3"}, "'--expect-exit' cannot be used with ctest"},
      {{"ctest", "--runs", "2", "--", "-R", "nothing-matches"}, "CTest lists no test"},
  };
  for (const auto& each : table) {
    const auto result = run_tool(each.args, {}, scratch.path());
    EXPECT_EQ(result.exit_status, 125) << each.why;
    EXPECT_NE(result.err.find(each.why), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
  scratch_directory empty;
  const auto none = run_tool({"ctest", "--runs", "2"}, {}, empty.path());
  EXPECT_EQ(none.exit_status, 125);
  EXPECT_NE(none.err.find("CTest lists no test"), std::string::npos) << none.err;
}

}  // namespace
