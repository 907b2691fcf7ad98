#include "run/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "run/launch.h"

extern char** environ;

namespace tulve_tool {
namespace {

sigset_t child_mask;
bool child_mask_set = false;
// SIGPIPE's disposition to put back in a child, when we changed ours.
bool pipe_default_in_child = false;

std::vector<std::string> environment_without_preload() {
  std::vector<std::string> entries;
  for (char** each = environ; *each != nullptr; ++each) {
    if (strncmp(*each, "LD_PRELOAD=", 11) != 0) entries.emplace_back(*each);
  }
  return entries;
}

}  // namespace

std::vector<std::string> run_environment(const std::string& library, bool preloaded,
                                         const std::string& libstdbuf, const std::string& crash_catcher,
                                         const std::string& channel_entry) {
  std::vector<std::string> entries;
  for (char** each = environ; *each != nullptr; ++each) entries.emplace_back(*each);
  return run_environment_of(std::move(entries), library, preloaded, libstdbuf, crash_catcher, channel_entry);
}

std::vector<std::string> run_environment_of(std::vector<std::string> entries, const std::string& library,
                                            bool preloaded, const std::string& libstdbuf,
                                            const std::string& crash_catcher,
                                            const std::string& channel_entry) {
  std::string existing;
  for (const auto& entry : entries) {
    if (entry.starts_with("LD_PRELOAD=")) existing = entry.substr(11);
  }
  std::erase_if(entries, [](const std::string& entry) { return entry.starts_with("LD_PRELOAD="); });
  std::string preload = preloaded ? compose_preload(existing, library) : strip_library(existing);
  if (!libstdbuf.empty()) {
    preload += (preload.empty() ? "" : ":") + libstdbuf;
    std::erase_if(entries, [](const std::string& entry) { return entry.starts_with("_STDBUF_O="); });
    entries.push_back("_STDBUF_O=L");
  }
  // Last, so that what the program's own preloads install comes first. A
  // native run may have it too: it makes no threads call and stops the
  // process rather than let it run on, so the run is as without it.
  if (!crash_catcher.empty()) {
    preload += ":" + crash_catcher;
    const std::string name = channel_entry.substr(0, channel_entry.find('=') + 1);
    std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(name); });
    entries.push_back(channel_entry);
  }
  if (!preload.empty()) entries.push_back("LD_PRELOAD=" + preload);
  return entries;
}

std::vector<std::string> helper_environment() { return environment_without_preload(); }

void set_entry(std::vector<std::string>& environment, const std::string& entry) {
  const std::string name = entry.substr(0, entry.find('=') + 1);
  std::erase_if(environment, [&](const std::string& each) { return each.starts_with(name); });
  environment.push_back(entry);
}

