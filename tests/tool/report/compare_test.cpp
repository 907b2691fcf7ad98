// pthreads-tulve compare: before and after a change, from hand-written
// summary files of known counts (with and without failure kinds) and from
// real sessions; its verdicts, its exit status for CI, and its refusals,
// which write nothing.
#include "report/compare.h"

#include <gtest/gtest.h>

#include <fstream>

#include "report/merge.h"
#include "tool_run.h"

using namespace tulve_test;

namespace {

// One failure kind as summary_json writes it: an entry in the series' list of kinds, and its id on
// as many failing runs as `runs` says.
struct kind_shape {
  std::string id, signature;
  // The number of failing runs given this kind's id, not the runs of the session.
  long long runs;
};

// A summary of `runs` runs of which `failures` crashed, the failing runs
// first, as a session of the given command, slice and name would write it.
struct summary_shape {
  // Zero is allowed and gives a summary with an empty list of runs; its settings then still say 1
  // run, because summary_json never writes less than 1 there.
  long long runs = 100;
  long long failures = 0;
  // The two sides of a comparison need different values, since a summary of the same session on
  // the other side is refused. That is why the tests set this on the second file.
  std::string session = "s1";
  std::string command = "./prog";
  // With several slices, `runs` counts this slice alone and `total` the runs of all of them: each
  // half of a 100-run session has runs 50 and total 100.
  long long shard_index = 1, shard_count = 1, total = 0;  // total 0: runs
  double timeout = 60;
  // The kinds are handed to the failing runs in this order. If they add up to less than
  // `failures`, the last failing runs carry no kind.
  std::vector<kind_shape> kinds;  // their runs add up to failures
  // False leaves the series' "kinds" member out altogether, which is not the same as an empty
  // list: compare then treats failures as having no known kind.
  bool with_kinds = false;
};

// A GoogleTest case of an --each-test summary: `runs` runs of which
// `failures` crashed, all of one kind named after the case.
struct case_shape {
  // Goes into the JSON unescaped, as do the other strings here, so it must hold no quote or
  // backslash. The kind's id and signature are built from it too.
  std::string test;
  long long runs = 10;
  long long failures = 0;
};

// An --each-test summary of the cases, with kinds.
std::string each_test_json(const std::vector<case_shape>& cases, const std::string& session) {
  std::string runs, series;
  // The settings record the runs of one case, not their sum, so the largest case is taken.
  // Starting from 1 keeps that setting at 1 or more even with no cases.
  long long most = 1;
  for (const auto& each : cases) {
    most = std::max(most, each.runs);
    const std::string kind = "k-" + each.test;
    // Run numbers start again at 1 for each case, and the failing runs come first. A case with any
    // failure therefore fails in run 1, which agrees with the first_run written for its kind
    // below.
    for (long long i = 0; i < each.runs; ++i) {
      const bool failed = i < each.failures;
      runs += std::string(runs.empty() ? "" : ",\n") + "{\"series\": \"library\", \"test\": \"" + each.test +
              "\", \"run\": " + std::to_string(i + 1) + ", \"outcome\": \"" +
              (failed ? "crashed" : "passed") + "\", \"seconds\": 0.01" +
              (failed ? ", \"signal\": 11, \"kind\": \"" + kind + "\"" : "") + "}";
    }
    // Every series is named "library"; only the "test" member tells the cases apart. A case
    // without failures gets an empty list of kinds rather than none, so it still counts as a
    // summary with kinds.
    series +=
        std::string(series.empty() ? "" : ",\n") + "{\"name\": \"library\", \"test\": \"" + each.test +
        "\", \"preloaded\": true, \"planned\": " + std::to_string(each.runs) +
        ", \"finished\": " + std::to_string(each.runs) +
        ", \"stopped_early\": false, \"counts\": {\"passed\": " + std::to_string(each.runs - each.failures) +
        ", \"crashed\": " + std::to_string(each.failures) +
        "}, \"calls\": {}, \"spurious_returns\": 0, \"kinds\": [" +
        (each.failures > 0
             ? "{\"id\": \"" + kind + "\", \"verdict\": \"crashed\", \"signature\": \"crashed: SIGSEGV in " +
                   each.test + "\", \"runs\": " + std::to_string(each.failures) + ", \"first_run\": 1}"
             : std::string()) +
        "]}";
  }
  // The command is fixed to ./cases, so that two summaries made here are of the same command and
  // compare needs no --force for them.
  return "{\"format\": \"pthreads-tulve summary\", \"format_version\": 1, \"version\": \"test\", \"host\": "
         "\"h\", \"started\": \"2026-01-01T00:00:00Z\", \"session\": \"" +
         session + "\", \"command\": [\"./cases\"], \"command_line\": [], \"settings\": {\"runs\": " +
         std::to_string(most) +
         ", \"shard\": {\"index\": 1, \"count\": 1}, \"jobs\": 4, \"timeout_seconds\": 60, "
         "\"deadlock_after_seconds\": 1, \"compare\": false, \"each_test\": true, \"until_failure\": false, "
         "\"line_buffer\": true, \"expect_stdout\": null, \"expect_exit\": null, \"check\": null},\n"
         "\"disabled_tests\": [],\n\"runs\": [\n" +
         runs + "],\n\"series\": [" + series +
         "],\n\"interrupted\": false, \"elapsed_seconds\": 1, \"log_directory\": null, "
         "\"stacks_missing_gdb\": false}\n";
}

// Builds the JSON by joining strings, so that tests control every count and setting without
// running a session. The counts in the series and the list of runs come from the same shape and
// agree with each other.
std::string summary_json(const summary_shape& shape) {
  std::string runs;
  std::vector<std::string> kind_of_run;
  // One entry per failing run, in order: kinds of 40 and 2 runs fill indexes 0 to 39 with the
  // first id and 40 to 41 with the second. The loop below looks up each failing run's kind by its
  // index.
  for (const auto& kind : shape.kinds) kind_of_run.insert(kind_of_run.end(), kind.runs, kind.id);
  for (long long i = 0; i < shape.runs; ++i) {
    // Slices deal the runs out in turn. Slice 2 of 2 with 50 runs gets the numbers 2, 4, ... 100
    // and slice 1 gets 1, 3, ... 99, so merged slices never repeat a number; slice 1 of 1 simply
    // counts from 1.
    const long long number = shape.shard_index + i * shape.shard_count;
    const bool failed = i < shape.failures;
    runs +=
        std::string(i > 0 ? ",\n" : "") + "{\"series\": \"library\", \"run\": " + std::to_string(number) +
        ", \"outcome\": \"" + (failed ? "crashed" : "passed") + "\", \"seconds\": 0.01" +
        (failed ? ", \"signal\": 11" : "") +
        (failed && i < static_cast<long long>(kind_of_run.size()) ? ", \"kind\": \"" + kind_of_run[i] + "\""
                                                                  : "") +
        "}";
  }
  std::string kinds;
  for (const auto& kind : shape.kinds) {
    kinds += std::string(kinds.empty() ? "" : ", ") + "{\"id\": \"" + kind.id +
             "\", \"verdict\": \"crashed\", \"signature\": \"" + kind.signature +
             "\", \"runs\": " + std::to_string(kind.runs) + ", \"first_run\": 1}";
  }
  // The timeout is a double, so std::to_string writes 60 as 60.000000; the tests expect compare to
  // print it as "60 s" all the same.
  return "{\"format\": \"pthreads-tulve summary\", \"format_version\": 1, \"version\": \"test\", \"host\": "
         "\"h\", \"started\": \"2026-01-01T00:00:00Z\", \"session\": \"" +
         shape.session + "\", \"command\": [\"" + shape.command +
         "\"], \"command_line\": [], \"settings\": {\"runs\": " +
         std::to_string(shape.total > 0 ? shape.total : std::max(1LL, shape.runs)) +
         ", \"shard\": {\"index\": " + std::to_string(shape.shard_index) +
         ", \"count\": " + std::to_string(shape.shard_count) +
         "}, \"jobs\": 4, \"timeout_seconds\": " + std::to_string(shape.timeout) +
         ", \"deadlock_after_seconds\": 1, \"compare\": false, \"until_failure\": false, \"line_buffer\": "
         "true, \"expect_stdout\": null, \"expect_exit\": null, \"check\": null},\n\"runs\": [\n" +
         runs + "],\n\"series\": [{\"name\": \"library\", \"preloaded\": true, \"planned\": " +
         std::to_string(shape.runs) + ", \"finished\": " + std::to_string(shape.runs) +
         ", \"stopped_early\": false, \"counts\": {\"passed\": " +
         std::to_string(shape.runs - shape.failures) + ", \"crashed\": " + std::to_string(shape.failures) +
         "}, \"calls\": {}, \"spurious_returns\": 0" +
         (shape.with_kinds ? ", \"kinds\": [" + kinds + "]" : "") +
         "}],\n\"interrupted\": false, \"elapsed_seconds\": 1, \"log_directory\": null, "
         "\"stacks_missing_gdb\": false}\n";
}

// A macro because FAIL and GTEST_SKIP return from the function they stand in; inside a helper
// function they would end only the helper and the test would go on. With CI set to "true" a build
// without the JSON library fails, so that these tests cannot drop out there unnoticed; elsewhere
// it is a skip. It can be used only in functions returning void.
#define REQUIRE_READER()                                                                              \
  if (!tulve_tool::merge_supported()) {                                                               \
    if (getenv("CI") != nullptr && std::string(getenv("CI")) == "true") FAIL() << "no nlohmann-json"; \
    GTEST_SKIP() << "built without nlohmann-json (Debian: nlohmann-json3-dev)";                       \
  }

// GoogleTest makes a new fixture object for each test, so each one starts with its own scratch
// directory and no files of another test.
class Compare : public ::testing::Test {
 protected:
  // A failure or skip raised here keeps the test body from running at all, so the bodies need no
  // check of their own.
  void SetUp() override { REQUIRE_READER(); }
  // Returns the path, so that a call can stand directly among the command's arguments. A name used
  // again overwrites the earlier file.
  std::string file(const std::string& name, const summary_shape& shape) {
    write_file(scratch / name, summary_json(shape));
    return scratch / name;
  }
  scratch_directory scratch;
};

// The lines of `out` that start with `start`.
std::vector<std::string> lines_starting(const std::string& out, const std::string& start) {
  std::vector<std::string> found;
  for (const auto& line : lines_of(out)) {
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test that does not scan the line.
    if (line.rfind(start, 0) == 0) found.push_back(line);
  }
  return found;
}

}  // namespace

