/*
 * Turns a waitpid status into a run's outcome and counts the library's lines that a splitter hands
 * over. For calls_from, split_file passes part of a log through a counter whose map is local and
 * dropped afterwards.
 */
#include "judge/classify.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

namespace tulve_tool {

void classify(run_record& run, int status, std::optional<outcome> killed_as) {
  if (killed_as && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    run.result = *killed_as;
  } else if (WIFEXITED(status)) {
    run.exit_status = WEXITSTATUS(status);
    run.result = run.exit_status == 0 ? outcome::passed : outcome::failed;
  } else {
    run.signal = WTERMSIG(status);
    run.result = outcome::crashed;
  }
}

void library_counter::library(std::string_view line) {
  if (line.starts_with(call_prefix)) {
    // pthread_create is counted from the line of the thread it made.
    const std::string_view name = line.substr(call_prefix.size());
    if (name != "pthread_create") {
      ++calls_[std::string(name)];
      // Kept apart from the map, which may already hold the counts of other runs.
      ++own_calls_;
    }
  } else if (line.starts_with(thread_start_prefix)) {
    ++calls_["pthread_create"];
    ++own_calls_;
  } else if (line == spurious_return_line) {
    ++spurious_returns_;
  }
}

long long calls_from(int fd, off_t from, off_t until, off_t most) {
  std::map<std::string, long long> calls;
  long long spurious = 0;
  library_counter counter(calls, spurious);
  // From 100 until 1000 with most 300, reading starts at 700; with most 2000 it starts at 100.
  if (!split_file(fd, counter, true, std::max(from, until - most), until)) return -1;
  return counter.calls();
}

}  // namespace tulve_tool
