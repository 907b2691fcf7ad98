// The processes of stress mode: how a run (or the gdb that shows a hung
// run's stacks) is started and reaped, and every signal the supervisor sends
// or waits for. Each process started here leads a process group of its own,
// and is only ever signalled as that group, so whatever it starts goes with
// it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tulve_tool {

using steady = std::chrono::steady_clock;

// The environment of a run: ours, with LD_PRELOAD set for the library (or
// cleared of it for a native run) and, when `libstdbuf` is given, that
// helper last in LD_PRELOAD with _STDBUF_O=L, which makes standard output
// line-buffered as `stdbuf -oL` would, without a process in between.
std::vector<std::string> run_environment(const std::string& library, bool preloaded,
                                         const std::string& libstdbuf);

// Ours without LD_PRELOAD: for gdb, which must not be perturbed itself.
std::vector<std::string> helper_environment();

struct process_request {
  std::string file;  // the path exec'd
  std::vector<std::string> argv;
  const std::vector<std::string>* environment = nullptr;
  int in_fd = -1;  // -1: /dev/null
  int out_fd = -1;
  int err_fd = -1;
  // Descriptors given to the process under other numbers: {ours, its}.
  std::vector<std::pair<int, int>> inherited;
  // Lets gdb, a sibling rather than an ancestor, attach under Yama's
  // ptrace_scope 1.
  bool any_tracer = false;
};

// gdb printing every thread's stack of every process in the group, into
// `fd`.
process_request stack_dump_request(const std::string& gdb, pid_t group,
                                   const std::vector<std::string>& environment, int fd);

// Starts the process as the leader of a new process group, with standard
// input from /dev/null. It is killed when the supervisor dies, however that
// happens. Returns its pid, or -1 with errno set.
pid_t start_process(const process_request& request);

// Signals a whole process group; a group already gone is no error.
void kill_group(pid_t group);
void stop_group(pid_t group);
void continue_group(pid_t group);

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
// own forked from the supervisor, hears of each run's group and kills the
// groups still going once the supervisor is gone, whatever ended it.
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
  int socket_ = -1;
  pid_t pid_ = 0;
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
};

}  // namespace tulve_tool
