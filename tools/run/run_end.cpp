#include "run/run_end.h"

#include <string.h>
#include <unistd.h>

#include <string_view>

#include "base/io.h"

namespace tulve_tool {
namespace {

// The last `limit` bytes of a log still open (a nameless file, maybe),
// read through /proc so that its offset stays; nothing when it is not open.
int read_end(int fd, size_t limit, std::string& contents) {
  contents.clear();
  return fd < 0 ? 0 : read_file("/proc/self/fd/" + std::to_string(fd), contents, limit, true);
}

}  // namespace

std::optional<outcome> killed_as(kill_reason reason) {
  if (reason == kill_reason::timed_out) return outcome::hung;
  if (reason == kill_reason::deadlocked) return outcome::deadlocked;
  return std::nullopt;
}

failure read_evidence(const run_logs& logs, bool whole_error, logged_evidence& read) {
  int unread = read_end(logs.err, error_read_limit, read.standard_error);
  if (unread == 0 && whole_error) unread = read_end(logs.err, output_read_limit, read.whole_error);
  if (unread == 0) unread = read_end(logs.stacks, stacks_read_limit, read.stacks);
  if (unread != 0) return "cannot read the logs of " + logs.name + ": " + strerror(unread);
  return std::nullopt;
}

std::string first_line(int fd) {
  char first[201] = {};
  const ssize_t got = pread(fd, first, sizeof first - 1, 0);
  if (got <= 0) return {};
  std::string_view said(first, static_cast<size_t>(got));
  return std::string(said.substr(0, said.find('\n')));
}

}  // namespace tulve_tool
