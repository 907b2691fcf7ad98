/*
 * Reads whole files and writes whole buffers through plain descriptors, going on after interrupted
 * or partial calls; both functions return 0 or an errno value.
 */
#include "io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tulve_tool {

int read_file(const std::string& path, std::string& contents) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  contents.clear();
  char buffer[1 << 16];
  int error = 0;
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // Kept before close, which may change errno; what was read until then stays in the string.
    if (got < 0) error = errno;
    if (got <= 0) break;
    contents.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return error;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = write(fd, bytes.data(), bytes.size());
    if (wrote > 0) {
      bytes.remove_prefix(static_cast<size_t>(wrote));
    } else if (wrote == 0) {
      // A write of nothing sets no errno, and trying again could loop forever.
      return EIO;
    } else if (errno == EAGAIN) {
      // Left non-blocking by whoever shares it: wait rather than fail.
      pollfd writable{fd, POLLOUT, 0};
      poll(&writable, 1, -1);
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace tulve_tool
