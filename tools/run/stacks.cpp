#include "run/stacks.h"

#include <algorithm>
#include <charconv>

#include "run/deadlock.h"
#include "text.h"

namespace tulve_tool {
namespace {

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

namespace {

constexpr std::string_view crash_heading_start = "crashed: thread ";

}  // namespace

std::string crash_stacks_heading(pid_t pid, pid_t tid, int signal) {
  return std::string(crash_heading_start) + std::to_string(tid) + " of process " + std::to_string(pid) +
         " took " + signal_short_name(signal) + "; its stacks as gdb found them there:\n\n";
}

pid_t crashing_thread(std::string_view stacks) {
  if (!stacks.starts_with(crash_heading_start)) return 0;
  const std::string_view number = stacks.substr(crash_heading_start.size());
  pid_t tid = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), tid);
  return error == std::errc() && end != number.data() ? tid : 0;
}

}  // namespace tulve_tool
