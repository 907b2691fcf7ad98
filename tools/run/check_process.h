// The user's check of a run's output (--check): a shell given the
// program's own output on its standard input and the run's logs and status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/message.h"
#include "base/slice.h"
#include "run/run_logs.h"
#include "run/spawn.h"
#include "run/supervisor.h"

namespace tulve_tool {

// The status of a run as a shell's $? shows it: the exit status, or 128 +
// the signal's number.
int shell_status(int wait_status);

// `sh -c CHECK` with the program's output on standard input, the run's logs
// open as descriptors 3 (stdout) and 4 (stderr), and their names and the
// run's status in TULVE_RUN_STDOUT, TULVE_RUN_STDERR and TULVE_RUN_STATUS.
// `environment` is filled in and must outlive the request.
process_request check_request(const std::string& check, const std::vector<std::string>& base_environment,
                              int wait_status, int output_fd, int out_log, int err_log, int report_fd,
                              std::vector<std::string>& environment);

// Starts the check of an ended run under `watcher`: `copy_fd` (the
// program's own output) on its standard input, the run's logs read-only,
// so that the check cannot change the logs that are kept, and what it
// prints in the run's check log. `copy_fd` is closed whether it started or
// not; once it has, the logs go with it and `pid` is its.
failure start_check(supervisor& watcher, log_store& store, const std::string& check,
                    const std::vector<std::string>& base_environment, std::optional<steady::duration> timeout,
                    const job& run, int wait_status, run_logs& logs, int& copy_fd, pid_t& pid);

}  // namespace tulve_tool