namespace {

// What the child sends on its way to exec when a step fails.
struct child_failure {
  char step[16];
  int error;
};

[[noreturn]] void child_fails(int report, const char* step) {
  child_failure failed{};
  failed.error = errno;
  strncpy(failed.step, step, sizeof failed.step - 1);
  while (write(report, &failed, sizeof failed) < 0 && errno == EINTR) {
  }
  _exit(exit_tool_error);
}

// The child's steps, each checked; never returns.
[[noreturn]] void become(const process_request& request, pid_t parent, int report, char** arguments,
                         char** variables) {
  if (request.own_group) {
    if (setpgid(0, 0) != 0) child_fails(report, "setpgid");
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fails(report, "prctl");
    // If the supervisor died between fork and here, the death signal was
    // never armed for it.
    if (getppid() != parent) _exit(exit_tool_error);
  }
  // Without Yama there is nothing to allow (EINVAL).
  if (request.tracer > 0 && prctl(PR_SET_PTRACER, static_cast<unsigned long>(request.tracer)) != 0 &&
      errno != EINVAL)
    child_fails(report, "prctl");
  if (request.no_core_dumps) {
    rlimit core{};
    if (getrlimit(RLIMIT_CORE, &core) != 0) child_fails(report, "getrlimit");
    core.rlim_cur = core.rlim_max = std::min<rlim_t>(1, core.rlim_max);
    if (setrlimit(RLIMIT_CORE, &core) != 0) child_fails(report, "setrlimit");
  }
  // Parallel runs cannot share our terminal's input.
  const int in_fd = request.keep_stdin   ? -1
                    : request.in_fd >= 0 ? request.in_fd
                                         : open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (!request.keep_stdin && in_fd < 0) child_fails(report, "open");
  // Out of the way of the numbers they are given, first; the report's end
  // too, which no dup2 may land on.
  std::vector<std::pair<int, int>> inherited = request.inherited;
  const auto is_target = [&](int fd) {
    if (fd <= STDERR_FILENO) return true;
    for (const auto& [ours, theirs] : inherited) {
      if (theirs == fd) return true;
    }
    return false;
  };
  while (is_target(report)) {
    const int moved = fcntl(report, F_DUPFD_CLOEXEC, report + 1);
    if (moved < 0) child_fails(report, "fcntl");
    report = moved;
  }
  for (auto& [ours, theirs] : inherited) {
    ours = fcntl(ours, F_DUPFD_CLOEXEC, 10);
    if (ours < 0) child_fails(report, "fcntl");
  }
  // dup2 leaves the copy open across exec.
  if (in_fd >= 0 && dup2(in_fd, STDIN_FILENO) < 0) child_fails(report, "dup2");
  if (request.out_fd >= 0 && dup2(request.out_fd, STDOUT_FILENO) < 0) child_fails(report, "dup2");
  if (request.err_fd >= 0 && dup2(request.err_fd, STDERR_FILENO) < 0) child_fails(report, "dup2");
  for (const auto& [ours, theirs] : inherited) {
    if (dup2(ours, theirs) < 0) child_fails(report, "dup2");
  }
  if (!request.directory.empty() && chdir(request.directory.c_str()) != 0) child_fails(report, "chdir");
  if (request.before_exec) request.before_exec();
  if (pipe_default_in_child) signal(SIGPIPE, SIG_DFL);
  if (child_mask_set && sigprocmask(SIG_SETMASK, &child_mask, nullptr) != 0)
    child_fails(report, "sigprocmask");
  execve(request.file.c_str(), arguments, variables);
  child_fails(report, "exec");
}

}  // namespace

pid_t spawn(const process_request& request, std::string* failed_step) {
  if (failed_step != nullptr) *failed_step = "fork";
  std::vector<std::string> argv = request.argv;
  std::vector<std::string> environment = *request.environment;
  std::vector<char*> arguments = c_strings(argv);
  std::vector<char*> variables = c_strings(environment);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    become(request, parent, report[1], arguments.data(), variables.data());
  }
  const int fork_error = errno;
  close(report[1]);
  if (child < 0) {
    close(report[0]);
    errno = fork_error;
    return -1;
  }
  // Also here, so that the group exists before we may signal it.
  if (request.own_group) setpgid(child, child);
  // Nothing comes before exec closes the pipe, unless a step failed.
  child_failure failed{};
  ssize_t got;
  while ((got = read(report[0], &failed, sizeof failed)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got != static_cast<ssize_t>(sizeof failed)) return child;
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  failed.step[sizeof failed.step - 1] = '\0';
  if (failed_step != nullptr) *failed_step = failed.step;
  errno = failed.error;
  return -1;
}

std::string spawn_failure_text(const std::string& name, const std::string& step, int error) {
  if (step == "exec") return "cannot run " + name + ": " + strerror(error);
  return "cannot start " + name + " (" + step + "): " + strerror(error);
}

void ignore_broken_pipes() {
  struct sigaction given {};
  sigaction(SIGPIPE, nullptr, &given);
  // Ignored already, it is left so for the children too, as exec would.
  if (given.sa_handler == SIG_IGN) return;
  pipe_default_in_child = true;
  signal(SIGPIPE, SIG_IGN);
}

void set_child_signal_mask(const sigset_t* mask) {
  child_mask_set = mask != nullptr;
  if (mask != nullptr) child_mask = *mask;
}

}  // namespace tulve_tool
