#include "report/ending.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "base/io.h"
#include "base/message.h"
#include "base/text.h"

namespace tulve_tool {

failure open_junit_file(const std::string& path, int& fd) {
  fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "--junit " + path + ": " + strerror(errno);
  return std::nullopt;
}

int write_ending(const ending& what) {
  int status = runs_status(*what.all);
  if (const int failed = write_all(STDOUT_FILENO, format_summary(*what.all, what.summary)); failed != 0)
    status = error(std::string("cannot write the summary: ") + strerror(failed));
  if (what.junit_fd >= 0) {
    if (const int failed = write_junit_file(what.junit_fd, *what.all, what.junit); failed != 0)
      status = error("--junit " + what.junit_file + ": " + strerror(failed));
  }
  return status;
}

}  // namespace tulve_tool
