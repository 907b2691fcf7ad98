// The process groups of stress mode: how a run (or the gdb that shows a
// hung run's stacks) is signalled and reaped, the guard that ends them all
// should we die, and every signal the supervisor waits for. Each process the
// supervisor starts leads a process group of its own, and is only ever
// signalled as that group, so whatever it starts goes with it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace tulve_tool {

// Signals a whole process group; a group already gone is no error.
void kill_group(pid_t group);
void stop_group(pid_t group);
void continue_group(pid_t group);

// Has the stopped thread `tid` of process `pid` take `signal` alone,
// through ptrace: it dies of it (a fatal signal at its default action)
// while the rest of its process stays stopped, until the kernel ends them
// with it. False, with nothing done, when the thread cannot be traced or is
// not stopped.
bool deliver_to_stopped_thread(pid_t pid, pid_t tid, int signal);

struct ended_process {
  pid_t pid = 0;
  int status = 0;  // as from waitpid
};

// The next child that has ended, if any, without waiting. Before it is
// reaped its process group is killed: while the leader is a zombie its pid
// cannot be reused, so the signal cannot reach a stranger, and nothing the
// process started outlives it.
std::optional<ended_process> reap_next_child();

// A run's leader dies with the supervisor (its parent-death signal), but
// what the run started would be left behind. The guard, a process of its
// own forked from the supervisor, is given each run's group in memory it
// shares with the supervisor, and kills the groups still there once the
// supervisor is gone, whatever ended it: it wakes only then.
class run_guard {
 public:
  run_guard() = default;
  ~run_guard();
  run_guard(const run_guard&) = delete;
  run_guard& operator=(const run_guard&) = delete;

  // Without a guard (no process could be made) only the leaders are sure
  // to die with us.
  void start();
  void watch(pid_t group);
  void release(pid_t group);

 private:
  void tell(pid_t value);
  int socket_ = -1;  // closed when we are gone: the guard's cue
  pid_t pid_ = 0;
  // The groups to kill, one a slot (0: free), in memory shared with the
  // guard; those that found no slot were sent on the socket.
  pid_t* table_ = nullptr;
  size_t used_ = 0;  // slots ever taken
  std::vector<size_t> free_;
};

// The signals the supervisor handles, blocked from construction to
// destruction and taken synchronously, so that it needs no handlers and
// stays one thread (the runs' parent-death signal fires when the thread that
// forked them ends).
class supervisor_signals {
 public:
  supervisor_signals();
  ~supervisor_signals();
  supervisor_signals(const supervisor_signals&) = delete;
  supervisor_signals& operator=(const supervisor_signals&) = delete;

  // The next signal that arrives before `deadline`, or 0.
  int wait_until(steady::time_point deadline);

  static bool interrupts(int signal) { return signal == SIGINT || signal == SIGTERM || signal == SIGHUP; }
  static bool stops(int signal) { return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU; }

  // Stops the supervisor as the stop signal would have, and returns once it
  // is continued.
  static void stop_self();

 private:
  sigset_t watched_{};
  sigset_t original_mask_{};
};

}  // namespace tulve_tool
