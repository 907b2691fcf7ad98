/*
 * Keeps the command's side of a datagram socket pair on which crashing runs announce themselves.
 * open() has to succeed first: it makes the pair and picks the descriptor number that
 * environment_entry() then advertises to runs. next() afterwards takes queued records one at a
 * time, together with the socket each crash passes along.
 */
#include "crash_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "crash_request.h"

namespace tulve_tool {

std::optional<std::string> find_crash_catcher(const std::string& library) {
  // For /opt/lib/libx.so this looks in /opt/lib; a bare file name has an empty parent, so the
  // current directory is searched.
  const std::string candidate =
      (std::filesystem::path(library).parent_path() / crash_catcher_file_name).string();
  if (access(candidate.c_str(), R_OK) != 0) return std::nullopt;
  return candidate;
}

crash_channel::~crash_channel() {
  for (const int fd : {receiving_, sending_}) {
    if (fd >= 0) close(fd);
  }
}

failure crash_channel::open() {
  int ends[2];
  // Datagrams keep record boundaries, so one receive yields one request even when several runs
  // send on the shared end.
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0)
    return std::string("cannot make the channel for crash stacks: ") + strerror(errno);
  receiving_ = ends[0];
  sending_ = ends[1];
  // Out of the way of the numbers a program uses first, yet below the
  // limit it inherits and below select()'s.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // A limit of 4096 gives 1023 and one of 256 gives 255; a limit of 20 gives 19, which is refused
  // below.
  run_number_ = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1024)) - 1;
  // The owner is set before O_ASYNC, since SIGIO needs a process to go to.
  if (fcntl(receiving_, F_SETOWN, getpid()) != 0 ||
      fcntl(receiving_, F_SETFL, fcntl(receiving_, F_GETFL) | O_NONBLOCK | O_ASYNC) != 0 ||
      run_number_ < 20) {
    const int error = errno;
    close(receiving_);
    close(sending_);
    // Back to -1, so that is_open() says no and the destructor doesn't close these numbers again.
    receiving_ = sending_ = -1;
    return std::string("cannot make the channel for crash stacks: ") + strerror(error);
  }
  return std::nullopt;
}

std::string crash_channel::environment_entry() const {
  return std::string(crash_channel_variable) + "=" + std::to_string(run_number_);
}

std::optional<crash_channel::request> crash_channel::next() {
  if (receiving_ < 0) return std::nullopt;
  // Interrupted receives and dropped records go round again. Several arrivals may merge into one
  // SIGIO, so a caller has to repeat next() until it returns nothing.
  for (;;) {
    crash_request record{};
    iovec data{&record, sizeof record};
    union {
      char bytes[CMSG_SPACE(sizeof(int))];
      cmsghdr align;
    } control{};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    // Close-on-exec from the moment of arrival: a copy inherited by another run would keep the
    // socket open after we close ours, and the crashed process would stay stopped.
    const ssize_t got = recvmsg(receiving_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    request found;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
          header->cmsg_len == CMSG_LEN(sizeof(int))) {
        memcpy(&found.reply, CMSG_DATA(header), sizeof(int));
      }
    }
    // Whatever is malformed is dropped; its sender, if it waits, is let go.
    // A notice comes without a socket.
    const bool notice = record.signal < 0 && found.reply < 0;
    // Signal 11 without a socket is dropped, while -11 without one passes as a notice.
    if (got != sizeof record || (found.reply < 0 && !notice) || (notice && found.reply >= 0) ||
        (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
      if (found.reply >= 0) close(found.reply);
      continue;
    }
    found.pid = record.pid;
    found.tid = record.tid;
    found.signal = record.signal;
    return found;
  }
}

}  // namespace tulve_tool
