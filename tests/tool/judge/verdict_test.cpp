// One run's verdict from how it ended, what it printed and what its check
// said, and whether its logs are kept.
#include "judge/verdict.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "judge/output_check.h"

using namespace tulve_tool;

namespace {

// Builds a wait status as Linux lays it out: the exit code in bits 8 to 15, the low seven bits
// zero to mark a normal exit. So exited(3) is 768, and exited(139) is 35584, still an exit and not
// a signal.
constexpr int exited(int code) { return code << 8; }
// In a wait status the low seven bits hold the signal that ended the process, so the number itself
// serves: killed_by(SIGKILL) is 9. The core dump flag, 0x80, stays clear.
constexpr int killed_by(int signal) { return signal; }

// One row of the main table: the facts put into judge_run and what must come out. Many rows differ
// from a neighbour in a single fact, so a failing row points at the rule that moved.
struct verdict_case {
  const char* what;
  run_facts facts;
  outcome result;
  bool kept;
  // Expected from how the run ended, not from whether any stack text is there: the row "killed as
  // hung" expects true though its facts hold no stacks.
  bool with_stacks;
  // Compared for every row, so a row that leaves it out asserts that no message is given. That is
  // how "failed and differs" checks that a failed run does not report its difference as well.
  const char* wrong_output = "";
};

// The baseline run that rows start from. The status and killed_as are separate because they can
// disagree: a run may end by itself while it is being ended for a hang, as in facts_of(exited(0),
// outcome::hung).
run_facts facts_of(int status, std::optional<outcome> killed_as = std::nullopt) {
  run_facts facts;
  // The main table expects this index back in each record.
  facts.index = 7;
  facts.seconds = 0.5;
  facts.status = status;
  facts.killed_as = killed_as;
  // This value reaches a message: the row for a check that timed out expects "did not end within 2
  // s".
  facts.timeout_seconds = 2;
  return facts;
}

// Takes the facts by value, so a change touches only the copy that is returned. Calls can
// therefore be nested, the innermost change being applied first. The template accepts lambdas of
// different types, with captures or without.
template <typename Change>
run_facts with(run_facts facts, Change change) {
  change(facts);
  return facts;
}

// Stacks taken at the timeout, as gdb prints them.
constexpr const char* stacks_in_delay =
    "Thread 1 (Thread 0x7f85 (LWP 12359) \"q\"):\n"
    "#0  0x00007f8583f0c594 in tulve::(anonymous namespace)::now_us () at src/delay.cpp:28\n"
    "#1  0x00007f8583f0c616 in tulve::uspin (us=63300) at src/delay.cpp:44\n"
    "#3  0x00007f8583f0d306 in pthread_mutex_lock (a0=0x55bc644fe180) at src/regular_entry_points.cpp:103\n"
    "#4  0x000055bc644fb985 in take (n=1) at q.c:146\n";
constexpr const char* stacks_in_delay_stripped =
    "Thread 2 (Thread 0x7f86 (LWP 12360) \"q\"):\n"
    "#0  0x00007ffd3c5f0a1d in ?? ()\n"
    "#1  0x00007f8583f0c616 in ?? () from /usr/lib/x86_64-linux-gnu/libpthreads-tulve.so\n"
    "#2  0x000055bc644fb985 in take ()\n";
// The library's own pthread_mutex_lock frame is here just as it is in stacks_in_delay, but with a
// futex wait above it. A library frame alone must therefore not count as a delay, or this hang
// would be judged slow.
constexpr const char* stacks_blocked =
    "Thread 2 (Thread 0x7f86 (LWP 12360) \"q\"):\n"
    "#0  futex_wait (private=0, expected=2, futex_word=0x55bc) at ../sysdeps/nptl/futex-internal.h:146\n"
    "#1  __GI___lll_lock_wait (futex=0x55bc, private=0) at ./nptl/lowlevellock.c:49\n"
    "#2  0x00007f8583f0d306 in pthread_mutex_lock (a0=0x55bc644fe180) at src/regular_entry_points.cpp:103\n"
    "#3  0x000055bc644fb985 in take (n=1) at q.c:146\n";

TEST(Verdict, FromTheEndTheOutputAndTheCheck) {
  // Only a difference with text in it makes the output wrong: the row "output as expected" sets an
  // empty one and expects a pass.
  const auto differs = [](run_facts& f) { f.output_difference = "line 1: expected \"a\", got \"b\""; };
  // The fields are whether the check timed out, its wait status and what it printed. The status is
  // encoded like a run's own, so exited(3) is reported as "status 3". A default check_result
  // counts as a check that passed.
  const auto check_fails = [](run_facts& f) { f.check = check_result{false, exited(3), "total 199"}; };
  const verdict_case table[] = {
      {"exit 0", facts_of(exited(0)), outcome::passed, false, false},
      {"kept with --keep-all", with(facts_of(exited(0)), [](run_facts& f) { f.keep_all = true; }),
       outcome::passed, true, false},
      {"exit 2", facts_of(exited(2)), outcome::failed, true, false},
      {"SIGSEGV", facts_of(killed_by(SIGSEGV)), outcome::crashed, true, false},
      {"killed as hung", facts_of(killed_by(SIGKILL), outcome::hung), outcome::hung, true, true},
      // Still making calls at its timeout: slow, not stuck.
      {"killed at its timeout, calls arriving",
       with(facts_of(killed_by(SIGKILL), outcome::hung), [](run_facts& f) { f.late_calls = 5; }),
       outcome::slow, true, true},
      // Its lines held in a buffer, its stacks show a thread in a delay.
      {"killed at its timeout, a thread in a delay",
       with(facts_of(killed_by(SIGKILL), outcome::hung), [](run_facts& f) { f.stacks = stacks_in_delay; }),
       outcome::slow, true, true},
      {"killed at its timeout, a thread in a delay, no symbols",
       with(facts_of(killed_by(SIGKILL), outcome::hung),
            [](run_facts& f) { f.stacks = std::string(stacks_blocked) + stacks_in_delay_stripped; }),
       outcome::slow, true, true},
      {"killed at its timeout, blocked in a lock passed on",
       with(facts_of(killed_by(SIGKILL), outcome::hung), [](run_facts& f) { f.stacks = stacks_blocked; }),
       outcome::hung, true, true},
      {"slow only when we ended it",
       with(facts_of(exited(0), outcome::hung), [](run_facts& f) { f.late_calls = 5; }), outcome::passed,
       false, false},
      // A test that did not run passes nothing, nor fails: its logs go.
      {"skipped", with(facts_of(exited(0)), [](run_facts& f) { f.said_skipped = true; }), outcome::skipped,
       false, false},
      {"skipped, kept with --keep-all",
       with(facts_of(exited(0)),
            [](run_facts& f) {
              f.said_skipped = true;
              // Changes only whether the logs are kept; the outcome stays skipped, as in the row
              // before.
              f.keep_all = true;
            }),
       outcome::skipped, true, false},
      {"a failure is not a skip", with(facts_of(exited(1)), [](run_facts& f) { f.said_skipped = true; }),
       outcome::failed, true, false},
      // Catch2 ends a run whose every case skipped with status 4, and no other.
      {"skipped by Catch2",
       with(facts_of(exited(4)),
            [](run_facts& f) {
              f.said_skipped = true;
              // Status 4 is a skip only with both of these facts set. The last row of the table
              // also exits with 4, has neither, and is expected to fail.
              f.skipped_status = 4;
            }),
       outcome::skipped, false, false},
      {"a failure is not Catch2's skip",
       with(facts_of(exited(1)),
            [](run_facts& f) {
              f.said_skipped = true;
              // The same facts as the row before, but the run exits with 1. Saying that it skipped
              // does not excuse a status other than the one named here.
              f.skipped_status = 4;
            }),
       outcome::failed, true, false},
      {"killed as deadlocked", facts_of(killed_by(SIGKILL), outcome::deadlocked), outcome::deadlocked, true,
       true},
      // Ended on its own while its stacks were taken: judged by what it did,
      // and its stacks show only how it was ending.
      {"ended on its own meanwhile", facts_of(exited(0), outcome::hung), outcome::passed, false, false},
      {"crashed meanwhile", facts_of(killed_by(SIGABRT), outcome::hung), outcome::crashed, true, false},
      {"crashed, its stacks taken then",
       with(facts_of(killed_by(SIGSEGV)), [](run_facts& f) { f.crash_stacks = true; }), outcome::crashed,
       true, true},
      // The crash was in a process of the run, which went on to report it.
      {"failed after a crash in it, its stacks taken then",
       with(facts_of(exited(139)), [](run_facts& f) { f.crash_stacks = true; }), outcome::failed, true, true},
      {"passed after a crash in it, kept with --keep-all",
       with(facts_of(exited(0)),
            [](run_facts& f) {
              // This alone turns with_stacks on: the row "kept with --keep-all" is another passing
              // run, lacks this fact and expects false.
              f.crash_stacks = true;
              f.keep_all = true;
            }),
       outcome::passed, true, true},
      {"--expect-exit met", with(facts_of(exited(3)), [](run_facts& f) { f.expect_exit = 3; }),
       outcome::passed, false, false},
      {"--expect-exit missed", with(facts_of(exited(0)), [](run_facts& f) { f.expect_exit = 3; }),
       outcome::failed, true, false},
      {"output as expected", with(facts_of(exited(0)), [](run_facts& f) { f.output_difference = ""; }),
       outcome::passed, false, false},
      {"output differs", with(facts_of(exited(0)), differs), outcome::wrong_output, true, false,
       "line 1: expected \"a\", got \"b\""},
      // A run that failed already stays failed, whatever it printed.
      {"failed and differs", with(facts_of(exited(1)), differs), outcome::failed, true, false},
      {"check passes", with(facts_of(exited(0)), [](run_facts& f) { f.check = check_result{}; }),
       outcome::passed, false, false},
      {"check fails", with(facts_of(exited(0)), check_fails), outcome::wrong_output, true, false,
       "the check exited with status 3: total 199"},
      {"check killed",
       with(facts_of(exited(0)),
            [](run_facts& f) {
              // The status is 15 and the timeout flag is false, so the message names the signal.
              f.check = check_result{false, killed_by(SIGTERM), ""};
            }),
       outcome::wrong_output, true, false, "the check was killed by signal 15 (SIGTERM), Terminated"},
      {"check timed out",
       with(facts_of(exited(0)),
            [](run_facts& f) {
              // The timeout flag outranks the status: the message speaks of the 2 seconds from
              // facts_of and not of signal 9.
              f.check = check_result{true, killed_by(SIGKILL), ""};
            }),
       outcome::wrong_output, true, false, "the check did not end within 2 s"},
      {"a check cannot make a run pass", with(facts_of(exited(4)), check_fails), outcome::failed, true,
       false},
  };
  for (const auto& each : table) {
    const verdict judged = judge_run(each.facts);
    EXPECT_EQ(outcome_id(judged.record.result), outcome_id(each.result)) << each.what;
    EXPECT_EQ(judged.record.kept, each.kept) << each.what;
    EXPECT_EQ(judged.with_stacks, each.with_stacks) << each.what;
    EXPECT_EQ(judged.record.wrong_output, each.wrong_output) << each.what;
    EXPECT_EQ(judged.record.index, 7) << each.what;
  }
}

// A failing run's kind comes from its evidence: the message and, when they
// are kept, its stacks; a passing run has none.
TEST(Verdict, AFailingRunHasTheKindOfItsEvidence) {
  // Makes a change whose message carries the given source line, while the stacks stay the same.
  // Two runs built with different numbers thus differ in that number alone.
  const auto asserted = [](int number) {
    // Captured by value because the returned lambda runs after the parameter is gone.
    return [number](run_facts& f) {
      // With 7 the text begins "prog: q.c:7: take:", and the signature must turn that into
      // "q.c:N". The 3 inside the quoted assertion stays, whereas the 3 in the plain message "no 3
      // in the list" becomes N.
      f.standard_error = "prog: q.c:" + std::to_string(number) + ": take: Assertion `n < 3' failed.\n";
      // The signature takes "in take" from the frame below the signal handler and drops its
      // address, its argument and its line.
      f.stacks =
          "crashed: thread 12 of process 10 took SIGABRT; its stacks as gdb found them there:\n\n"
          "Thread 2 (LWP 12):\n#0  <signal handler called>\n#1  0x1 in take (n=4) at q.c:9\n";
    };
  };
  const auto taken = [](run_facts& f) { f.crash_stacks = true; };
  const struct {
    const char* what;
    run_facts facts;
    // How the run ended, then its message, then any frames, one to a line. Empty means that the
    // run has no kind.
    const char* signature;
  } table[] = {
      {"passed", with(facts_of(exited(0)), asserted(7)), ""},
      {"crashed with its stacks", with(with(facts_of(killed_by(SIGABRT)), asserted(7)), taken),
       "crashed: SIGABRT\nprog: q.c:N: take: Assertion `n < 3' failed.\nin take"},
      // Stacks taken as it was ended for a hang show nothing of its crash.
      {"crashed while ended as hung", with(facts_of(killed_by(SIGABRT), outcome::hung), asserted(7)),
       "crashed: SIGABRT\nprog: q.c:N: take: Assertion `n < 3' failed."},
      {"failed", with(facts_of(exited(2)), [](run_facts& f) { f.standard_error = "no 3 in the list\n"; }),
       "failed: exit status 2\nno N in the list"},
      {"skipped", with(facts_of(exited(0)), [](run_facts& f) { f.said_skipped = true; }), ""},
  };
  for (const auto& each : table) {
    const run_record record = judge_run(each.facts).record;
    EXPECT_EQ(record.signature, each.signature) << each.what;
    // A kind must exist exactly when a signature does. Its own text is not pinned down; the
    // comparison after the loop only asks that two runs of one bug get equal kinds.
    EXPECT_EQ(record.kind.empty(), *each.signature == '\0') << each.what;
  }
  // Numbers in the message do not split one bug into two kinds.
  EXPECT_EQ(judge_run(with(with(facts_of(killed_by(SIGABRT)), asserted(7)), taken)).record.kind,
            judge_run(with(with(facts_of(killed_by(SIGABRT)), asserted(81)), taken)).record.kind);
}

// Asks worth_checking, which decides before any verdict exists. Failed and crashed runs are still
// checked, although the main table shows that a check cannot turn a failure into a pass.
TEST(Verdict, OnlyRunsThatEndedOnTheirOwnAndPrintedRightAreChecked) {
  const struct {
    const char* what;
    run_facts facts;
    bool checked;
  } table[] = {
      {"passed", facts_of(exited(0)), true},
      {"failed", facts_of(exited(1)), true},
      {"crashed", facts_of(killed_by(SIGSEGV)), true},
      {"ended on its own while its stacks were taken", facts_of(exited(0), outcome::hung), true},
      {"hung", facts_of(killed_by(SIGKILL), outcome::hung), false},
      {"deadlocked", facts_of(killed_by(SIGKILL), outcome::deadlocked), false},
      {"wrong output already",
       with(facts_of(exited(0)), [](run_facts& f) { f.output_difference = "line 1: differs"; }), false},
  };
  for (const auto& each : table) EXPECT_EQ(worth_checking(each.facts), each.checked) << each.what;
}

// The same cycle text goes into both runs and only their ends differ, so what is tested is that
// judge_run drops it once the run is not judged deadlocked.
TEST(Verdict, TheCycleOnlyOfARunJudgedDeadlocked) {
  const auto cycle = [](run_facts& f) {
    f.deadlock_cycle = "deadlock between 2 threads: f waits for mutex a";
  };
  EXPECT_EQ(judge_run(with(facts_of(killed_by(SIGKILL), outcome::deadlocked), cycle)).record.deadlock_cycle,
            "deadlock between 2 threads: f waits for mutex a");
  // It went on after all while gdb looked, and ended by itself.
  EXPECT_EQ(judge_run(with(facts_of(exited(0), outcome::deadlocked), cycle)).record.deadlock_cycle, "");
}

// A CTest test's rules judge a run that exited, and only such a run: a
// crash or a hang stays what it is whatever WILL_FAIL says.
TEST(Verdict, ACTestTestsRulesJudgeOnlyARunThatExited) {
  // Each of the three rule sets has one rule set and the rest left at their defaults, so a row
  // tests that rule alone.
  pass_rules will_fail;
  will_fail.will_fail = true;
  // A pass expression takes the place of the exit status: "ok" with exit 3 passes, and "no" with
  // exit 0 is wrong output.
  pass_rules expects_ok;
  // Ends the test at once if the expression does not compile, since two rows below depend on it.
  ASSERT_FALSE(compile_expressions({"^ok"}, "PASS_REGULAR_EXPRESSION", expects_ok.pass));
  pass_rules skips;
  // The status alone makes the skip: the row that exits with 77 does not set said_skipped.
  skips.skip_return_code = 77;
  const struct {
    const char* what;
    const pass_rules* rules;
    run_facts facts;
    std::string output;
    outcome result;
  } table[] = {
      {"WILL_FAIL, exit 1", &will_fail, facts_of(exited(1)), "", outcome::passed},
      {"WILL_FAIL, exit 0", &will_fail, facts_of(exited(0)), "", outcome::failed},
      {"WILL_FAIL, SIGSEGV", &will_fail, facts_of(killed_by(SIGSEGV)), "", outcome::crashed},
      {"WILL_FAIL, hung", &will_fail, facts_of(killed_by(SIGKILL), outcome::hung), "", outcome::hung},
      {"pass expression, exit 3", &expects_ok, facts_of(exited(3)), "ok\n", outcome::passed},
      {"pass expression missing", &expects_ok, facts_of(exited(0)), "no\n", outcome::wrong_output},
      {"skip code", &skips, facts_of(exited(77)), "", outcome::skipped},
  };
  for (const auto& each : table) {
    // The table is const, so the rules and the output are put into a copy. The facts hold only a
    // pointer to the rules, which live until the test ends.
    run_facts facts = each.facts;
    facts.rules = each.rules;
    facts.output = each.output;
    const verdict judged = judge_run(facts);
    EXPECT_EQ(judged.record.result, each.result) << each.what;
    if (each.result == outcome::wrong_output)
      EXPECT_EQ(judged.record.wrong_output, "PASS_REGULAR_EXPRESSION '^ok' not found");
  }
}

}  // namespace
