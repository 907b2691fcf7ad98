// The gdb that shows a run's stacks, when it hangs or crashes: every thread
// of every process of its group.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "run/spawn.h"

namespace tulve_tool {

// The environment gdb runs in: ours without LD_PRELOAD, in the C locale,
// since what it prints is read as English.
std::vector<std::string> gdb_environment();

// gdb printing every thread's stack of every process in the group, into
// `fd`.
process_request stack_dump_request(const std::string& gdb, pid_t group,
                                   const std::vector<std::string>& environment, int fd);

// The first lines of a crashed run's stacks, before gdb's, naming the
// thread that took the signal; and that thread's id read back, or 0.
std::string crash_stacks_heading(pid_t pid, pid_t tid, int signal);
pid_t crashing_thread(std::string_view stacks);
// The heading of the stacks of a crash in another process of the run (a
// child it forked), which are kept apart from the run's own crash.
std::string child_crash_stacks_heading(pid_t pid, pid_t tid, int signal);

// A crash's stacks as the reader wants them: after the heading, the thread
// `tid` that took the signal, starting at the frame that took it (the
// catcher's frames and the signal frame above it left out, the rest
// numbered from #0), then gdb's output as it was, without that thread.
// Unchanged when the thread is not found.
std::string crashing_thread_first(std::string_view stacks, pid_t tid);

// The same, done to the part of the file open at `fd` from `from` on; 0
// or an errno.
int put_crashing_thread_first(int fd, pid_t tid, off_t from = 0);

// Moves the part of the file from `from` to its end to its start; 0 or an
// errno.
int put_last_part_first(int fd, off_t from);

}  // namespace tulve_tool
