// Whether a run has stopped for good: every thread of every process in its
// process group asleep in a futex wait with no timeout, none runnable, none
// of them run at all over a grace period, and nothing inside the group that
// could still wake one (a POSIX timer, a caught SIGALRM, a signal pending,
// a child outside the group). The library's delays are busy-waits, so a run
// that it is merely delaying always has a thread running.
//
// Everything comes from /proc, read only while the run used no processor
// time since the last look; the parsing of each file is pure, for tests.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulve_tool {

// What one /proc/PID/task/TID/syscall line says the thread is waiting for.
enum class wait_kind {
  other,          // running, in no system call, or in one that can end by itself
  futex_forever,  // a futex wait, lock or waitv with no timeout
  children,       // wait4 or waitid without WNOHANG
};
wait_kind parse_syscall_line(std::string_view line);

// From /proc/PID/stat or /proc/PID/task/TID/stat.
struct task_stat {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  long long cpu_ticks = 0;  // user + system; for a process, all its threads'
  long long threads = 0;    // of the process, an exited leader included
};
std::optional<task_stat> parse_stat_line(std::string_view line);

// Whether a process, from its /proc/PID/stat, has ended and waits to be
// reaped. Its state alone does not tell: a process whose main thread has
// exited shows the leader's 'Z' while its other threads go on.
bool process_ended(const task_stat& stat);

// From /proc/PID/task/TID/status: signal masks, one bit per signal
// (SIGHUP is bit 0), and how often the thread was switched out.
struct task_status {
  uint64_t pending = 0;         // SigPnd: to this thread
  uint64_t shared_pending = 0;  // ShdPnd: to the process
  uint64_t blocked = 0;         // SigBlk
  uint64_t caught = 0;          // SigCgt: handlers installed
  long long switches = 0;       // voluntary + involuntary context switches
};
std::optional<task_status> parse_status_text(std::string_view text);

// One thread as the full look saw it.
struct thread_look {
  pid_t tid = 0;
  task_stat stat;
  task_status status;
  wait_kind wait = wait_kind::other;
};

struct process_look {
  pid_t pid = 0;
  bool has_timers = false;            // /proc/PID/timers lists one
  bool has_outside_children = false;  // a live child in another process group
  bool has_children = false;          // any live child
  std::vector<thread_look> threads;   // zombies left out
};

enum class group_state {
  blocked,    // stuck, as far as this look can tell
  active,     // a thread runs, or waits for something that ends by itself
  undecided,  // stopped, or something may still wake it: no verdict
};
group_state judge_process(const process_look& process);

// What must stay exactly the same over the grace period: which threads
// there are, and how much each ran and was switched.
struct activity_mark {
  pid_t tid;
  long long cpu_ticks;
  long long switches;
  bool operator==(const activity_mark&) const = default;
};
using activity = std::vector<activity_mark>;

// Every process on the machine, from /proc/PID/stat, to find a group's
// members: one scan serves the looks at all runs in a sample, and is made
// only when a look needs it.
struct process_entry {
  pid_t pid;
  task_stat stat;
};
std::vector<process_entry> scan_processes();

// The outcome of one full look at a group; `unreadable` names the file and
// the error when /proc would not tell. `scan` is asked for every process
// only when the leader's own threads do not settle it.
// What the threads of a blocked group were seen waiting in, for the
// verdict's reason.
struct blocked_waits {
  int processes = 0;
  int futex = 0;     // threads in a futex wait
  int children = 0;  // threads in wait4 or waitid for a child of theirs
};

struct group_look {
  group_state state = group_state::active;
  activity marks;
  std::string unreadable;
  blocked_waits waits;  // when blocked
};
group_look look_at_group(pid_t group, const std::function<const std::vector<process_entry>&()>& scan);

// The watch kept on one run between samples.
class deadlock_watch {
 public:
  using clock = std::chrono::steady_clock;

  explicit deadlock_watch(clock::duration grace) : grace_(grace) {}

  // The first look: the leader's processor time alone, which must not have
  // changed since the previous sample for a full look to be worth it.
  bool worth_full_look(long long leader_cpu_ticks);
  // Feeds a full look; true once the group has been blocked, unchanged, for
  // the grace period.
  bool observe(clock::time_point now, const group_look& look);

 private:
  void reset() { since_.reset(); }

  clock::duration grace_;
  std::optional<long long> leader_cpu_ticks_;
  std::optional<clock::time_point> since_;
  activity marks_;
};

// /proc/PID/stat, or with `tid` /proc/PID/task/TID/stat, if it can be read.
std::optional<task_stat> read_stat(pid_t pid, pid_t tid = 0);
// The ids of a process's threads; none, with errno set, when /proc/PID/task
// cannot be listed.
std::optional<std::vector<pid_t>> task_ids(pid_t pid);

// The leader's processor time from /proc/PID/stat, if it can be read.
std::optional<long long> process_cpu_ticks(pid_t pid);

// The processes of a process group, the leader first, from a scan of /proc.
std::vector<pid_t> scan_group(pid_t group);

}  // namespace tulve_tool
