// The gdb that shows a hung run's stacks: every thread of every process of
// its group.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "run/spawn.h"

namespace tulve_tool {

// gdb printing every thread's stack of every process in the group, into
// `fd`.
process_request stack_dump_request(const std::string& gdb, pid_t group,
                                   const std::vector<std::string>& environment, int fd);

}  // namespace tulve_tool
