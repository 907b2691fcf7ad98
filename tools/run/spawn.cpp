#include "run/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "message.h"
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
                                            const std::string& crash_catcher, const std::string& channel_entry) {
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
  // Last, so that what the program's own preloads install comes first;
  // native runs stay free of anything of ours.
  if (preloaded && !crash_catcher.empty()) {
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

pid_t spawn(const process_request& request) {
  std::vector<std::string> argv = request.argv;
  std::vector<std::string> environment = *request.environment;
  std::vector<char*> arguments = c_strings(argv);
  std::vector<char*> variables = c_strings(environment);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child != 0) {
    // Also here, so that the group exists before we may signal it.
    if (child > 0 && request.own_group) setpgid(child, child);
    return child;
  }
  if (request.own_group) {
    setpgid(0, 0);
    // If the supervisor died between fork and here, the death signal was
    // never armed for it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(exit_tool_error);
  }
  if (request.any_tracer) prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
  if (request.no_core_dumps) {
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = std::min<rlim_t>(1, core.rlim_max);
    setrlimit(RLIMIT_CORE, &core);
  }
  // Parallel runs cannot share our terminal's input.
  const int in_fd = request.keep_stdin   ? -1
                    : request.in_fd >= 0 ? request.in_fd
                                         : open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Out of the way of the numbers they are given, first.
  std::vector<std::pair<int, int>> inherited = request.inherited;
  for (auto& [ours, theirs] : inherited) ours = fcntl(ours, F_DUPFD_CLOEXEC, 10);
  if (in_fd >= 0) dup2(in_fd, STDIN_FILENO);  // dup2 leaves the copy open across exec
  if (request.out_fd >= 0) dup2(request.out_fd, STDOUT_FILENO);
  if (request.err_fd >= 0) dup2(request.err_fd, STDERR_FILENO);
  for (const auto& [ours, theirs] : inherited) {
    if (ours >= 0) dup2(ours, theirs);
  }
  if (!request.directory.empty() && chdir(request.directory.c_str()) != 0) {
    const int failed = errno;
    error("cannot enter the working directory " + request.directory + " of " +
          (request.name.empty() ? request.file : request.name) + ": " + strerror(failed));
    _exit(exit_status_for_exec_error(failed));
  }
  if (request.before_exec) request.before_exec();
  if (pipe_default_in_child) signal(SIGPIPE, SIG_DFL);
  if (child_mask_set) sigprocmask(SIG_SETMASK, &child_mask, nullptr);
  execve(request.file.c_str(), arguments.data(), variables.data());
  const int failed = errno;
  error("cannot run " + (request.name.empty() ? request.file : request.name) + ": " + strerror(failed));
  _exit(exit_status_for_exec_error(failed));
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
