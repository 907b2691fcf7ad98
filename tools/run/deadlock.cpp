#include "run/deadlock.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>

#include "base/io.h"
#include "base/system_calls.h"
#include "base/text.h"

namespace tulve_tool {
namespace {

constexpr uint64_t signal_bit(int number) { return uint64_t{1} << (number - 1); }
// A signal handler can end any wait in the group. Of the signals a group
// can get while every thread sleeps, these come from a clock (alarm and
// setitimer's ITIMER_REAL, which /proc does not show) or from I/O outside
// it; a signal sent by another process is beyond what a look can know.
constexpr uint64_t waking_signals = signal_bit(SIGALRM) | signal_bit(SIGIO);

// Permission is what /proc refuses for another user's or a non-dumpable
// process, or under Yama's stricter ptrace scopes. Other errors come from a
// process or thread that is ending (ENOENT, ESRCH, and what the kernel says
// of a task on its way out): the look ends with no verdict, to be tried
// again.
bool refused(int error) { return error == EACCES || error == EPERM; }

bool zombie(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// Reads one process's threads into `look`; returns the group_look to give
// up with, if it must.
std::optional<group_look> read_process(pid_t pid, process_look& look) {
  const std::string base = "/proc/" + std::to_string(pid);
  group_look stop;
  const auto failed = [&](const std::string& path, int error) {
    if (refused(error)) {
      stop.state = group_state::undecided;
      stop.unreadable = path + ": " + strerror(error);
    } else {
      stop.state = group_state::active;
    }
    return stop;
  };
  // Needs the kernel's checkpoint/restore support, which distributions turn
  // on; without it, timer_create's timers cannot be seen at all.
  static const bool timers_shown = access("/proc/self/timers", F_OK) == 0;
  if (!timers_shown) {
    stop.state = group_state::undecided;
    stop.unreadable = "/proc/PID/timers: not provided by this kernel";
    return stop;
  }
  std::string text;
  if (const int error = read_file(base + "/timers", text); error != 0) return failed(base + "/timers", error);
  look.has_timers = !words_of(text).empty();

  const auto tids = task_ids(pid);
  if (!tids) return failed(base + "/task", errno);
  for (const pid_t tid : *tids) {
    const std::string task = base + "/task/" + std::to_string(tid);
    thread_look thread;
    thread.tid = tid;
    if (const int error = read_file(task + "/stat", text); error != 0) return failed(task + "/stat", error);
    const auto stat = parse_stat_line(text);
    if (!stat) return failed(task + "/stat", EINVAL);
    thread.stat = *stat;
    if (zombie(stat->state)) continue;
    // The usual answer while a run works: no need to read more.
    if (stat->state == 'R') {
      stop.state = group_state::active;
      return stop;
    }
    if (const int error = read_file(task + "/status", text); error != 0) {
      return failed(task + "/status", error);
    }
    const auto status = parse_status_text(text);
    if (!status) return failed(task + "/status", EINVAL);
    thread.status = *status;
    if (const int error = read_file(task + "/syscall", text); error != 0) {
      return failed(task + "/syscall", error);
    }
    thread.wait = parse_syscall_line(text);
    look.threads.push_back(thread);
  }
  return std::nullopt;
}

}  // namespace

wait_kind parse_syscall_line(std::string_view line) {
  // "NR arg1 ... arg6 sp pc" while in a system call; "running", or "-1 sp
  // pc" when blocked elsewhere.
  const std::vector<std::string_view> fields = words_of(line);
  if (fields.size() < 7) return wait_kind::other;
  unsigned long long number, args[6];
  if (!parse_unsigned(fields[0], number)) return wait_kind::other;
  for (int i = 0; i < 6; ++i) {
    if (!parse_unsigned(fields[1 + i], args[i])) return wait_kind::other;
  }
  if (number == futex_number) {
    const unsigned long long operation = args[1] & FUTEX_CMD_MASK;
    const bool waits = operation == FUTEX_WAIT || operation == FUTEX_WAIT_BITSET ||
                       operation == FUTEX_LOCK_PI || operation == FUTEX_LOCK_PI2 ||
                       operation == FUTEX_WAIT_REQUEUE_PI;
    return waits && args[3] == 0 ? wait_kind::futex_forever : wait_kind::other;
  }
  if (number == futex_waitv_number) return args[3] == 0 ? wait_kind::futex_forever : wait_kind::other;
  if (number == wait4_number) return (args[2] & WNOHANG) == 0 ? wait_kind::children : wait_kind::other;
  if (number == waitid_number) return (args[3] & WNOHANG) == 0 ? wait_kind::children : wait_kind::other;
  return wait_kind::other;
}

std::optional<task_stat> parse_stat_line(std::string_view line) {
  // The command name in parentheses may contain anything, ')' included;
  // the fields after the last ')' are numbered from 3 (the state).
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> fields = words_of(line.substr(close + 1));
  if (fields.size() < 18 || fields[0].size() != 1) return std::nullopt;
  unsigned long long parent, group, user, system, threads;
  if (!parse_unsigned(fields[1], parent) || !parse_unsigned(fields[2], group) ||
      !parse_unsigned(fields[11], user) || !parse_unsigned(fields[12], system) ||
      !parse_unsigned(fields[17], threads)) {
    return std::nullopt;
  }
  task_stat stat;
  stat.state = fields[0][0];
  stat.parent = static_cast<pid_t>(parent);
  stat.group = static_cast<pid_t>(group);
  stat.cpu_ticks = static_cast<long long>(user + system);
  stat.threads = static_cast<long long>(threads);
  return stat;
}

// The exited leader of a live process is still counted among its threads.
bool process_ended(const task_stat& stat) { return zombie(stat.state) && stat.threads <= 1; }

std::optional<task_status> parse_status_text(std::string_view text) {
  task_status status;
  int seen = 0;
  for (const std::string_view line : lines_of(text)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::vector<std::string_view> value = words_of(line.substr(colon + 1));
    if (value.size() != 1) continue;
    unsigned long long number;
    const bool mask = key == "SigPnd" || key == "ShdPnd" || key == "SigBlk" || key == "SigCgt";
    const std::string_view digits = value[0];
    if (mask) {
      if (!parse_unsigned("0x" + std::string(digits), number)) return std::nullopt;
    } else if (key == "voluntary_ctxt_switches" || key == "nonvoluntary_ctxt_switches") {
      if (!parse_unsigned(digits, number)) return std::nullopt;
      status.switches += static_cast<long long>(number);
    } else {
      continue;
    }
    ++seen;
    if (key == "SigPnd") status.pending = number;
    if (key == "ShdPnd") status.shared_pending = number;
    if (key == "SigBlk") status.blocked = number;
    if (key == "SigCgt") status.caught = number;
  }
  if (seen != 6) return std::nullopt;
  return status;
}

group_state judge_process(const process_look& process) {
  bool undecided = process.has_timers || process.has_outside_children;
  for (const thread_look& thread : process.threads) {
    const char state = thread.stat.state;
    if (zombie(state)) continue;
    // Stopped by the user or a debugger, which may change anything.
    if (state == 'T' || state == 't') {
      undecided = true;
      continue;
    }
    // 'S' is an interruptible sleep, which a futex wait is.
    if (state != 'S' || thread.wait == wait_kind::other) return group_state::active;
    if (thread.wait == wait_kind::children && !process.has_children) return group_state::active;
    const uint64_t deliverable =
        (thread.status.pending | thread.status.shared_pending) & ~thread.status.blocked;
    const uint64_t may_wake = thread.status.caught & waking_signals & ~thread.status.blocked;
    if (deliverable != 0 || may_wake != 0) undecided = true;
  }
  return undecided ? group_state::undecided : group_state::blocked;
}

std::vector<process_entry> scan_processes() {
  std::vector<process_entry> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  std::string text;
  while (const dirent* entry = readdir(proc)) {
    unsigned long long pid;
    if (!parse_unsigned(entry->d_name, pid) || pid == 0) continue;
    if (read_file(std::string("/proc/") + entry->d_name + "/stat", text) != 0) continue;
    if (const auto stat = parse_stat_line(text)) found.push_back({static_cast<pid_t>(pid), *stat});
  }
  closedir(proc);
  return found;
}

group_look look_at_group(pid_t group, const std::function<const std::vector<process_entry>&()>& scan) {
  // The leader alone first: a run that works, or that something may wake,
  // usually shows it there, and the scan of every process is then not
  // needed. Its children are not known yet, which makes a wait for them
  // look possible.
  process_look leader;
  leader.pid = group;
  leader.has_children = true;
  if (auto stop = read_process(group, leader)) return *stop;
  group_look result;
  result.state = judge_process(leader);
  if (result.state != group_state::blocked) return result;

  const std::vector<process_entry>& processes = scan();
  std::map<pid_t, process_look> members;
  for (const auto& each : processes) {
    if (each.stat.group == group) members[each.pid].pid = each.pid;
  }
  members[group].threads = std::move(leader.threads);
  members[group].has_timers = leader.has_timers;
  for (const auto& each : processes) {
    const auto parent = members.find(each.stat.parent);
    if (parent == members.end() || process_ended(each.stat)) continue;
    parent->second.has_children = true;
    if (each.stat.group != group) parent->second.has_outside_children = true;
  }
  result.state = group_state::blocked;
  for (auto& [pid, look] : members) {
    if (pid != group) {
      if (auto stop = read_process(pid, look)) return *stop;
    }
    const group_state state = judge_process(look);
    if (state == group_state::active) {
      result.state = state;
      return result;
    }
    if (state == group_state::undecided) result.state = state;
    if (!look.threads.empty()) ++result.waits.processes;
    for (const thread_look& thread : look.threads) {
      result.marks.push_back({thread.tid, thread.stat.cpu_ticks, thread.status.switches});
      ++(thread.wait == wait_kind::children ? result.waits.children : result.waits.futex);
    }
  }
  // A group whose processes all vanished between the scan and the reads
  // has ended; its leader's reaping will say how.
  if (result.marks.empty()) result.state = group_state::active;
  std::sort(result.marks.begin(), result.marks.end(),
            [](const activity_mark& a, const activity_mark& b) { return a.tid < b.tid; });
  return result;
}

bool deadlock_watch::worth_full_look(long long leader_cpu_ticks) {
  const bool unchanged = leader_cpu_ticks_ == leader_cpu_ticks;
  leader_cpu_ticks_ = leader_cpu_ticks;
  if (!unchanged) reset();
  return unchanged;
}

bool deadlock_watch::observe(clock::time_point now, const group_look& look) {
  if (look.state != group_state::blocked) {
    reset();
    return false;
  }
  if (!since_ || look.marks != marks_) {
    since_ = now;
    marks_ = look.marks;
    return false;
  }
  return now - *since_ >= grace_;
}

std::optional<task_stat> read_stat(pid_t pid, pid_t tid) {
  std::string path = "/proc/" + std::to_string(pid);
  if (tid > 0) path += "/task/" + std::to_string(tid);
  std::string text;
  if (read_file(path + "/stat", text) != 0) return std::nullopt;
  return parse_stat_line(text);
}

std::optional<std::vector<pid_t>> task_ids(pid_t pid) {
  DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (tasks == nullptr) return std::nullopt;
  std::vector<pid_t> tids;
  while (const dirent* entry = readdir(tasks)) {
    unsigned long long tid;
    if (parse_unsigned(entry->d_name, tid) && tid > 0) tids.push_back(static_cast<pid_t>(tid));
  }
  closedir(tasks);
  return tids;
}

std::optional<long long> process_cpu_ticks(pid_t pid) {
  const auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  return stat->cpu_ticks;
}

std::vector<pid_t> scan_group(pid_t group) {
  std::vector<pid_t> members{group};
  for (const auto& each : scan_processes()) {
    if (each.stat.group == group && each.pid != group) members.push_back(each.pid);
  }
  return members;
}

}  // namespace tulve_tool