// The exit status follows the verdict: 0 for fewer failures after, 2 for more, and 1 when there is
// no evidence or nothing to compare. The p-values are those of a one-sided exact test on the
// counts. For 10 of 100 against 0 of 100 it is (100/200)(99/199)...(91/191) = 0.00077, below the
// default alpha but above 0.0005, so the same counts give status 0 in one row and 1 in the next.
TEST_F(Compare, VerdictAndExitStatusGateAFix) {
  const struct {
    // Failures come before runs on each side: {30, 100, 0, 100} is 30 of 100 before and 0 of 100
    // after.
    long long before_failures, before_runs, after_failures, after_runs;
    std::vector<std::string> alpha;
    int status;
    std::string verdict;
  } cases[] = {
      {30, 100, 0, 100, {}, 0, "fewer failures after (p = 7.2e-11)"},
      {10, 100, 0, 100, {}, 0, "fewer failures after (p = 0.00077)"},
      {10, 100, 0, 100, {"--alpha=0.0005"}, 1, "no evidence of a change (p = 0.00077)"},
      {5, 100, 4, 100, {}, 1, "no evidence of a change (p = 0.5)"},
      {0, 100, 8, 100, {}, 2, "more failures after (p = 0.0034)"},
      {0, 300, 0, 1000, {}, 1, "no failure on either side: nothing to compare"},
      {3, 3, 0, 0, {}, 1, "no runs after: nothing to compare"},
  };
  for (const auto& each : cases) {
    // Both files are written anew for each row under the same names, so each row must run the tool
    // before the next one starts.
    const std::string before =
        file("before.json", {.runs = each.before_runs, .failures = each.before_failures});
    const std::string after =
        file("after.json", {.runs = each.after_runs, .failures = each.after_failures, .session = "s2"});
    std::vector<std::string> args = {"compare"};
    args.insert(args.end(), each.alpha.begin(), each.alpha.end());
    args.insert(args.end(), {before, after});
    const host_result result = run_tool(args);
    EXPECT_EQ(result.exit_status, each.status) << describe(result);
    EXPECT_EQ(result.err, "");
    // The blank line before and the line end after make the verdict a whole line opening its own
    // paragraph, so a verdict with more text behind it would not match.
    EXPECT_NE(result.out.find("\n\n" + each.verdict + "\n"), std::string::npos) << result.out;
  }

  // More runs after than before, to show that each side's rate and interval use its own number of
  // runs.
  const host_result fixed = run_tool({"compare", file("b.json", {.runs = 100, .failures = 30}),
                                      file("a.json", {.runs = 300, .failures = 0, .session = "s2"})});
  EXPECT_EQ(summary_row(fixed.out, "runs"), (std::vector<std::string>{"100", "300"})) << fixed.out;
  EXPECT_EQ(summary_row(fixed.out, "failures"), (std::vector<std::string>{"30", "0"})) << fixed.out;
  // summary_row gives the words of a row, so each interval is spread over several elements. The
  // figures are those of a Wilson score interval, which keeps a width even at zero failures: for 0
  // of 300 the upper end is 3.84 / (300 + 3.84), or 1.3%.
  EXPECT_EQ(
      summary_row(fixed.out, "failure rate"),
      (std::vector<std::string>{"30.0%", "(95%", "CI", "21.9%-39.6%)", "0.0%", "(95%", "CI", "0.0%-1.3%)"}))
      << fixed.out;
  EXPECT_EQ(summary_row(fixed.out, "first failure"), (std::vector<std::string>{"run", "1", "-"}))
      << fixed.out;
  // The bound is the rarest bug that 300 clean runs rule out at 95%: 0.99 to the power 300 is
  // 0.049, just under 0.05, while a rate of 1 in 101 gives 0.0505 and is no longer ruled out.
  EXPECT_EQ(
      lines_starting(fixed.out, "no failure in"),
      std::vector<std::string>{"no failure in 300 runs after: a bug that fails 1 run in 100 or more would "
                               "have shown with 95% probability"})
      << fixed.out;

  // With no failure anywhere, each side says what its runs rule out.
  const host_result clean =
      run_tool({"compare", file("b.json", {.runs = 30}), file("a.json", {.runs = 3000, .session = "s2"})});
  // Exact powers rather than a rule of three: 30 runs give 1 in 10, since 0.9 to the power 30 is
  // 0.042, and 3000 runs give 1 in 1001, where 3 / 3000 would say 1 in 1000.
  EXPECT_EQ(
      lines_starting(clean.out, "no failure in"),
      (std::vector<std::string>{
          "no failure in 30 runs before: a bug that fails 1 run in 10 or more would have shown with 95% "
          "probability",
          "no failure in 3000 runs after: a bug that fails 1 run in 1001 or more would have shown with 95% "
          "probability"}))
      << clean.out;
}

