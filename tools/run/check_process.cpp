#include "run/check_process.h"

#include <sys/wait.h>

#include <algorithm>

namespace tulve_tool {
namespace {

// The descriptors the check finds the run's logs on.
constexpr int check_stdout_fd = 3;
constexpr int check_stderr_fd = 4;

}  // namespace

int shell_status(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

process_request check_request(const std::string& check, const std::vector<std::string>& base_environment,
                              int wait_status, int output_fd, int out_log, int err_log, int report_fd,
                              std::vector<std::string>& environment) {
  environment = base_environment;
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

}  // namespace tulve_tool
