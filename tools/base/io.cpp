/*
 * Loops over pread and write until a whole file or buffer has gone through, so that callers see no
 * partial transfers or interrupted calls, only 0 or an errno. The two functions share no state.
 */
#include "base/io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace tulve_tool {

int read_file(const std::string& path, std::string& contents, size_t limit, bool from_end, bool* cut_short) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  contents.clear();
  off_t at = 0;
  struct stat status {};
  if (from_end && fstat(fd, &status) == 0 && status.st_size > static_cast<off_t>(limit))
    at = status.st_size - static_cast<off_t>(limit);
  // Starting past the first byte already means that something was left out.
  bool more = at > 0;
  char buffer[1 << 16];
  int error = 0;
  // Up to `limit`, and one byte beyond, which tells a file of exactly
  // `limit` bytes from a longer one.
  while (contents.size() <= limit) {
    const size_t wanted = contents.size() < limit ? std::min(sizeof buffer, limit - contents.size()) : 1;
    const ssize_t got = pread(fd, buffer, wanted, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    if (contents.size() == limit) {
      more = true;
      break;
    }
    contents.append(buffer, static_cast<size_t>(got));
    at += got;
  }
  close(fd);
  if (cut_short != nullptr) *cut_short = more;
  // What was read before an error stays in `contents`.
  return error;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = write(fd, bytes.data(), bytes.size());
    if (wrote > 0) {
      bytes.remove_prefix(static_cast<size_t>(wrote));
    } else if (wrote == 0) {
      // A write of nothing sets no errno; returning EIO keeps the loop from spinning.
      return EIO;
    } else if (errno == EAGAIN) {
      // Left non-blocking by whoever shares it: wait rather than fail.
      pollfd writable{fd, POLLOUT, 0};
      // The result of poll is not needed: the next write reports any real error.
      poll(&writable, 1, -1);
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace tulve_tool
