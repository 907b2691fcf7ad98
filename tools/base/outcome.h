// What one finished run was: its outcome, and its record.
#pragma once

#include <string>
#include <string_view>

namespace tulve_tool {

// In the order the summary lists them. A run is deadlocked when every
// thread of its processes waited, with no timeout, on a futex that nothing
// could wake; hung when it did not end within the timeout and had stopped
// making calls; of wrong output when it ended as expected but what it
// printed, or the user's check of it, said otherwise. The last two end
// with no verdict on the program: a slow run reached the timeout still
// making calls, a skipped one said its test did not run.
enum class outcome { passed, failed, crashed, hung, deadlocked, wrong_output, slow, skipped };
// The number of outcomes, which the counts and the tables over them are
// sized by: the last outcome's value and one.
constexpr int outcome_count = 8;
static_assert(static_cast<int>(outcome::skipped) + 1 == outcome_count,
              "outcome_count must follow the last outcome: raise it, and name the new last one here");

// Whether the run says anything of the program: every outcome but slow and
// skipped. Rates, intervals and bounds count only these.
constexpr bool has_verdict(outcome result) { return result != outcome::slow && result != outcome::skipped; }
// Whether it is a failure of the program: a verdict other than passed.
constexpr bool is_failure(outcome result) { return has_verdict(result) && result != outcome::passed; }

// Its name for people, in the summary: "passed", "wrong output".
std::string_view outcome_name(outcome result);
// Its name for programs, in the JUnit and summary files: "wrong_output".
std::string outcome_id(outcome result);

struct run_record {
  long long index = 0;  // from 1
  outcome result = outcome::passed;
  int exit_status = 0;  // when failed
  int signal = 0;       // when crashed
  double seconds = 0;
  std::string log_stem;  // DIR/run-0001; the logs are stem.out, stem.err, stem.stacks
  bool has_stacks = false;
  std::string stacks_missing;  // why its stacks are missing or cut short, when they are
  bool kept = false;           // whether the logs are on disk
  int expected_exit = 0;       // --expect-exit
  std::string wrong_output;    // when of wrong output: what differed, for people
  bool has_check = false;      // the check's log is kept
  // Where its temporary directory is kept, when it is: stem.tmp, or where
  // it was made.
  std::string kept_directory;
  // When it did not pass: what kind of failure it was (judge/signature.h).
  std::string signature;
  std::string kind;  // the signature's id
  // When deadlocked: its wait-for graph's deadlock_signature, if it could
  // be told.
  std::string deadlock_cycle;
  // The library's calls it made in all, under the library.
  long long calls = 0;
  // Of a run that reached its timeout: the library's calls it made in the
  // last `late_seconds` before it (a slow run made some, a hung one none).
  long long late_calls = 0;
  double late_seconds = 0;
  // When deadlocked, what its threads waited in (0 processes: not known,
  // from a summary that did not say).
  struct waits_seen {
    int processes = 0;
    int futex = 0;     // threads in a futex wait
    int children = 0;  // threads in wait4 or waitid for a child
  } waits;
};

}  // namespace tulve_tool
