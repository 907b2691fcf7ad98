#include "run/process_group.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "run/spawn.h"

namespace tulve_tool {

void kill_group(pid_t group) { kill(-group, SIGKILL); }
void stop_group(pid_t group) { kill(-group, SIGSTOP); }
void continue_group(pid_t group) { kill(-group, SIGCONT); }

namespace {

enum class trace_wait { stopped, ended, neither };

// A stop of a thread we trace, as waitid tells it. Traced threads report
// their stops to a wait for exits too, so each report is told apart by its
// code rather than by which wait returned it.
bool is_trace_stop(const siginfo_t& info) {
  return info.si_code == CLD_TRAPPED || info.si_code == CLD_STOPPED;
}

// Waits for the traced thread's next stop, which it reports before it runs
// on, or its end, which is left to be reaped as usual. The limit is a
// safety net far beyond the few system calls the thread makes between two
// stops, even on a loaded machine.
trace_wait wait_for_trace_stop(pid_t tid, int& stop_signal) {
  const auto given_up = steady::now() + std::chrono::seconds(10);
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, tid, &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT | __WALL) != 0) {
      if (errno == EINTR) continue;
      return trace_wait::ended;
    }
    if (info.si_pid == tid && !is_trace_stop(info)) return trace_wait::ended;
    if (info.si_pid == tid) {
      // Taken off the queue; a thread in a trace stop stays in it until it
      // is resumed or killed, and killed it is not stopped any more.
      siginfo_t taken{};
      if (waitid(P_PID, tid, &taken, WSTOPPED | WNOHANG | __WALL) == 0 && taken.si_pid == tid &&
          is_trace_stop(taken)) {
        stop_signal = taken.si_status;
        return trace_wait::stopped;
      }
      continue;
    }
    if (steady::now() >= given_up) return trace_wait::neither;
    const timespec pause{0, 200 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// Lets go of a thread we still trace. It must be in a trace stop for that:
// one that runs is stopped first, so that it never waits on us for good.
void let_go_of_trace(pid_t pid, pid_t tid, trace_wait now) {
  int stop = 0;
  if (now == trace_wait::neither && syscall(SYS_tgkill, pid, tid, SIGSTOP) == 0)
    now = wait_for_trace_stop(tid, stop);
  if (now == trace_wait::stopped) ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
}

}  // namespace

bool deliver_to_stopped_thread(pid_t pid, pid_t tid, int signal) {
  if (ptrace(PTRACE_ATTACH, tid, nullptr, nullptr) != 0) return false;
  // Attached in its group stop, it reports a stop; sent the signal and
  // resumed alone, it reports each delivery of it, which goes on with the
  // signal, until it dies of it (from the catcher's handler, which sends
  // it again at its default action): the rest of the process is never
  // continued, and the kernel ends it with the thread.
  int stop = 0;
  trace_wait next = wait_for_trace_stop(tid, stop);
  if (next == trace_wait::stopped && syscall(SYS_tgkill, pid, tid, signal) == 0 &&
      ptrace(PTRACE_CONT, tid, nullptr, nullptr) == 0) {
    for (int deliveries = 0; deliveries < 16; ++deliveries) {
      next = wait_for_trace_stop(tid, stop);
      if (next != trace_wait::stopped) break;
      // Another signal (a stop) is held back.
      const long passed = stop == signal ? signal : 0;
      if (ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(passed)) != 0) {
        next = trace_wait::neither;
        break;
      }
    }
  }
  if (next == trace_wait::ended) return true;
  let_go_of_trace(pid, tid, next);
  return false;
}

std::optional<ended_process> reap_next_child() {
  siginfo_t info{};
  for (;;) {
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return std::nullopt;
    if (!is_trace_stop(info)) break;
    // A thread we trace reports its stops here too, and is not ended: it
    // is let go with the signal it stopped for, as if never traced, rather
    // than killed or left waiting on us.
    siginfo_t taken{};
    waitid(P_PID, info.si_pid, &taken, WSTOPPED | WNOHANG | __WALL);
    const long passed = info.si_status == SIGSTOP ? 0 : info.si_status;
    ptrace(PTRACE_DETACH, info.si_pid, nullptr, reinterpret_cast<void*>(passed));
  }
  ended_process ended;
  ended.pid = info.si_pid;
  kill_group(ended.pid);
  while (waitpid(ended.pid, &ended.status, 0) < 0 && errno == EINTR) {
  }
  return ended;
}

