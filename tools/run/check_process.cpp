/*
 * Turns an ended run into a second supervised process, the user's shell check. start_check opens
 * the check's log, reopens the run's two logs for reading, has check_request describe the shell,
 * and hands the whole to the supervisor. The copies made for the start are closed on both
 * outcomes, while the caller's logs are emptied only after a successful one.
 */
#include "run/check_process.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace tulve_tool {
namespace {

// The descriptors the check finds the run's logs on.
constexpr int check_stdout_fd = 3;
constexpr int check_stderr_fd = 4;

}  // namespace

int shell_status(int wait_status) {
  // Expects the status of a process that has ended: exit(3) gives 3, and death by SIGKILL (9)
  // gives 137.
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

process_request check_request(const std::string& check, const std::vector<std::string>& base_environment,
                              int wait_status, int output_fd, int out_log, int err_log, int report_fd,
                              std::vector<std::string>& environment) {
  environment = base_environment;
  // Inherited entries go first, so that each name occurs once and the check can't read an outer
  // run's value. The "=" is part of the match, which spares longer names that merely begin alike.
  for (const char* name : {"TULVE_RUN_STDOUT=", "TULVE_RUN_STDERR=", "TULVE_RUN_STATUS="}) {
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(name); });
  }
  environment.push_back("TULVE_RUN_STDOUT=/dev/fd/" + std::to_string(check_stdout_fd));
  environment.push_back("TULVE_RUN_STDERR=/dev/fd/" + std::to_string(check_stderr_fd));
  environment.push_back("TULVE_RUN_STATUS=" + std::to_string(shell_status(wait_status)));
  process_request request;
  request.file = "/bin/sh";
  request.argv = {"sh", "-c", check};
  request.environment = &environment;
  request.in_fd = output_fd;
  request.out_fd = report_fd;
  request.err_fd = report_fd;
  request.inherited = {{out_log, check_stdout_fd}, {err_log, check_stderr_fd}};
  return request;
}

failure start_check(supervisor& watcher, log_store& store, const std::string& check,
                    const std::vector<std::string>& base_environment, std::optional<steady::duration> timeout,
                    const job& run, int wait_status, run_logs& logs, int& copy_fd, pid_t& pid) {
  if (failure failed = store.open_check(logs)) {
    close(copy_fd);
    copy_fd = -1;
    return failed;
  }
  // Reopening through /proc gives a new file description with its own access mode and an offset of
  // 0; dup would share the writable one and its position.
  const auto read_only = [](int fd) {
    return open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  };
  int out_log = read_only(logs.out);
  int err_log = read_only(logs.err);
  std::vector<std::string> environment;
  watched_start start;
  start.run = run;
  start.is_check = true;
  start.request =
      check_request(check, base_environment, wait_status, copy_fd, out_log, err_log, logs.check, environment);
  start.logs = logs;
  start.timeout = timeout;
  pid = out_log >= 0 && err_log >= 0 ? watcher.start(start) : -1;
  // Taken before the closes below, which may overwrite errno.
  const int error = errno;
  // The check has its copies; ours of the output go whether it started or
  // not.
  for (int* fd : {&out_log, &err_log, &copy_fd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (pid < 0) return std::string("cannot start the check: ") + strerror(error);
  logs = {};
  return std::nullopt;
}

}  // namespace tulve_tool