TEST_F(Compare, GroupsAreMergedSlices) {
  // Two slices of 100 runs before, with 20 failures between them; one
  // session after.
  const std::string slice1 =
      file("b1.json",
           {.runs = 50, .failures = 12, .session = "b1", .shard_index = 1, .shard_count = 2, .total = 100});
  // Together with the first slice this covers runs 1 to 100. Command, total and slice count match;
  // only session, slice number and failures differ.
  const std::string slice2 =
      file("b2.json",
           {.runs = 50, .failures = 8, .session = "b2", .shard_index = 2, .shard_count = 2, .total = 100});
  const std::string after = file("a.json", {.runs = 100, .failures = 0, .session = "a"});
  // With more than two files the -- is what parts the sides. Alpha is given here as a separate
  // word, where other tests use the --alpha=P form.
  const host_result grouped = run_tool({"compare", "--alpha", "0.01", slice1, slice2, "--", after});
  EXPECT_EQ(grouped.exit_status, 0) << describe(grouped);
  // The slices are added up: 50 + 50 runs and 12 + 8 failures stand against the single session
  // after.
  EXPECT_EQ(summary_row(grouped.out, "runs"), (std::vector<std::string>{"100", "100"})) << grouped.out;
  EXPECT_EQ(summary_row(grouped.out, "failures"), (std::vector<std::string>{"20", "0"})) << grouped.out;
  EXPECT_EQ(lines_of(grouped.out).front(),
            "pthreads-tulve: compare: 2 summaries before, 1 after, of ./prog, timeout 60 s");

  // The same slice twice on one side counts twice and is refused; the same
  // slice number on each side is of two sessions.
  const host_result twice = run_tool({"compare", slice1, slice1, "--", after});
  EXPECT_EQ(twice.exit_status, 125);
  // Here both sides hold slice 1 of 2, which is accepted because the sessions differ and a slice
  // has to be unique only within its own side.
  const host_result across = run_tool(
      {"compare", slice1, "--",
       file("a1.json", {.runs = 50, .session = "a1", .shard_index = 1, .shard_count = 2, .total = 100})});
  EXPECT_EQ(across.exit_status, 0) << describe(across);
  // The notes about absent slices go to standard output with the comparison, so standard error
  // stays empty.
  EXPECT_EQ(across.err, "");
  // A side short of a slice is compared as it is, and says so.
  EXPECT_EQ(lines_starting(across.out, "note:"),
            (std::vector<std::string>{"note: not given before: slice 2 of 2; only the slices given count",
                                      "note: not given after: slice 2 of 2; only the slices given count"}))
      << across.out;
  EXPECT_EQ(lines_starting(grouped.out, "note:"), std::vector<std::string>{}) << grouped.out;
}

