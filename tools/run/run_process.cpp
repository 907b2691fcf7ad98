#include "run/run_process.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "run/deadlock.h"
#include "run/launch.h"

extern char** environ;

namespace tulve_tool {
namespace {

// The mask the supervisor started with, which the processes it starts get
// back before exec.
sigset_t original_mask;
bool original_mask_known = false;

std::vector<std::string> environment_without_preload() {
  std::vector<std::string> entries;
  for (char** each = environ; *each != nullptr; ++each) {
    if (strncmp(*each, "LD_PRELOAD=", 11) != 0) entries.emplace_back(*each);
  }
  return entries;
}

// What gdb attaches to for one process: the process, or, when its main
// thread has exited, each of its threads still going, since gdb cannot
// attach through a zombie leader; it then shows one thread at a time.
std::vector<pid_t> attach_targets(pid_t pid) {
  const auto stat = read_stat(pid);
  const auto tids = task_ids(pid);
  if (!stat || stat->state != 'Z' || process_ended(*stat) || !tids) return {pid};
  std::vector<pid_t> threads;
  for (const pid_t tid : *tids) {
    const auto thread = read_stat(pid, tid);
    if (tid != pid && thread && thread->state != 'Z' && thread->state != 'X') threads.push_back(tid);
  }
  std::sort(threads.begin(), threads.end());
  return threads.empty() ? std::vector<pid_t>{pid} : threads;
}

}  // namespace

std::vector<std::string> run_environment(const std::string& library, bool preloaded,
                                         const std::string& libstdbuf) {
  std::vector<std::string> entries = environment_without_preload();
  const char* found = getenv("LD_PRELOAD");
  const std::string existing = found != nullptr ? found : "";
  std::string preload = preloaded ? compose_preload(existing, library) : strip_library(existing);
  if (!libstdbuf.empty()) {
    preload += (preload.empty() ? "" : ":") + libstdbuf;
    std::erase_if(entries, [](const std::string& entry) { return entry.starts_with("_STDBUF_O="); });
    entries.push_back("_STDBUF_O=L");
  }
  if (!preload.empty()) entries.push_back("LD_PRELOAD=" + preload);
  return entries;
}

std::vector<std::string> helper_environment() { return environment_without_preload(); }

process_request stack_dump_request(const std::string& gdb, pid_t group,
                                   const std::vector<std::string>& environment, int fd) {
  // A command that runs others (a shell script, a test driver) may hang in
  // any of them: each process of the run's group gets its stacks shown.
  std::vector<pid_t> targets;
  for (const pid_t member : scan_group(group)) {
    const std::vector<pid_t> each = attach_targets(member);
    targets.insert(targets.end(), each.begin(), each.end());
  }
  process_request request;
  request.file = gdb;
  request.argv = {"gdb", "-batch",
                  // No network here to wait for, and no prompt to answer.
                  "-iex", "set debuginfod enabled off", "-p", std::to_string(targets.front()), "-ex",
                  "thread apply all bt"};
  for (size_t i = 1; i < targets.size(); ++i) {
    for (const std::string& word : {std::string("detach"), "attach " + std::to_string(targets[i]),
                                    std::string("thread apply all bt")}) {
      request.argv.push_back("-ex");
      request.argv.push_back(word);
    }
  }
  request.environment = &environment;
  request.out_fd = fd;
  request.err_fd = fd;
  return request;
}

pid_t start_process(const process_request& request) {
  std::vector<std::string> argv = request.argv;
  std::vector<std::string> environment = *request.environment;
  std::vector<char*> arguments = c_strings(argv);
  std::vector<char*> variables = c_strings(environment);
  if (!original_mask_known) sigprocmask(SIG_SETMASK, nullptr, &original_mask);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child != 0) {
    // Also here, so that the group exists before we may signal it.
    if (child > 0) setpgid(child, child);
    return child;
  }
  setpgid(0, 0);
  // If the supervisor died between fork and here, the death signal was
  // never armed for it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(exit_tool_error);
  if (request.any_tracer) prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
  // Parallel runs cannot share our terminal's input.
  const int in_fd = request.in_fd >= 0 ? request.in_fd : open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Out of the way of the numbers they are given, first.
  std::vector<std::pair<int, int>> inherited = request.inherited;
  for (auto& [ours, theirs] : inherited) ours = fcntl(ours, F_DUPFD_CLOEXEC, 10);
  if (in_fd >= 0) dup2(in_fd, STDIN_FILENO);  // dup2 leaves the copy open across exec
  dup2(request.out_fd, STDOUT_FILENO);
  dup2(request.err_fd, STDERR_FILENO);
  for (const auto& [ours, theirs] : inherited) {
    if (ours >= 0) dup2(ours, theirs);
  }
  sigprocmask(SIG_SETMASK, &original_mask, nullptr);
  execve(request.file.c_str(), arguments.data(), variables.data());
  const int error = errno;
  dprintf(STDERR_FILENO, "pthreads-tulve: cannot run %s: %s\n", request.file.c_str(), strerror(error));
  _exit(exit_status_for_exec_error(error));
}

void kill_group(pid_t group) { kill(-group, SIGKILL); }
void stop_group(pid_t group) { kill(-group, SIGSTOP); }
void continue_group(pid_t group) { kill(-group, SIGCONT); }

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
  for (const int each : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGWINCH}) {
    sigaddset(&watched_, each);
  }
  sigprocmask(SIG_BLOCK, &watched_, &original_mask);
  original_mask_known = true;
}

supervisor_signals::~supervisor_signals() {
  sigprocmask(SIG_SETMASK, &original_mask, nullptr);
  original_mask_known = false;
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