namespace {

[[noreturn]] void guard_main(int socket, const pid_t* table, size_t slots) {
  // Ctrl-C, Ctrl-Z and hangups are for the supervisor; the guard's work
  // starts when the supervisor is gone. In a process group of its own, a
  // signal sent to the supervisor's group misses it too.
  setpgid(0, 0);
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) close(fd);
  for (const int each : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) signal(each, SIG_IGN);
  std::vector<pid_t> groups;
  pid_t value;
  for (;;) {
    const ssize_t got = read(socket, &value, sizeof value);
    if (got < 0 && errno == EINTR) continue;
    if (got != sizeof value) break;
    if (value > 0) {
      groups.push_back(value);
    } else {
      std::erase(groups, -value);
    }
  }
  for (const pid_t group : groups) kill_group(group);
  for (size_t slot = 0; slot < slots; ++slot) {
    const pid_t group = __atomic_load_n(&table[slot], __ATOMIC_ACQUIRE);
    if (group > 0) kill_group(group);
  }
  _exit(0);
}

// Slots for the groups of the runs going at once, and of their gdbs; past
// them, the guard hears of a group on the socket.
constexpr size_t guard_slots = 16 * 1024;

}  // namespace

run_guard::~run_guard() {
  // The guard sees the socket closed, finds no group left and ends.
  if (socket_ >= 0) close(socket_);
  if (table_ != nullptr) munmap(table_, guard_slots * sizeof(pid_t));
}

void run_guard::start() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
  void* table =
      mmap(nullptr, guard_slots * sizeof(pid_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  table_ = table == MAP_FAILED ? nullptr : static_cast<pid_t*>(table);
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    guard_main(ends[1], table_, table_ != nullptr ? guard_slots : 0);
  }
  close(ends[1]);
  if (child < 0) {
    close(ends[0]);
    if (table_ != nullptr) munmap(table_, guard_slots * sizeof(pid_t));
    table_ = nullptr;
    return;
  }
  socket_ = ends[0];
  pid_ = child;
}

// A group is written into the memory we share with the guard, which reads
// it only once we are gone: no system call, and no wakeup of the guard, for
// each run.
void run_guard::watch(pid_t group) {
  if (socket_ < 0) return;
  size_t slot = used_;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else if (table_ != nullptr && used_ < guard_slots) {
    ++used_;
  } else {
    tell(group);
    return;
  }
  __atomic_store_n(&table_[slot], group, __ATOMIC_RELEASE);
}

void run_guard::release(pid_t group) {
  if (socket_ < 0) return;
  for (size_t slot = 0; slot < used_; ++slot) {
    if (table_[slot] != group) continue;
    __atomic_store_n(&table_[slot], 0, __ATOMIC_RELEASE);
    free_.push_back(slot);
    return;
  }
  tell(-group);
}

void run_guard::tell(pid_t value) {
  // A guard that died must not take the supervisor with it (SIGPIPE).
  send(socket_, &value, sizeof value, MSG_NOSIGNAL);
}

supervisor_signals::supervisor_signals() {
  sigemptyset(&watched_);
  for (const int each :
       {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGWINCH, SIGIO}) {
    sigaddset(&watched_, each);
  }
  sigprocmask(SIG_BLOCK, &watched_, &original_mask_);
  // What the processes we start get back before exec.
  set_child_signal_mask(&original_mask_);
}

supervisor_signals::~supervisor_signals() {
  set_child_signal_mask(nullptr);
  // The crash channel's SIGIO may be pending still, its request read
  // already; unblocked, its default action would end us.
  sigset_t io;
  sigemptyset(&io);
  sigaddset(&io, SIGIO);
  const timespec at_once{};
  sigtimedwait(&io, nullptr, &at_once);
  sigprocmask(SIG_SETMASK, &original_mask_, nullptr);
}

int supervisor_signals::wait_until(steady::time_point deadline) {
  const auto left = std::max(steady::duration::zero(), deadline - steady::now());
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  const timespec limit{static_cast<time_t>(nanoseconds / 1000000000),
                       static_cast<long>(nanoseconds % 1000000000)};
  siginfo_t info;
  const int signal_number = sigtimedwait(&watched_, &info, &limit);
  return signal_number > 0 ? signal_number : 0;
}

// SIGSTOP, which cannot be blocked, in place of the stop signal we hold
// blocked; the shell sees us stopped as usual.
void supervisor_signals::stop_self() { raise(SIGSTOP); }

}  // namespace tulve_tool