// Status 125 keeps a refusal apart from 0, 1 and 2, which are verdicts; a script that checks for
// those cannot take an unusable input for a result.
TEST_F(Compare, RefusalsExit125AndWriteNothing) {
  const std::string before = file("before.json", {.runs = 100, .failures = 10});
  const std::string after = file("after.json", {.runs = 100, .session = "s2"});
  const std::string other_command = file("other-command.json", {.session = "s3", .command = "./other"});
  const std::string other_timeout = file("other-timeout.json", {.session = "s4", .timeout = 5});
  // The first 300 characters end inside the settings, after the format fields and before any run.
  // The file is thus recognisable as a summary that stops too early, unlike the next one, which is
  // complete JSON of something else.
  write_file(scratch / "cut.json", summary_json({.session = "s5"}).substr(0, 300));
  write_file(scratch / "foreign.json", "{\"name\": \"something else\"}");
  const struct {
    std::vector<std::string> args;
    // The start of the expected error after the "pthreads-tulve: compare: " prefix; what follows
    // it is not checked.
    std::string message;
  } cases[] = {
      {{before, other_command},
       other_command + " is a summary of another command: ./other (" + before +
           ": ./prog); --force compares them all the same"},
      {{before, other_timeout},
       other_timeout + " judged its runs otherwise than " + before + ": --timeout 60 s and 5 s"},
      {{before, before}, before + " is the summary of the same session as " + before + ", on the other side"},
      {{before, scratch / "cut.json"}, scratch / "cut.json: cut short"},
      {{before, scratch / "foreign.json"}, scratch / "foreign.json: not a pthreads-tulve summary"},
      {{before, scratch / "missing.json"},
       "cannot read " + scratch / "missing.json: No such file or directory"},
      {{before}, "give two summary files, BEFORE and AFTER"},
      {{before, after, other_command}, "more than two summary files: part them as BEFORE... -- AFTER..."},
      {{before, "--"}, "no summary after the --"},
      {{"--", after}, "no summary before the --"},
      {{"--alpha=0", before, after}, "invalid --alpha: '0' (above 0, at most 0.5)"},
      {{"--alpha=0.6", before, after}, "invalid --alpha: '0.6' (above 0, at most 0.5)"},
      {{"--alpha=x", before, after}, "invalid --alpha: 'x' (above 0, at most 0.5)"},
      {{"--alpha", before, after}, "more than two"},  // the path is taken for alpha
      {{"--bogus", before, after}, "unrecognized option '--bogus'"},
      {{before, after, "--alpha"}, "option '--alpha' requires an argument"},
  };
  for (const auto& each : cases) {
    std::vector<std::string> args = {"compare"};
    args.insert(args.end(), each.args.begin(), each.args.end());
    const host_result result = run_tool(args);
    EXPECT_EQ(result.exit_status, 125) << each.message << ": " << describe(result);
    EXPECT_EQ(result.out, "") << each.message;
    // The row "more than two" is a marker, not the expected text. There `--alpha` swallows the
    // path of the first file as its value, so the error is about an invalid alpha, and it is
    // enough to check that beginning without spelling out the path.
    EXPECT_EQ(result.err.rfind(
                  "pthreads-tulve: compare: " +
                      (each.message == "more than two" ? std::string("invalid --alpha") : each.message),
                  0),
              0u)
        << result.err;
  }

  // Forced, another command is compared with a warning; a broken file
  // still is not.
  const host_result forced = run_tool({"compare", "--force", before, other_command});
  // The verdict counts as usual once forced: 10 of 100 against 0 of 100 is fewer failures. The
  // warning goes to standard error, and the heading names both commands.
  EXPECT_EQ(forced.exit_status, 0) << describe(forced);
  EXPECT_NE(forced.err.find("warning: " + other_command), std::string::npos) << forced.err;
  EXPECT_NE(lines_of(forced.out).front().find(" of ./prog and ./other, "), std::string::npos) << forced.out;
  // --force sets aside differences between the summaries, but a file that cannot be read whole has
  // no counts to compare.
  EXPECT_EQ(run_tool({"compare", "--force", before, scratch / "cut.json"}).exit_status, 125);

  const host_result help = run_tool({"compare", "--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.out.rfind("Usage: pthreads-tulve compare [--alpha=P] [--force] BEFORE AFTER\n", 0), 0u)
      << help.out;
}

// "The assertion is gone, the rare crash is still there": a row per kind
// on either side, each tested against the runs of its side.
TEST_F(Compare, ARowPerFailureKind) {
  // The kinds add up to the 42 failures, so every failing run has one.
  const std::string before =
      file("before.json", {.runs = 200,
                           .failures = 42,
                           .kinds = {{"a1b2c3d4", "aborted: assertion 'queue.size() > 0' failed", 40},
                                     {"e5f6a7b8", "crashed: SIGSEGV in parse_line", 2}},
                           .with_kinds = true});
  // The assertion's kind is absent here rather than listed with 0 runs; compare still has to give
  // it a row, as 0 of 200.
  const std::string after = file("after.json", {.runs = 200,
                                                .failures = 3,
                                                .session = "s2",
                                                .kinds = {{"e5f6a7b8", "crashed: SIGSEGV in parse_line", 3}},
                                                .with_kinds = true});
  const host_result result = run_tool({"compare", before, after});
  EXPECT_EQ(result.exit_status, 0) << describe(result);
  // Each kind is tested on its own against all 200 runs of its side. For the crash, 5 failures
  // fall 2 and 3 on sides of equal size, so 2 or fewer before has a probability of exactly one
  // half. The status is still 0, since the remaining crash shows no evidence of getting worse.
  const std::string expected =
      "by kind:\n"
      "  a1b2c3d4  aborted: assertion 'queue.size() > 0' failed\n"
      "    before 40 of 200, after 0 of 200: fewer failures after (p = 1e-13)\n"
      "  e5f6a7b8  crashed: SIGSEGV in parse_line\n"
      "    before 2 of 200, after 3 of 200: no evidence of a change (p = 0.5)\n";
  EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;

  // A summary with failures but no kinds (an older writer): no rows that
  // would count its failures as no kind at all.
  const std::string older = file("older.json", {.runs = 200, .failures = 3, .session = "s3"});
  const host_result mixed = run_tool({"compare", before, older});
  // Only the rows by kind are dropped; the totals, 42 against 3, still decide the status.
  EXPECT_EQ(mixed.exit_status, 0) << describe(mixed);
  EXPECT_EQ(mixed.out.find("\nby kind:\n"), std::string::npos) << mixed.out;
  EXPECT_NE(mixed.out.find("\nnot compared by kind: a summary after with failures has no kinds"),
            std::string::npos)
      << mixed.out;
  // Without kinds on either side: the totals alone, and no word of kinds.
  const host_result plain =
      run_tool({"compare", file("p.json", {.runs = 200, .failures = 40, .session = "s4"}), older});
  EXPECT_EQ(plain.out.find("kind"), std::string::npos) << plain.out;
}

// Real sessions of a bug and of its fix: the same command, whose failure
// is set by the environment.
TEST(CompareSessions, FixedBugExitsZeroAndTheSameProgramDoesNot) {
  // This is a plain TEST without the fixture, so the check has to stand in the body itself.
  REQUIRE_READER();
  scratch_directory scratch;
  // The shell text is the same in every session and only the FAILS variable differs, so compare
  // sees one command and needs no --force. All 30 runs fail or none does, which makes the counts,
  // and with them the p-value, fixed.
  const auto session = [&](const std::string& name, const std::string& fails) {
    const host_result result = run_tool({"--runs", "30", "--summary-json", scratch / name, "--", "/bin/sh",
                                         "-c", "[ \"$FAILS\" = yes ] && exit 1; exit 0"},
                                        {{"FAILS", fails}});
    EXPECT_EQ(result.exit_status, fails == "yes" ? 1 : 0) << describe(result);
    return scratch / name;
  };
  // The second passing session is a run of its own: comparing fix.json with itself would be
  // refused as the same session on both sides.
  const std::string bug = session("bug.json", "yes"), fix = session("fix.json", "no"),
                    again = session("again.json", "no");
  const host_result fixed = run_tool({"compare", bug, fix});
  EXPECT_EQ(fixed.exit_status, 0) << describe(fixed);
  // 30 of 30 against 0 of 30 is one split among all ways to choose 30 runs out of 60, about
  // 1.18e17, hence 8.5e-18.
  EXPECT_EQ(lines_starting(fixed.out, "fewer"),
            std::vector<std::string>{"fewer failures after (p = 8.5e-18)"})
      << fixed.out;
  // Neither session has a failure, so nothing can be said to have improved and the status is 1,
  // not 0.
  EXPECT_EQ(run_tool({"compare", fix, again}).exit_status, 1);
  EXPECT_EQ(run_tool({"compare", fix, bug}).exit_status, 2);
}

// --each-test sessions: a case is compared with itself, and a fix of one
// case is no fix when another case got worse.
TEST_F(Compare, EveryCaseOfEachTestIsComparedWithItself) {
  // Each call overwrites the same two files. What the last call wrote stays there, and the forced
  // comparison further down relies on that.
  const auto sides = [&](const std::vector<case_shape>& before, const std::vector<case_shape>& after) {
    write_file(scratch / "before.json", each_test_json(before, "b"));
    write_file(scratch / "after.json", each_test_json(after, "a"));
    return run_tool({"compare", scratch / "before.json", scratch / "after.json"});
  };
  // One case broken while another is mended: more failures after in a
  // case, whatever the whole says.
  const host_result traded = sides({{"Racy.Counter", 10, 0}, {"Solid.Passes", 10, 10}},
                                   {{"Racy.Counter", 10, 9}, {"Solid.Passes", 10, 0}});
  // Over both cases the failures go from 10 to 9 of 20, which is no evidence of a change; the
  // status is 2 because one case alone got significantly worse.
  EXPECT_EQ(traded.exit_status, 2) << describe(traded);
  EXPECT_EQ(summary_row(traded.out, "runs"), (std::vector<std::string>{"20", "20"})) << traded.out;
  EXPECT_EQ(summary_row(traded.out, "failures"), (std::vector<std::string>{"10", "9"})) << traded.out;
  EXPECT_NE(traded.out.find("\nno evidence of a change (p = 0.5) over the 2 cases on both sides\n"
                            "more failures after in 1 case: Racy.Counter\n"),
            std::string::npos)
      << traded.out;
  // A row per case, the one that got worse first, each with its own kinds.
  const std::string racy =
      "by case:\n"
      "  Racy.Counter\n"
      "    before 0 of 10, after 9 of 10: more failures after (p = 6e-05)\n"
      "    k-Racy.Counter  crashed: SIGSEGV in Racy.Counter\n"
      "      before 0 of 10, after 9 of 10: more failures after (p = 6e-05)\n"
      "  Solid.Passes\n"
      "    before 10 of 10, after 0 of 10: fewer failures after (p = 5.4e-06)\n"
      "    k-Solid.Passes  crashed: SIGSEGV in Solid.Passes\n"
      "      before 10 of 10, after 0 of 10: fewer failures after (p = 5.4e-06)\n";
  EXPECT_NE(traded.out.find(racy), std::string::npos) << traded.out;

  // The headline's p-value is taken over the summed counts of the shared cases. In the first row
  // 10 of 20 against 0 of 20 gives 0.00022, where A.One alone would give 5.4e-06. In the second, 0
  // of 20 against 3 of 20 is only about 0.12 for each case, but 0 of 60 against 9 of 60 is 0.0014.
  const struct {
    std::vector<case_shape> before, after;
    int status;
    std::string headline;
  } table[] = {
      // Fewer overall and no case worse: fixed.
      {{{"A.One", 10, 10}, {"A.Two", 10, 0}},
       {{"A.One", 10, 0}, {"A.Two", 10, 0}},
       0,
       "fewer failures after (p = 0.00022) over the 2 cases on both sides\n"},
      // Each case a little worse, none significantly, the whole so.
      {{{"A.One", 20, 0}, {"A.Two", 20, 0}, {"A.Three", 20, 0}},
       {{"A.One", 20, 3}, {"A.Two", 20, 3}, {"A.Three", 20, 3}},
       2,
       "more failures after (p = 0.0014) over the 3 cases on both sides\n"},
      // A failing case removed is no fix: it is named, not counted.
      {{{"A.One", 10, 0}, {"A.Gone", 10, 10}},
       {{"A.One", 10, 0}, {"A.New", 10, 0}},
       1,
       "no failure on either side over the 1 case on both sides: nothing to compare\n"},
  };
  for (const auto& each : table) {
    const host_result result = sides(each.before, each.after);
    EXPECT_EQ(result.exit_status, each.status) << describe(result);
    EXPECT_NE(result.out.find("\n\n" + each.headline), std::string::npos) << result.out;
  }
  // The same sides as the table's last row, run again to check how the cases without a counterpart
  // are reported.
  const host_result moved =
      sides({{"A.One", 10, 0}, {"A.Gone", 10, 10}}, {{"A.One", 10, 0}, {"A.New", 10, 0}});
  EXPECT_NE(moved.out.find("on one side only, not compared: A.Gone, A.New\n"), std::string::npos)
      << moved.out;
  EXPECT_NE(moved.out.find("  A.Gone\n    before only: 10 of 10 failed, not compared\n"), std::string::npos)
      << moved.out;
  EXPECT_NE(moved.out.find("  A.New\n    after only: 0 of 10 failed, not compared\n"), std::string::npos)
      << moved.out;
  // This row counts all cases of each side, also those on one side only, whereas the headline
  // counts just the shared one.
  EXPECT_EQ(summary_row(moved.out, "cases"), (std::vector<std::string>{"2", "2"})) << moved.out;

  // Forced, a summary of the whole command is a case of its own, named so.
  write_file(scratch / "whole.json",
             summary_json({.runs = 10, .failures = 2, .session = "w", .command = "./cases"}));
  // The whole-command summary has the same command, ./cases, so here --force is not about the
  // command's name. The file before is still the one with A.One and A.Gone.
  const host_result forced =
      run_tool({"compare", "--force", scratch / "before.json", scratch / "whole.json"});
  // No case is on both sides, so nothing is compared and the 2 failures after do not count as
  // worse.
  EXPECT_EQ(forced.exit_status, 1) << describe(forced);
  EXPECT_NE(forced.out.find("  (the whole command)\n    after only: 2 of 10 failed, not compared\n"),
            std::string::npos)
      << forced.out;

  // Eleven cases of eight runs: the runs of them all.
  std::vector<case_shape> eleven;
  // Only Many.Case0 fails, in all of its 8 runs; the other ten cases are clean.
  for (int i = 0; i < 11; ++i) eleven.push_back({"Many.Case" + std::to_string(i), 8, i == 0 ? 8 : 0});
  std::vector<case_shape> mended = eleven;
  mended[0].failures = 0;
  const host_result many = sides(eleven, mended);
  EXPECT_EQ(many.exit_status, 0) << describe(many);
  // 11 times 8 is 88. The settings in these files say 8 runs, so the row has to come from adding
  // up the cases.
  EXPECT_EQ(summary_row(many.out, "runs"), (std::vector<std::string>{"88", "88"})) << many.out;
}
