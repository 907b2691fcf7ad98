#include "run/supervisor.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "base/io.h"
#include "base/text.h"

namespace tulve_tool {
namespace {

// How long gdb may take to attach and print every stack before the hung run
// is ended all the same.
constexpr auto stack_dump_limit = std::chrono::seconds(30);

// The signals whose default action dumps core: those the catcher takes.
bool is_caught_signal(int signal) {
  for (const int each : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
    if (signal == each) return true;
  return false;
}
// The most often a run is looked at for a deadlock; a run that works is
// looked at no further than its leader's processor time.
constexpr auto deadlock_sample_interval = std::chrono::milliseconds(100);
// How often the output of a process that may print only so much is looked
// at.
constexpr auto output_look_interval = std::chrono::milliseconds(50);

}  // namespace

steady::duration late_window(steady::duration timeout) {
  return std::min<steady::duration>(std::chrono::seconds(10), timeout / 4);
}

supervisor::supervisor(log_store& logs, std::string gdb) : logs_(logs), gdb_(std::move(gdb)) {
  guard_.start();
}

pid_t supervisor::start(watched_start& what) {
  entry started;
  started.run = what.run;
  started.is_check = what.is_check;
  started.output_limit = what.output_limit;
  const bool catches = what.catches_crashes && !what.is_check && crashes_.is_open();
  started.catches = catches;
  if (catches) what.request.inherited.push_back(crashes_.inherited());
  // Lets gdb, a sibling rather than an ancestor, attach under Yama's
  // ptrace_scope 1: we and what we start may trace it, no one else.
  if (!what.is_check && !gdb_.empty() && (what.timeout || what.deadlock_after || catches))
    what.request.tracer = getpid();
  started.started = steady::now();
  if (what.timeout) started.deadline = started.started + *what.timeout;
  if (what.timeout && what.counts_calls && !what.is_check)
    started.late_from = *started.deadline - late_window(*what.timeout);
  if (what.deadlock_after && !what.is_check) {
    started.deadlock_after = what.deadlock_after;
    started.watch.emplace(*what.deadlock_after);
  }
  const pid_t pid = spawn(what.request, &what.failed_step);
  if (pid < 0) return pid;
  guard_.watch(pid);
  started.logs = what.logs;
  what.logs = {};
  entries_.emplace(pid, std::move(started));
  return pid;
}

// Every transition goes through here; the actions are the only signals we
// send a run or its gdb, outside of suspend.
void supervisor::apply(pid_t pid, entry& process, life_event event) {
  const life before = process.state;
  // A crash has its stacks taken once for each process of the run: a
  // child's crash before the run's own leaves the latter its stacks.
  const bool takes_stacks =
      !process.is_check && !gdb_.empty() &&
      (event == life_event::crashed ? process.crashes_shown.count(process.crash.pid) == 0
                                    : !process.stacks_asked);
  const life_step step = next_step(before, event, takes_stacks);
  process.state = step.next;
  if (step.reason != kill_reason::none) process.reason = step.reason;
  if (before != life::crash_stacks && process.state == life::crash_stacks)
    process.crash_began = steady::now();
  switch (step.action) {
    case life_action::none:
      break;
    case life_action::take_stacks:
      take_stacks(pid, process);
      break;
    case life_action::take_crash_stacks:
      process.crashes_shown.insert(process.crash.pid);
      take_stacks(
          pid, process,
          process.crash.pid == pid
              ? crash_stacks_heading(process.crash.pid, process.crash.tid, process.crash.signal)
              : child_crash_stacks_heading(process.crash.pid, process.crash.tid, process.crash.signal));
      break;
    case life_action::kill_both:
    case life_action::kill_dumper:
      // gdb is not reaped yet, so its group cannot be another's; once it
      // is, nothing here names it any more.
      if (process.dumper > 0) {
        kill_group(process.dumper);
        dumpers_[process.dumper] = 0;
      }
      process.dumper = 0;
      if (step.action == life_action::kill_both) kill_group(pid);
      break;
    case life_action::kill:
      if (process.reason == kill_reason::deadlocked) read_waits_alone(pid, process);
      kill_group(pid);
      break;
  }
  // Only this state holds the processes that crashed (take_stacks may have
  // left it already).
  if (process.state != life::crash_stacks) {
    for (const auto& crash : process.crashed) let_go(crash);
    process.crashed.clear();
  }
  if (before == life::crash_stacks && process.state != life::crash_stacks) {
    // The wait for gdb is not the run's time, nor towards its timeout;
    // what it looked like before is no guide to deadlocks, gdb had it
    // stopped.
    const auto waited = steady::now() - process.crash_began;
    process.started += waited;
    if (process.deadline) *process.deadline += waited;
    if (process.late_from) *process.late_from += waited;
    if (process.deadlock_after) process.watch.emplace(*process.deadlock_after);
  }
  if (process.state != life::running && process.state != life::crash_stacks) {
    process.deadline.reset();
    process.watch.reset();
    process.late_from.reset();
  }
}

void supervisor::take_stacks(pid_t pid, entry& process, const std::string& heading) {
  process.stacks_asked = true;
  pid_t dumper = -1;
  // A crash after another's stacks adds its own part.
  const bool opened = process.logs.stacks >= 0 || !logs_.open_stacks(process.logs);
  const off_t part = opened ? lseek(process.logs.stacks, 0, SEEK_END) : -1;
  if (part >= 0 && write_all(process.logs.stacks, (part > 0 ? "\n" : "") + heading) == 0) {
    process.crash_part = part;
    if (!heading.empty() && process.crash.pid == pid) {
      process.own_crash_part = part;
      process.own_crash_thread = process.crash.tid;
    }
    if (process.reason == kill_reason::deadlocked) process.waits = read_waits(pid);
    const std::vector<std::string> environment = gdb_environment();
    dumper = spawn(stack_dump_request(gdb_, pid, environment, process.logs.stacks));
  }
  if (dumper <= 0) {
    if (part >= 0) say_why_stacks_are_missing(process, "gdb could not be started");
    apply(pid, process, life_event::stacks_done);
    return;
  }
  if (!heading.empty()) process.crash_stacks = true;
  guard_.watch(dumper);
  process.dumper = dumper;
  process.dumper_deadline = steady::now() + stack_dump_limit;
  dumpers_[dumper] = pid;
}

// Without gdb, or when it could not be started, the waits are read all the
// same from /proc and the run's memory, for a cycle written where the
// stacks would be; before the kill, while the run can still name its
// objects.
void supervisor::read_waits_alone(pid_t pid, entry& process) {
  if (process.is_check || process.waits_read) return;
  // gdb's stacks were taken, and the waits read with them.
  if (process.stacks_asked && process.waits.empty()) return;
  if (process.waits.empty()) process.waits = read_waits(pid);
  if (process.logs.stacks < 0 && logs_.open_stacks(process.logs)) return;
  process.waits_read = complete_readings(std::move(process.waits), process.logs.stacks);
  process.waits.clear();
}

failure supervisor::listen_for_crashes() { return crashes_.open(); }

std::string supervisor::crash_channel_entry() const {
  return crashes_.is_open() ? crashes_.environment_entry() : std::string();
}

void supervisor::take_crash_requests() {
  while (const auto request = crashes_.next()) {
    // Only a process of a run still watched waits for its stacks; any
    // other is let go at once.
    const auto stat = read_stat(request->pid);
    const auto found = stat ? entries_.find(stat->group) : entries_.end();
    if (request->signal < 0) {
      if (found != entries_.end()) found->second.handled_by_program = true;
      continue;
    }
    if (found == entries_.end()) {
      let_go(*request);
      continue;
    }
    entry& process = found->second;
    // The first crash heads the stacks; a later one waits with it.
    if (process.state != life::crash_stacks) process.crash = *request;
    process.crashed.push_back(*request);
    apply(found->first, process, life_event::crashed);
  }
}

void supervisor::let_go(const crash_channel::request& crash) {
  close(crash.reply);
  // Past this, it is continued whatever its state, rather than left
  // stopped until its timeout.
  constexpr auto stop_limit = std::chrono::seconds(5);
  let_go_.push_back({crash.pid, crash.tid, crash.signal, steady::now() + stop_limit});
}

// A SIGCONT that came before its SIGSTOP would be lost, and gdb, leaving a
// process that was stopped when it attached, may stop it again: it is
// continued whenever the thread that crashed is seen stopped, until it has
// died.
void supervisor::continue_let_go() {
  const auto now = steady::now();
  std::erase_if(let_go_, [&](const stopped_crash& each) {
    const auto stat = read_stat(each.pid, each.tid);
    if (!stat || stat->state == 'Z' || stat->state == 'X') return true;
    if (stat->state == 'T' && deliver_to_stopped_thread(each.pid, each.tid, each.signal)) return true;
    if (stat->state == 'T' || now >= each.given_up) {
      // Where it cannot be traced: the process is continued with the
      // signal pending on that thread, which most often dies of it before
      // another gets back to its own code.
      syscall(SYS_tgkill, each.pid, each.tid, each.signal);
      kill(each.pid, SIGCONT);
    }
    return now >= each.given_up;
  });
}

void supervisor::discard(int series) {
  for (auto& [pid, process] : entries_) {
    if (series < 0 || process.run.series == series) apply(pid, process, life_event::discarded);
  }
}

void supervisor::reap(supervisor_news& news) {
  while (const auto reaped = reap_next_child()) {
    guard_.release(reaped->pid);
    if (const auto dumper = dumpers_.find(reaped->pid); dumper != dumpers_.end()) {
      const pid_t run = dumper->second;
      dumpers_.erase(dumper);
      if (const auto found = entries_.find(run); run > 0 && found != entries_.end()) {
        found->second.dumper = 0;
        if (found->second.state == life::crash_stacks)
          put_crashing_thread_first(found->second.logs.stacks, found->second.crash.tid,
                                    found->second.crash_part);
        // Before the kill, while the run can still name its objects.
        if (!found->second.waits.empty()) {
          found->second.waits_read =
              complete_readings(std::move(found->second.waits), found->second.logs.stacks);
          found->second.waits.clear();
        }
        apply(run, found->second, life_event::stacks_done);
      }
      continue;
    }
    const auto found = entries_.find(reaped->pid);
    if (found == entries_.end()) continue;  // the guard, or no child of ours
    entry& process = found->second;
    // Only a process we were killing was ended by us; one that ended while
    // gdb looked at it ended on its own.
    const bool killed = process.state == life::killing;
    // A crash that never reached the catcher (nor a handler of the
    // program's own, for which it stood aside).
    const int status = reaped->status;
    if (!killed && process.catches && !gdb_.empty() && WIFSIGNALED(status) &&
        is_caught_signal(WTERMSIG(status)) && process.own_crash_thread == 0 && !process.handled_by_program)
      say_why_stacks_are_missing(
          process,
          std::string(signal_short_name(WTERMSIG(status))) +
              " ended the run where the crash catcher could not run: the program blocked it, overflowed "
              "the stack of a thread other than main, or closed or reused the catcher's descriptor");
    apply(reaped->pid, process, life_event::ended);
    ended_watched ended;
    ended.pid = reaped->pid;
    ended.run = process.run;
    ended.is_check = process.is_check;
    ended.status = reaped->status;
    ended.killed_for = killed ? process.reason : kill_reason::none;
    ended.blocked = process.blocked;
    ended.logs = process.logs;
    ended.seconds = std::chrono::duration<double>(steady::now() - process.started).count();
    ended.crash_stacks = process.crash_stacks;
    // The crash that ended the run heads its stacks; a child's crash
    // before it comes after.
    ended.crashed_thread = process.own_crash_thread;
    ended.stacks_missing = process.stacks_missing;
    if (process.own_crash_part > 0) put_last_part_first(process.logs.stacks, process.own_crash_part);
    ended.waits = std::move(process.waits_read);
    ended.late = process.late;
    entries_.erase(found);
    news.ended.push_back(std::move(ended));
  }
}

// The output's size as the late part of each run begins: what follows it
// is what the run printed in its last seconds.
void supervisor::mark_late_parts() {
  const auto now = steady::now();
  for (auto& [pid, process] : entries_) {
    if (process.state != life::running || !process.late_from || process.late_offset >= 0 ||
        now < *process.late_from)
      continue;
    struct stat status;
    // Unreadable, it counts nothing: the run is judged hung as before.
    if (fstat(process.logs.out, &status) != 0) {
      process.late_from.reset();
      continue;
    }
    process.late_offset = status.st_size;
    process.late_from = now;
  }
}

// What it wrote by its deadline: a program that floods its output goes on
// writing while it is killed.
void supervisor::end_late_part(entry& process) {
  if (!process.late_from || process.late_offset < 0) return;
  struct stat status;
  if (fstat(process.logs.out, &status) != 0) return;
  process.late = output_part{process.late_offset, status.st_size,
                             std::chrono::duration<double>(steady::now() - *process.late_from).count()};
}

void supervisor::say_why_stacks_are_missing(entry& process, const std::string& why) {
  if (!process.stacks_missing.empty()) return;
  process.stacks_missing = why;
  if (process.logs.stacks < 0 && logs_.open_stacks(process.logs)) return;
  const off_t end = lseek(process.logs.stacks, 0, SEEK_END);
  write_all(process.logs.stacks, std::string(end > 0 ? "\n" : "") + "no stacks: " + why + "\n");
}

void supervisor::enforce_deadlines() {
  const auto now = steady::now();
  for (auto& [pid, process] : entries_) {
    // A run whose crash is being let die after its stacks has ended by it,
    // whatever its deadline: killed meanwhile, it would be judged hung.
    const bool dying_of_its_crash = std::any_of(
        let_go_.begin(), let_go_.end(), [pid = pid](const stopped_crash& each) { return each.pid == pid; });
    if (process.state == life::running && process.deadline && now >= *process.deadline &&
        !dying_of_its_crash) {
      end_late_part(process);
      apply(pid, process, life_event::timed_out);
    } else if ((process.state == life::taking_stacks || process.state == life::crash_stacks) &&
               now >= process.dumper_deadline) {
      say_why_stacks_are_missing(process, "gdb did not finish within its 30 s; what it printed is above");
      apply(pid, process, life_event::stacks_late);
    }
  }
}

void supervisor::enforce_output_limits() {
  const auto now = steady::now();
  if (now < next_output_look_) return;
  next_output_look_ = now + output_look_interval;
  for (auto& [pid, process] : entries_) {
    if (process.state != life::running || !process.output_limit) continue;
    struct stat status;
    if (fstat(process.logs.out, &status) == 0 && status.st_size > *process.output_limit)
      apply(pid, process, life_event::overflowed);
  }
}

void supervisor::look_for_deadlocks(supervisor_news& news) {
  const auto now = steady::now();
  if (now < next_sample_) return;
  next_sample_ = now + deadlock_sample_interval;
  std::optional<std::vector<process_entry>> processes;
  for (auto& [pid, process] : entries_) {
    if (process.state != life::running || !process.watch) continue;
    const auto ticks = process_cpu_ticks(pid);
    if (!ticks || !process.watch->worth_full_look(*ticks)) continue;
    const group_look look = look_at_group(pid, [&]() -> const std::vector<process_entry>& {
      if (!processes) processes = scan_processes();
      return *processes;
    });
    if (!look.unreadable.empty()) {
      // This run is left to its timeout; others may yet be readable.
      process.watch.reset();
      process.deadlock_after.reset();
      if (!warned_unreadable_) {
        news.warnings.push_back("cannot look into a run (" + look.unreadable +
                                "); a run that deadlocks is found only by the timeout");
        warned_unreadable_ = true;
      }
      continue;
    }
    if (process.watch->observe(steady::now(), look)) {
      process.blocked = look.waits;
      apply(pid, process, life_event::deadlocked);
    }
  }
}

steady::time_point supervisor::next_wake(steady::time_point wake_by) const {
  steady::time_point wake = wake_by;
  // A crashed process about to stop is looked at again soon.
  if (!let_go_.empty()) wake = std::min(wake, steady::now() + std::chrono::milliseconds(1));
  for (const auto& [pid, process] : entries_) {
    if (process.state == life::running) {
      if (process.deadline) wake = std::min(wake, *process.deadline);
      if (process.late_from && process.late_offset < 0) wake = std::min(wake, *process.late_from);
      if (process.watch) wake = std::min(wake, next_sample_);
      if (process.output_limit) wake = std::min(wake, next_output_look_);
    } else if (process.state == life::taking_stacks || process.state == life::crash_stacks) {
      wake = std::min(wake, process.dumper_deadline);
    }
  }
  return wake;
}

std::optional<steady::time_point> supervisor::oldest_start() const {
  std::optional<steady::time_point> oldest;
  for (const auto& [pid, process] : entries_) {
    if (!oldest || process.started < *oldest) oldest = process.started;
  }
  return oldest;
}

int supervisor::wait(steady::time_point wake_by) {
  return signals_ ? signals_->wait_until(next_wake(wake_by)) : 0;
}

supervisor_news supervisor::collect() {
  supervisor_news news;
  take_crash_requests();
  reap(news);
  mark_late_parts();
  enforce_deadlines();
  enforce_output_limits();
  look_for_deadlocks(news);
  continue_let_go();
  return news;
}

void supervisor::suspend() {
  for (const auto& [pid, process] : entries_) stop_group(pid);
  for (const auto& [dumper, run] : dumpers_) stop_group(dumper);
  const auto stopped = steady::now();
  supervisor_signals::stop_self();
  const auto away = steady::now() - stopped;
  for (auto& [pid, process] : entries_) {
    process.started += away;
    if (process.deadline) *process.deadline += away;
    if (process.late_from) *process.late_from += away;
    process.dumper_deadline += away;
    process.crash_began += away;
  }
  for (const auto& [dumper, run] : dumpers_) continue_group(dumper);
  for (const auto& [pid, process] : entries_) continue_group(pid);
}

failure run_watched(watched_start& what, ended_watched& ended) {
  int interrupted_by = 0;
  int start_error = 0;
  {
    log_store no_logs;
    supervisor alone(no_logs, "");
    alone.take_signals();
    if (alone.start(what) < 0) start_error = errno;
    for (bool done = start_error != 0; !done;) {
      // Nothing but its end, its deadline and its output wake us.
      const int signal = alone.wait(steady::now() + std::chrono::hours(1));
      if (supervisor_signals::interrupts(signal)) {
        if (interrupted_by == 0) interrupted_by = signal;
        alone.discard(-1);
      } else if (supervisor_signals::stops(signal)) {
        alone.suspend();
      }
      supervisor_news news = alone.collect();
      if (!news.ended.empty()) {
        ended = std::move(news.ended.front());
        done = true;
      }
    }
  }
  // Our signals are ours again once the supervisor is gone.
  if (interrupted_by != 0) raise(interrupted_by);
  if (start_error != 0) return std::string(strerror(start_error));
  return std::nullopt;
}

}  // namespace tulve_tool
