#include "run/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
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

// What the child leaves for us when a step on its way to exec fails. It
// shares our memory until it has exec'd or exited, so it writes here
// directly and we read it once we resume.
struct child_failure {
  char step[16];
  int error;
  bool failed;
};

// Everything the child needs, made ready before it starts: it allocates
// nothing, takes no lock and calls only what is async-signal-safe.
struct child_plan {
  const process_request* request;
  pid_t parent;
  char** arguments;
  char** variables;
  // Our copy of request->inherited, which the child renumbers in place.
  std::pair<int, int>* inherited;
  size_t inherited_count;
  const sigset_t* ours;  // our mask, as the child was started
  // The mask it runs with, set_child_signal_mask's; nullptr: ours.
  const sigset_t* mask;
  child_failure failed;
};

// The child's stack: its steps are a few system calls deep.
constexpr size_t child_stack_size = 64 * 1024;

[[noreturn]] __attribute__((no_sanitize("address"))) void child_fails(child_plan& plan, const char* step) {
  plan.failed.error = errno;
  size_t i = 0;
  for (; step[i] != '\0' && i + 1 < sizeof plan.failed.step; ++i) plan.failed.step[i] = step[i];
  plan.failed.step[i] = '\0';
  plan.failed.failed = true;
  _exit(exit_tool_error);
}

// The child's steps, each checked; never returns. It runs in our memory,
// on a stack of its own, every signal blocked until its last steps: signals
// that we handle are put back to their default actions first, so that no
// handler of ours runs in it.
__attribute__((no_sanitize("address"))) int become(void* argument) {
  child_plan& plan = *static_cast<child_plan*>(argument);
  const process_request& request = *plan.request;
  for (int each = 1; each < NSIG; ++each) {
    struct sigaction action;
    if (sigaction(each, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) continue;
    action.sa_handler = SIG_DFL;
    action.sa_flags = 0;
    sigaction(each, &action, nullptr);
  }
  if (request.own_group) {
    if (setpgid(0, 0) != 0) child_fails(plan, "setpgid");
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fails(plan, "prctl");
    // If the supervisor was killed meanwhile, the death signal was never
    // armed for it.
    if (getppid() != plan.parent) _exit(exit_tool_error);
  }
  // Without Yama there is nothing to allow (EINVAL).
  if (request.tracer > 0 && prctl(PR_SET_PTRACER, static_cast<unsigned long>(request.tracer)) != 0 &&
      errno != EINVAL)
    child_fails(plan, "prctl");
  if (request.no_core_dumps) {
    rlimit core{};
    if (getrlimit(RLIMIT_CORE, &core) != 0) child_fails(plan, "getrlimit");
    core.rlim_cur = core.rlim_max = core.rlim_max < 1 ? core.rlim_max : 1;
    if (setrlimit(RLIMIT_CORE, &core) != 0) child_fails(plan, "setrlimit");
  }
  // Parallel runs cannot share our terminal's input.
  const int in_fd = request.keep_stdin   ? -1
                    : request.in_fd >= 0 ? request.in_fd
                                         : open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (!request.keep_stdin && in_fd < 0) child_fails(plan, "open");
  // Out of the way of the numbers they are given, first.
  for (size_t i = 0; i < plan.inherited_count; ++i) {
    int& ours = plan.inherited[i].first;
    ours = fcntl(ours, F_DUPFD_CLOEXEC, 10);
    if (ours < 0) child_fails(plan, "fcntl");
  }
  // dup2 leaves the copy open across exec.
  if (in_fd >= 0 && dup2(in_fd, STDIN_FILENO) < 0) child_fails(plan, "dup2");
  if (request.out_fd >= 0 && dup2(request.out_fd, STDOUT_FILENO) < 0) child_fails(plan, "dup2");
  if (request.err_fd >= 0 && dup2(request.err_fd, STDERR_FILENO) < 0) child_fails(plan, "dup2");
  for (size_t i = 0; i < plan.inherited_count; ++i) {
    if (dup2(plan.inherited[i].first, plan.inherited[i].second) < 0) child_fails(plan, "dup2");
  }
  if (!request.directory.empty() && chdir(request.directory.c_str()) != 0) child_fails(plan, "chdir");
  // It runs with our mask, which it may change itself.
  if (request.before_exec) {
    if (sigprocmask(SIG_SETMASK, plan.ours, nullptr) != 0) child_fails(plan, "sigprocmask");
    request.before_exec();
  }
  if (pipe_default_in_child) signal(SIGPIPE, SIG_DFL);
  const sigset_t* mask = plan.mask != nullptr ? plan.mask : request.before_exec ? nullptr : plan.ours;
  if (mask != nullptr && sigprocmask(SIG_SETMASK, mask, nullptr) != 0) child_fails(plan, "sigprocmask");
  execve(request.file.c_str(), plan.arguments, plan.variables);
  child_fails(plan, "exec");
}

}  // namespace

pid_t spawn(const process_request& request, std::string* failed_step) {
  if (failed_step != nullptr) *failed_step = "fork";
  // execve takes them as not const but changes nothing.
  std::vector<char*> arguments;
  arguments.reserve(request.argv.size() + 1);
  for (const auto& each : request.argv) arguments.push_back(const_cast<char*>(each.c_str()));
  arguments.push_back(nullptr);
  std::vector<char*> variables;
  variables.reserve(request.environment->size() + 1);
  for (const auto& each : *request.environment) variables.push_back(const_cast<char*>(each.c_str()));
  variables.push_back(nullptr);
  std::vector<std::pair<int, int>> inherited = request.inherited;

  sigset_t all, ours;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &ours);
  child_plan plan{};
  plan.request = &request;
  plan.parent = getpid();
  plan.arguments = arguments.data();
  plan.variables = variables.data();
  plan.inherited = inherited.data();
  plan.inherited_count = inherited.size();
  plan.ours = &ours;
  plan.mask = child_mask_set ? &child_mask : nullptr;
  // The child borrows our memory and this stack until it has exec'd or
  // exited, and we wait for that: no copy of our page tables is made, so
  // that starting a process costs the same whatever our size.
  alignas(64) unsigned char stack[child_stack_size];
  const pid_t child = clone(become, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &ours, nullptr);
  if (child < 0) {
    errno = clone_error;
    return -1;
  }
  if (!plan.failed.failed) return child;
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (failed_step != nullptr) *failed_step = plan.failed.step;
  errno = plan.failed.error;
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
