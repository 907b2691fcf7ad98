#include "run/process_group.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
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

// Waits a little for the traced thread's next stop. Its end is left to be
// reaped as usual.
trace_wait wait_for_trace_stop(pid_t tid, int& stop_signal) {
  for (int tries = 0; tries < 2000; ++tries) {
    siginfo_t info{};
    if (waitid(P_PID, tid, &info, WSTOPPED | WNOHANG | __WALL) != 0) {
      if (errno == EINTR) continue;
      return trace_wait::ended;
    }
    if (info.si_pid == tid) {
      stop_signal = info.si_status;
      return trace_wait::stopped;
    }
    siginfo_t ended{};
    if (waitid(P_PID, tid, &ended, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0 && ended.si_pid == tid)
      return trace_wait::ended;
    const timespec pause{0, 500 * 1000};
    nanosleep(&pause, nullptr);
  }
  return trace_wait::neither;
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
  ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  return false;
}

std::optional<ended_process> reap_next_child() {
  siginfo_t info{};
  if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return std::nullopt;
  ended_process ended;
  ended.pid = info.si_pid;
  kill_group(ended.pid);
  while (waitpid(ended.pid, &ended.status, 0) < 0 && errno == EINTR) {
  }
  return ended;
}

namespace {

[[noreturn]] void guard_main(int socket) {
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
  _exit(0);
}

}  // namespace

run_guard::~run_guard() {
  // The guard sees the socket closed, finds no group left and ends.
  if (socket_ >= 0) close(socket_);
}

void run_guard::start() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    guard_main(ends[1]);
  }
  close(ends[1]);
  if (child < 0) {
    close(ends[0]);
    return;
  }
  socket_ = ends[0];
  pid_ = child;
}

void run_guard::watch(pid_t group) { tell(group); }
void run_guard::release(pid_t group) { tell(-group); }

void run_guard::tell(pid_t value) {
  // A guard that died must not take the supervisor with it (SIGPIPE).
  if (socket_ >= 0) send(socket_, &value, sizeof value, MSG_NOSIGNAL);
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
