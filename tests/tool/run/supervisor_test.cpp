// The life of a watched process, event by event, without processes; then
// whole sessions where a run ends while gdb is still taking its stacks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "run/process_group.h"
#include "run/run_life.h"
#include "tool_run.h"

using namespace tulve_tool;
using namespace tulve_test;

namespace {

struct life_case {
  life now;
  life_event event;
  bool takes_stacks;
  life next;
  life_action action;
  kill_reason reason;
};

std::string_view event_name(life_event event) {
  constexpr std::string_view names[] = {"timed_out",   "deadlocked", "discarded",  "stacks_done",
                                        "stacks_late", "crashed",    "overflowed", "ended"};
  return names[static_cast<int>(event)];
}

TEST(RunLife, EveryEventInEveryStateLeadsWhereItShould) {
  using L = life;
  using E = life_event;
  using A = life_action;
  using R = kill_reason;
  const life_case table[] = {
      // A run is ended by us only through its stacks, when gdb can take
      // them; a check, or a run without gdb, is killed at once.
      {L::running, E::timed_out, true, L::taking_stacks, A::take_stacks, R::timed_out},
      {L::running, E::timed_out, false, L::killing, A::kill, R::timed_out},
      {L::running, E::deadlocked, true, L::taking_stacks, A::take_stacks, R::deadlocked},
      {L::running, E::deadlocked, false, L::killing, A::kill, R::deadlocked},
      {L::running, E::discarded, true, L::killing, A::kill, R::discarded},
      {L::running, E::ended, true, L::ended, A::none, R::none},
      {L::running, E::stacks_done, true, L::running, A::none, R::none},
      {L::running, E::stacks_late, true, L::running, A::none, R::none},
      // A crash waits in its catcher for gdb where gdb can take its stacks
      // (once: a run whose stacks were taken lets a later crash die at once).
      {L::running, E::crashed, true, L::crash_stacks, A::take_crash_stacks, R::none},
      {L::running, E::crashed, false, L::running, A::none, R::none},
      // gdb done or late: the crashed process dies of its own signal, and
      // the run, which may have other processes, is watched again.
      {L::crash_stacks, E::stacks_done, true, L::running, A::none, R::none},
      {L::crash_stacks, E::stacks_late, true, L::running, A::kill_dumper, R::none},
      {L::crash_stacks, E::discarded, true, L::killing, A::kill_both, R::discarded},
      {L::crash_stacks, E::ended, true, L::ended, A::kill_dumper, R::none},
      // While it waits nothing else is judged; a second crash waits with it.
      {L::crash_stacks, E::crashed, true, L::crash_stacks, A::none, R::none},
      {L::crash_stacks, E::timed_out, true, L::crash_stacks, A::none, R::none},
      {L::crash_stacks, E::deadlocked, true, L::crash_stacks, A::none, R::none},
      // Being ended already: a crash is let die at once.
      {L::taking_stacks, E::crashed, true, L::taking_stacks, A::none, R::none},
      {L::killing, E::crashed, true, L::killing, A::none, R::none},
      {L::ended, E::crashed, true, L::ended, A::none, R::none},
      // gdb done, late, or not wanted any more: the kill follows.
      {L::taking_stacks, E::stacks_done, true, L::killing, A::kill, R::none},
      {L::taking_stacks, E::stacks_late, true, L::killing, A::kill_both, R::none},
      {L::taking_stacks, E::discarded, true, L::killing, A::kill_both, R::discarded},
      // Ended on its own while gdb looked: gdb goes, nothing else is
      // carried on.
      {L::taking_stacks, E::ended, true, L::ended, A::kill_dumper, R::none},
      {L::taking_stacks, E::timed_out, true, L::taking_stacks, A::none, R::none},
      {L::taking_stacks, E::deadlocked, true, L::taking_stacks, A::none, R::none},
      // Being killed already: a discard only changes what for.
      {L::killing, E::discarded, true, L::killing, A::none, R::discarded},
      {L::killing, E::ended, true, L::ended, A::none, R::none},
      {L::killing, E::timed_out, true, L::killing, A::none, R::none},
      {L::killing, E::deadlocked, false, L::killing, A::none, R::none},
      {L::killing, E::stacks_done, true, L::killing, A::none, R::none},
      {L::killing, E::stacks_late, true, L::killing, A::none, R::none},
      // Reaped is final: nothing is sent to a pid that may be another's.
      {L::ended, E::timed_out, true, L::ended, A::none, R::none},
      {L::ended, E::discarded, true, L::ended, A::none, R::none},
      {L::ended, E::stacks_late, true, L::ended, A::none, R::none},
      {L::ended, E::ended, true, L::ended, A::none, R::none},
      // A listing that prints too much is killed at once, once.
      {L::running, E::overflowed, false, L::killing, A::kill, R::overflowed},
      {L::killing, E::overflowed, false, L::killing, A::none, R::none},
      {L::ended, E::overflowed, false, L::ended, A::none, R::none},
  };
  for (const auto& each : table) {
    const life_step step = next_step(each.now, each.event, each.takes_stacks);
    const std::string where = std::string(life_name(each.now)) + " + " + std::string(event_name(each.event)) +
                              (each.takes_stacks ? " (stacks)" : "");
    EXPECT_EQ(life_name(step.next), life_name(each.next)) << where;
    EXPECT_EQ(static_cast<int>(step.action), static_cast<int>(each.action)) << where;
    EXPECT_EQ(static_cast<int>(step.reason), static_cast<int>(each.reason)) << where;
  }
}

// A run that passes its timeout and then ends on its own before gdb is
// done: its check must get a timeout of its own, not the run's leftovers.
TEST(RunsEndingWhileTheirStacksAreTaken, LeaveTheirCheckItsOwnTimeout) {
  // The check would take 60 s; its 1 s timeout must end it long before the
  // 30 s this test allows (a safety net: the run and the check take 2 s and
  // gdb what it takes beside them).
  const host_result result = run_tool({"--runs", "1", "--timeout", "1", "--deadlock-after", "0", "--check",
                                       "sleep 60", "--", "sleep", "1.02"},
                                      {}, {}, 30);
  ASSERT_FALSE(result.timed_out) << "the check's timeout was never kept";
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_NE(result.out.find("wrong output: the check did not end within 1 s"), std::string::npos)
      << result.out;
}

// The pid of whoever traces `pid`, from its status file; -1 when gone.
int tracer_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("TracerPid:", 0) == 0) return std::stoi(line.substr(10));
  return -1;
}

// A wait for ended children reports the stops of a child we trace too: the
// reap must not take one for the child's end (and kill its group), nor
// leave the child stopped and traced, waiting on us.
TEST(Reaping, AStoppedTracedChildIsLetGoNotKilled) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) pause();
  }
  ASSERT_EQ(ptrace(PTRACE_ATTACH, child, nullptr, nullptr), 0);
  siginfo_t stop{};
  while (waitid(P_PID, child, &stop, WSTOPPED | WNOHANG | WNOWAIT | __WALL) == 0 && stop.si_pid != child) {
    usleep(1000);
  }
  ASSERT_EQ(stop.si_pid, child);

  EXPECT_FALSE(reap_next_child().has_value());
  EXPECT_EQ(tracer_of(child), 0) << "still traced";
  siginfo_t ended{};
  EXPECT_EQ(waitid(P_PID, child, &ended, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(ended.si_pid, 0) << "ended with code " << ended.si_code << ", status " << ended.si_status;

  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
