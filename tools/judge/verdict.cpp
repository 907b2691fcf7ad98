#include "judge/verdict.h"

#include <sys/wait.h>

#include "base/text.h"
#include "judge/signature.h"
#include "judge/wait_graph.h"

namespace tulve_tool {
namespace {

// Why a passing run's check says it is wrong after all, or nothing when
// the check passed it too.
std::optional<std::string> check_says(const check_result& check, double timeout_seconds) {
  std::string why;
  if (check.timed_out) {
    why = "the check did not end within " + duration_text(timeout_seconds);
  } else if (WIFSIGNALED(check.status)) {
    why = "the check was killed by " + signal_name(WTERMSIG(check.status));
  } else if (WEXITSTATUS(check.status) != 0) {
    why = "the check exited with status " + std::to_string(WEXITSTATUS(check.status));
  } else {
    return std::nullopt;
  }
  if (!check.first_line.empty()) why += ": " + check.first_line;
  return why;
}

bool library_frame(const stack_frame& frame) {
  const std::string base = frame.object.substr(frame.object.rfind('/') + 1);
  return frame.function.starts_with("tulve::") || base.starts_with("libpthreads-tulve.so");
}

// Whether a thread of the stacks is spending one of the library's delays:
// the library's own code at its top, or a clock read (the vDSO's, which
// gdb may not name) called from it. One blocked in a call that the library
// passed on is in libc's wait at its top instead.
bool in_library_delay(std::string_view stacks) {
  for (const thread_stack& thread : parse_stacks(stacks)) {
    const auto& frames = thread.frames;
    if (frames.empty()) continue;
    if (library_frame(frames[0])) return true;
    const std::string_view top = frames[0].function;
    const bool clock_read = top == "??" || top.find("gettimeofday") != std::string_view::npos ||
                            top.find("clock_gettime") != std::string_view::npos;
    if (clock_read && frames.size() > 1 && library_frame(frames[1])) return true;
  }
  return false;
}

}  // namespace

verdict judge_run(const run_facts& facts) {
  verdict judged;
  run_record& record = judged.record;
  record.index = facts.index;
  record.seconds = facts.seconds;
  classify(record, facts.status, facts.killed_as);
  record.calls = facts.calls;
  // Still making calls at the timeout: not stuck, only not done.
  if (record.result == outcome::hung) {
    record.late_calls = facts.late_calls;
    record.late_seconds = facts.late_seconds;
    // Its lines may wait in a buffer (--no-line-buffer); its stacks, taken
    // at the timeout, show it in a delay all the same.
    if (facts.late_calls > 0 || (!facts.crash_stacks && in_library_delay(facts.stacks)))
      record.result = outcome::slow;
  }
  if (record.result == outcome::deadlocked) record.waits = facts.waits;
  if (facts.expect_exit && WIFEXITED(facts.status)) {
    record.expected_exit = *facts.expect_exit;
    record.result = record.exit_status == record.expected_exit ? outcome::passed : outcome::failed;
  }
  // A test that exited is judged as CTest judges it; one that crashed or
  // that we ended is not, as CTest's WILL_FAIL passes no crash either.
  if (facts.rules != nullptr && WIFEXITED(facts.status) &&
      (record.result == outcome::passed || record.result == outcome::failed)) {
    const rules_verdict said = apply_rules(*facts.rules, record.exit_status, facts.output);
    if (said.what == rules_verdict::said::pass) {
      record.result = outcome::passed;
    } else if (said.what == rules_verdict::said::skip) {
      record.result = outcome::skipped;
    } else if (said.by_output) {
      record.result = outcome::wrong_output;
      record.wrong_output = said.why;
    } else {
      record.result = outcome::failed;
    }
  }
  // A test that did not run says nothing of its output either.
  if (facts.said_skipped && (record.result == outcome::passed ||
                             (record.result == outcome::failed && facts.skipped_status != 0 &&
                              WIFEXITED(facts.status) && record.exit_status == facts.skipped_status)))
    record.result = outcome::skipped;
  if (record.result == outcome::passed && facts.output_difference && !facts.output_difference->empty()) {
    record.result = outcome::wrong_output;
    record.wrong_output = *facts.output_difference;
  }
  if (record.result == outcome::passed && facts.check) {
    if (auto why = check_says(*facts.check, facts.timeout_seconds)) {
      record.result = outcome::wrong_output;
      record.wrong_output = std::move(*why);
    }
  }
  // A run that ended on its own while gdb looked at it has no deadlock to
  // tell of.
  if (record.result == outcome::deadlocked) record.deadlock_cycle = facts.deadlock_cycle;
  // A run whose process crashed keeps its logs with those stacks, whatever
  // the run did after.
  record.kept = (record.result != outcome::passed && record.result != outcome::skipped) || facts.keep_all ||
                facts.crash_stacks;
  // Stacks taken at a crash are kept whatever the run did after: the crash
  // may have been in a process of it (a script's program, a test driver's
  // child) whose death the run reported with its exit status.
  judged.with_stacks = record.result == outcome::hung || record.result == outcome::slow ||
                       record.result == outcome::deadlocked || facts.crash_stacks ||
                       !facts.stacks_missing.empty();
  record.stacks_missing = facts.stacks_missing;
  if (is_failure(record.result) || record.result == outcome::slow) {
    failure_evidence evidence;
    evidence.result = record.result;
    evidence.exit_status = record.exit_status;
    evidence.signal = record.signal;
    evidence.standard_error = facts.standard_error;
    // Stacks that are not kept tell nothing of this failure.
    if (judged.with_stacks) evidence.stacks = facts.stacks;
    evidence.crashed_thread = facts.crashed_thread;
    evidence.wrong_output = record.wrong_output;
    evidence.deadlock_cycle = record.deadlock_cycle;
    evidence.test_failure = facts.test_failure;
    record.signature = failure_signature(evidence);
    record.kind = kind_id(record.signature);
  }
  return judged;
}

void add_deadlock_account(run_facts& facts, wait_readings readings, size_t stacks_limit) {
  deadlock_account account = account_of_waits(std::move(readings), facts.stacks);
  facts.deadlock_cycle = std::move(account.signature);
  if (account.description.empty()) return;
  // As the file would read with the description written on top.
  facts.stacks = account.description + "\n" + facts.stacks;
  if (facts.stacks.size() > stacks_limit) facts.stacks.erase(0, facts.stacks.size() - stacks_limit);
  facts.stacks_heading = std::move(account.description);
}

bool worth_checking(const run_facts& facts) {
  run_facts unchecked = facts;
  unchecked.check.reset();
  const outcome result = judge_run(unchecked).record.result;
  return result == outcome::passed || result == outcome::failed || result == outcome::crashed;
}

}  // namespace tulve_tool
