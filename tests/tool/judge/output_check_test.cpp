// Runs judged by what they print: --expect-stdout, --expect-exit and
// --check, against a host whose result is fixed and whose first line the
// library's lines fall inside.
#include "judge/output_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tool_run.h"

using namespace tulve_test;
namespace fs = std::filesystem;

namespace {

// The program that most tests here run. Its first argument picks the behaviour: the tables expect
// "partial total 200" for right, "partial total 199" for wrong, and the text of right with exit
// status N for status N.
std::string tally() { return host_path("tool_tally"); }

// Logs that are kept go under the scratch directory.
std::vector<std::pair<std::string, std::string>> zero_delays(const scratch_directory& scratch) {
  // The qualified name is needed. This function's own name hides the namesake that the using
  // directive brings in, so an unqualified call with no argument would find only the overload with
  // a parameter and not compile.
  auto environment = tulve_test::zero_delays();
  environment.emplace_back("TMPDIR", scratch.path());
  return environment;
}

// Binary mode keeps the text byte for byte, which matters where a single newline decides the
// verdict. The stream is a temporary, so it is flushed and closed at the end of its statement,
// before the tool can open the path.
std::string write_file(const scratch_directory& scratch, const std::string& name, const std::string& text) {
  const std::string path = scratch / name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// GoogleTest's closing report says a run skipped its tests only when no
// test passed and some were skipped, in colour or not.
TEST(SkipReport, NoTestPassedAndSomeWereSkipped) {
  // A whole report for one skipped test. The totals decide: "[  PASSED  ] 0 tests." and then the
  // SKIPPED line with a count. The case's own SKIPPED line, which comes earlier, is not enough, as
  // a row of the table shows.
  const std::string skipped_one =
      "[ RUN      ] A.B\nskipped for a reason\n[  SKIPPED ] A.B (0 ms)\n[==========] 1 test from 1 test "
      "suite ran. "
      "(0 ms total)\n[  PASSED  ] 0 tests.\n[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] A.B\n";
  // The row that drops the last 50 bytes ends inside the deciding line. The last two lines are 35
  // and 17 bytes, 52 together, so only "[ " is left of the SKIPPED total, and the report must not
  // be taken for a skip.
  const struct {
    std::string output;
    bool skipped;
  } table[] = {
      {skipped_one, true},
      {"[  PASSED  ] 0 tests.\r\n[  SKIPPED ] 3 tests, listed below:\r\n", true},
      {"\033[0;32m[  PASSED  ] \033[m0 tests.\n\033[0;32m[  SKIPPED ] \033[m2 tests, listed below:\n", true},
      // Some passed; none ran at all; only a case's own line; not GoogleTest's.
      {"[  PASSED  ] 2 tests.\n[  SKIPPED ] 1 test, listed below:\n", false},
      {"[==========] 0 tests from 0 test suites ran. (0 ms total)\n[  PASSED  ] 0 tests.\n", false},
      {"[  SKIPPED ] A.B (0 ms)\n", false},
      {"say [  PASSED  ] 0 tests.\nsay [  SKIPPED ] 1 test, listed below:\n", false},
      {skipped_one.substr(0, skipped_one.size() - 50), false},
      {"", false},
      // Catch2's totals: every case skipped, or not.
      {"test cases: 1 | 1 skipped\nassertions: - none -\n", true},
      {"\033[0mtest cases: 2 | 2 skipped\r\n", true},
      {"test cases: 2 | 1 passed | 1 skipped\n", false},
      {"test cases: 2 | 1 failed | 1 skipped\n", false},
      {"test cases: 0 | 0 skipped\n", false},
      {"[doctest] test cases: 1 | 1 skipped\n", false},
  };
  for (const auto& each : table) {
    // Whole, and a byte at a time.
    tulve_tool::skip_report whole, bytewise;
    // The same text goes to two readers, in one piece and in pieces of one byte, and both must
    // agree. A reader therefore has to carry an unfinished line from one call to the next, because
    // a pipe can split the output anywhere, even inside a colour sequence.
    whole.program(each.output);
    for (const char c : each.output) bytewise.program(std::string_view(&c, 1));
    EXPECT_EQ(whole.skipped(), each.skipped) << each.output;
    EXPECT_EQ(bytewise.skipped(), each.skipped) << each.output;
    // Only Catch2's totals contain "test cases: ", so this search tells the two frameworks apart.
    // A Catch2 run in which every case was skipped is expected with status 4, a GoogleTest one
    // with status 0. The status is looked at only for rows that count as skipped.
    if (each.skipped)
      EXPECT_EQ(whole.skipped_status(), each.output.find("test cases: ") != std::string::npos ? 4 : 0);
  }
}

// An empty difference means that the output matched. Otherwise the message names the first line
// that differs, counted from 1, with both sides of it, and the rest of the output is not
// mentioned.
TEST(ExpectedOutput, SaysWhereTheOutputFirstDiffers) {
  struct row {
    std::string expected, got, difference;
  };
  const row table[] = {
      {"total 200\n", "total 200\n", ""},
      {"a\ntotal 200\n", "a\ntotal 199\n", "line 2: expected \"total 200\", got \"total 199\""},
      {"a\nb\n", "a\n", "line 2: expected \"b\", got the end of the output"},
      {"a\nbc\n", "a\nb", "line 2: expected \"bc\", got \"b\" and the end of the output"},
      {"a\n", "a\nmore\n", "line 2: expected the end of the output, got \"more\""},
      // Only a newline differs: the line shown is the same, so it is said.
      {"a\nb\n", "a\nb", "line 2: expected \"b\", got \"b\" without its newline, at the end of the output"},
      {"a\nb\nc\n", "a\nb",
       "line 2: expected \"b\", got \"b\" without its newline, at the end of the output"},
      {"a\n", "a\n\nb\n", "line 2: expected the end of the output, got a newline"},
      {"a", "a\n", "line 1: expected the end of the output after \"a\", got a newline"},
      {"", "\x01\tz\"\n", "line 1: expected the end of the output, got \"\\u0001\\tz\\\"\""},
      {"", "", ""},
  };
  for (const auto& each : table) {
    // Whole, and a byte at a time, as pipes and files give it.
    tulve_tool::expected_output whole(each.expected), bytewise(each.expected);
    whole.program(each.got);
    for (const char c : each.got) bytewise.program(std::string_view(&c, 1));
    // The difference is asked for only after the last byte has been given. Until then a missing
    // line could still arrive, so "got the end of the output" can be said only now.
    EXPECT_EQ(whole.difference(), each.difference) << each.got;
    EXPECT_EQ(bytewise.difference(), each.difference) << each.got;
  }
}

// Each row is run three times with three jobs at once, so outputs mixed up between runs would show
// as a count other than 3.
TEST(OutputChecks, JudgeEachRunByItsOwnOutput) {
  scratch_directory scratch;
  // The expected text is the program's alone. The library writes its own lines to the same stdout,
  // and they must be taken out before the comparison or no run could pass.
  const std::string right = write_file(scratch, "right.txt", "partial total 200\n");
  // Exits 0 only when stdin is the program's output alone, the logs are
  // there with the library's lines in stdout's, and the status is given.
  const std::string thorough =
      "test \"$(cat)\" = 'partial total 200' && grep -q '^Call to pthread_mutex_lock$' \"$TULVE_RUN_STDOUT\" "
      "&& "
      "test -r \"$TULVE_RUN_STDERR\" && test \"$TULVE_RUN_STATUS\" = ";
  // The arguments follow the common options, the tool's own first and then the program with its
  // arguments. An empty first_wrong means that no such line is looked for, as for runs that failed
  // by their exit status.
  struct row {
    std::vector<std::string> args;
    const char* verdict;
    std::string first_wrong;  // the summary's line about it
  };
  // The thorough check ends in an open comparison, and each use completes it with the status it
  // expects: adding "3" gives test "$TULVE_RUN_STATUS" = 3. With --expect-exit 3 a run that exits
  // 0 has failed, not given wrong output. What a check prints is added to its message, as in
  // "status 3: total is off".
  const row table[] = {
      {{"--expect-stdout", right, tally(), "right"}, "passed", ""},
      {{"--expect-stdout", right, tally(), "wrong"},
       "wrong output",
       "first wrong output, run-0001: line 1: expected \"partial total 200\", got \"partial total 199\""},
      {{"--check", "grep -qx 'partial total 200'", tally(), "right"}, "passed", ""},
      {{"--check", "grep -qx 'partial total 200'", tally(), "wrong"},
       "wrong output",
       "first wrong output, run-0001: the check exited with status 1"},
      {{"--check", "echo 'total is off' >&2; exit 3", tally(), "right"},
       "wrong output",
       "first wrong output, run-0001: the check exited with status 3: total is off"},
      {{"--check", thorough + "0", tally(), "right"}, "passed", ""},
      {{"--expect-exit", "3", "--check", thorough + "3", tally(), "status", "3"}, "passed", ""},
      {{"--expect-exit", "3", tally(), "right"}, "failed", ""},
      {{tally(), "status", "3"}, "failed", ""},
  };
  for (const auto& each : table) {
    std::vector<std::string> args{"--runs", "3", "--jobs", "3"};
    // The row's arguments must come last, since whatever follows the program's path belongs to the
    // program.
    args.insert(args.end(), each.args.begin(), each.args.end());
    const host_result result = run_tool(args, zero_delays(scratch));
    const std::string what = each.args.front() + " " + each.args.back() + "\n" + result.out + result.err;
    // All three runs must have the row's verdict, so the first count beside its name in the
    // summary is 3.
    EXPECT_EQ(first_cell(result.out, each.verdict), "3") << what;
    // The verdict is made a std::string because comparing two char pointers with == would compare
    // addresses. Both failed and wrong output give exit status 1.
    EXPECT_EQ(result.exit_status, std::string(each.verdict) == "passed" ? 0 : 1) << what;
    // The newline is part of what is searched for, so the message must end there. Without it
    // "status 1" would also be found in "status 12" or in a message with more text behind it.
    if (!each.first_wrong.empty())
      EXPECT_NE(result.out.find(each.first_wrong + "\n"), std::string::npos) << what;
  }
}

// The program prints total 200 and the check wants 199, so the check fails for every run, with the
// library and without it. It echoes a word first so that its log and the reason have something to
// show.
TEST(OutputChecks, NativeRunsAreCheckedAndTheChecksLogIsKept) {
  scratch_directory scratch;
  const std::string logs = scratch / "logs";
  const host_result result = run_tool({"--runs", "2", "--compare", "--keep", logs, "--check",
                                       "echo checked; grep -q 'total 199'", tally(), "right"},
                                      zero_delays(scratch));
  EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
  // The spacing is part of the expected text: the first 2 is the count under the library and the
  // second the native one. A change to the summary's column widths has to be made here too.
  EXPECT_NE(result.out.find("wrong output          2                                   2"), std::string::npos)
      << result.out;
  // One log of each sort is enough, the first run under the library and the second native one. A
  // missing file makes getline fail, which is reported like a wrong first line.
  for (const char* name : {"run-0001.check", "native-0002.check"}) {
    std::ifstream log(fs::path(logs) / name);
    std::string line;
    EXPECT_TRUE(std::getline(log, line) && line == "checked") << name;
  }
  // The check's log is listed after the run's own two, and the reason ends with what the check
  // printed. Status 1 is grep's for no match.
  EXPECT_NE(
      result.out.find("run-0001.out  run-0001.err  run-0001.check  (wrong output: the check exited with "
                      "status 1: checked)"),
      std::string::npos)
      << result.out;
}

TEST(OutputChecks, AnUnreadableExpectationFailsBeforeAnyRun) {
  scratch_directory scratch;
  const std::string marker = scratch / "ran";
  // Two ways to be unreadable. The missing file cannot be opened. The directory can be opened on
  // Linux but not read, so a test of the open alone would let it through.
  for (const std::string& expected : {scratch / "missing.txt", scratch.path()}) {
    const host_result result = run_tool(
        {"--runs", "2", "--expect-stdout", expected, "/usr/bin/touch", marker}, zero_delays(scratch));
    // Status 125 stands apart from the 1 of a series with failures: here the tool itself could not
    // start the work. The message names the option and the path before the reason.
    EXPECT_EQ(result.exit_status, 125) << result.err;
    EXPECT_NE(result.err.find("pthreads-tulve: --expect-stdout " + expected + ": "), std::string::npos)
        << result.err;
    // The program would have created the marker, so its absence shows that not even one run was
    // started.
    EXPECT_FALSE(fs::exists(marker));
  }
}

}  // namespace
