// How a run is judged: one pure function from what is known of its end to
// its record and whether its logs are kept.
#pragma once

#include <optional>
#include <string>

#include "base/wait_readings.h"
#include "judge/classify.h"
#include "judge/pass_rules.h"

namespace tulve_tool {

// How the user's check of a run ended.
struct check_result {
  bool timed_out = false;  // killed by us after the timeout
  int status = 0;          // as from waitpid
  std::string first_line;  // of what it printed, which says why, if anything
};

struct run_facts {
  long long index = 0;
  double seconds = 0;
  int status = 0;  // as from waitpid
  // What we killed it for (hung after its timeout, or deadlocked), if we
  // did; a run that ended on its own meanwhile is judged by what it did.
  std::optional<outcome> killed_as;
  run_record::waits_seen waits;  // what its threads waited in, when deadlocked
  // Of a run ended at its timeout: the library's calls it made in the last
  // `late_seconds` before it. Some make it slow rather than hung.
  long long late_calls = 0;
  double late_seconds = 0;
  long long calls = 0;  // the library's calls it made in all
  // Its test framework said that it ran no test but skipped some.
  bool said_skipped = false;
  // The exit status its framework gives such a run (Catch2's 4), which is
  // then no failure.
  int skipped_status = 0;
  std::optional<int> expect_exit;
  // Where its output first differed from --expect-stdout's: nothing when
  // not compared, empty when the same.
  std::optional<std::string> output_difference;
  std::optional<check_result> check;  // when its check ran
  double timeout_seconds = 0;         // the check's as the run's
  bool keep_all = false;              // --keep-all
  bool crash_stacks = false;          // gdb took its stacks when it crashed
  pid_t crashed_thread = 0;           // then: the thread that took the signal
  std::string stacks_missing;         // why its stacks are missing or cut short
  // What tells the kind of a failure: the end of its standard error, and
  // its stacks when gdb took them.
  std::string standard_error;
  std::string stacks;
  // Of a deadlocked run: the signature of its wait-for graph, and the
  // graph's description that heads its stacks when they are kept.
  std::string deadlock_cycle;
  std::string stacks_heading;
  // A CTest test's rules of what passes (null: its exit status alone, or
  // --expect-exit), and the program's own output that they read.
  const pass_rules* rules = nullptr;
  std::string output;
  // GoogleTest's report of its first failed assertion, in the program's
  // output (test_failure_reader).
  std::string test_failure;
};

struct verdict {
  // All but its log_stem, which is the store's to give; a run that did not
  // pass has its kind.
  run_record record;
  // The stacks are kept of a run that was ended as hung or deadlocked, or
  // of which a process crashed and had them taken then; those of a run that
  // ended on its own while we were ending it show only how it was ending.
  bool with_stacks = false;
};

verdict judge_run(const run_facts& facts);

// A deadlocked run's cycle, from what the supervisor read of its threads
// and from its stacks (`facts.stacks`, the last `stacks_limit` bytes of
// them as read): its signature, and its description, which heads the
// stacks it is judged by as it heads those that are kept.
void add_deadlock_account(run_facts& facts, wait_readings readings, size_t stacks_limit);

// Whether the run is handed to the check: not when we ended it, nor when
// its output is wrong already. A check cannot make a run pass.
bool worth_checking(const run_facts& facts);

}  // namespace tulve_tool
