/*
 * Opens, names and removes each run's log files and temporary directory, in one of two modes that
 * prepare() picks and named_ records. With named_ set, logs are created under their paths and
 * unlinked when unwanted; otherwise they exist only as descriptors until keep() links or copies
 * them into a directory made on first need. After prepare(), a run_logs is filled by the open
 * calls and ends in keep() or discard(), which close its descriptors and reset them to -1. Run
 * directories found untouched go to spare_, from which open_directory() takes first.
 */
#include "run/run_logs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/io.h"

namespace tulve_tool {
namespace {

namespace fs = std::filesystem;

std::string describe_error(const std::string& what, int error) { return what + ": " + strerror(error); }

// `heading` written before what the file holds; 0 or the errno.
int put_first(int fd, const std::string& heading) {
  std::string contents;
  // Opening through /proc gives the reader an offset of its own, so it starts at the first byte
  // wherever writing through fd has stopped.
  if (const int failed = read_file("/proc/self/fd/" + std::to_string(fd), contents); failed != 0)
    return failed;
  if (lseek(fd, 0, SEEK_SET) != 0) return errno;
  // The old bytes are written again after the heading, so the result is never shorter than the
  // file was and needs no truncating.
  return write_all(fd, heading + contents);
}

// The -1 left behind makes a second call do nothing; closing the old number again could hit a
// descriptor opened since.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A nameless file in `directory`. O_TMPFILE where the file system has it;
// elsewhere a file removed as soon as it is made.
int open_nameless(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  // Only these errors lead to the fallback, EISDIR being the answer of a kernel that does not know
  // O_TMPFILE. Others, such as ENOENT for a missing directory, go back as -1 with errno set for
  // the caller's message.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = directory + "/.pthreads-tulve-XXXXXX";
  const int made = mkostemp(name.data(), O_CLOEXEC);
  if (made >= 0) unlink(name.c_str());
  return made;
}

// Names the open file `path`: a link where possible (an O_TMPFILE file on
// the same file system), a copy otherwise. Returns 0 or an errno.
int give_name(int fd, const std::string& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // AT_SYMLINK_FOLLOW makes the link point at the open file and not at the /proc entry. A file
  // that open_nameless() had to unlink cannot be linked again, so it takes the copy below.
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  // With O_EXCL a file already at `path` is an error and is never overwritten, just as with
  // linkat.
  const int copy = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (copy < 0) return errno;
  char buffer[64 * 1024];
  off_t at = 0;
  int error = 0;
  for (;;) {
    // The position is kept in `at`, so the copy starts at byte 0 wherever the offset of fd stands.
    const ssize_t got = pread(fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    at += got;
    error = write_all(copy, std::string_view(buffer, static_cast<size_t>(got)));
    if (error != 0) break;
  }
  if (close(copy) != 0 && error == 0) error = errno;
  if (error != 0) unlink(path.c_str());
  return error;
}

// A failed fstat counts as not empty, so that a log is kept rather than dropped when its size is
// unknown.
bool is_empty_file(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && status.st_size == 0;
}

// Whether the run's directory is as it was given to it: the same
// directory, ours alone, and empty.
bool left_as_given(const run_logs& logs) {
  // Everything below is checked through this one descriptor, so the identity and the listing
  // belong to the same directory even if the path changes meanwhile. A symbolic link put in its
  // place fails to open.
  const int fd = ::open(logs.directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status;
  bool as_given = fstat(fd, &status) == 0 && status.st_dev == logs.directory_device &&
                  status.st_ino == logs.directory_inode && status.st_uid == geteuid() &&
                  (status.st_mode & 07777) == 0700;
  alignas(8) char entries[1024];
  while (as_given) {
    const long got = syscall(SYS_getdents64, fd, entries, sizeof entries);
    if (got <= 0) {
      // 0 is the end of the listing, reached only if nothing but "." and ".." was seen; an error
      // counts as not empty.
      as_given = got == 0;
      break;
    }
    // glibc's dirent64 is the kernel's record.
    for (long at = 0; at < got && as_given;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      as_given = strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0;
      at += entry->d_reclen;
    }
  }
  close(fd);
  return as_given;
}

}  // namespace

log_store::~log_store() {
  // rmdir removes only empty directories, so anything that has appeared in a spare one since
  // stays.
  for (const auto& each : spare_) rmdir(each.path.c_str());
  // A directory of ours that ends up empty is only clutter.
  if (!named_ && !directory_.empty()) rmdir(directory_.c_str());
}

failure log_store::prepare(const std::string& keep_directory) {
  std::error_code error;
  const char* temporary = getenv("TMPDIR");
  // Set in both modes: the runs' own directories are made here even when the logs go to a --keep
  // directory.
  temporary_ = temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
  if (keep_directory.empty()) {
    scratch_ = temporary_;
    // Found out now rather than at the first run.
    const int probe = open_nameless(scratch_);
    if (probe < 0) return describe_error("cannot write logs in " + scratch_, errno);
    close(probe);
    return std::nullopt;
  }
  const fs::path directory = keep_directory;
  if (fs::exists(directory, error)) {
    if (!fs::is_directory(directory, error)) return "--keep " + directory.string() + ": not a directory";
    // Logs of an earlier stress run would mix with these ones.
    if (!fs::is_empty(directory, error)) return "--keep " + directory.string() + ": directory is not empty";
  } else if (!fs::create_directories(directory, error)) {
    return "--keep " + directory.string() + ": " + error.message();
  }
  directory_ = fs::absolute(directory, error).lexically_normal().string();
  // Normalizing keeps a trailing slash: "logs/" under /work becomes "/work/logs/" and is cut to
  // "/work/logs". The size check leaves a bare "/" whole.
  if (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
  named_ = true;
  return std::nullopt;
}

failure log_store::open_file(const std::string& name, int& fd) {
  if (named_) {
    const std::string path = directory_ + "/" + name;
    // O_EXCL makes a name already taken an error, so two runs cannot write to the same log.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    return fd >= 0 ? failure() : describe_error("cannot create the log " + path, errno);
  }
  fd = open_nameless(scratch_);
  return fd >= 0 ? failure() : describe_error("cannot create a log in " + scratch_, errno);
}

failure log_store::open(run_logs& logs) {
  // Both logs or neither: if the second fails, discard() closes and removes the first, and also
  // gives up the run's directory if it has one.
  failure error = open_file(logs.name + ".out", logs.out);
  if (!error) error = open_file(logs.name + ".err", logs.err);
  if (error) discard(logs);
  return error;
}

failure log_store::open_stacks(run_logs& logs) { return open_file(logs.name + ".stacks", logs.stacks); }

failure log_store::open_check(run_logs& logs) { return open_file(logs.name + ".check", logs.check); }

failure log_store::open_directory(run_logs& logs) {
  if (!spare_.empty()) {
    logs.directory = std::move(spare_.back().path);
    logs.directory_device = spare_.back().device;
    logs.directory_inode = spare_.back().inode;
    spare_.pop_back();
    return std::nullopt;
  }
  std::string name = temporary_ + "/pthreads-tulve-run-XXXXXX";
  if (mkdtemp(name.data()) == nullptr)
    return describe_error("cannot create a run's temporary directory in " + temporary_, errno);
  struct stat status;
  if (stat(name.c_str(), &status) != 0) {
    // Saved first, since rmdir may change errno.
    const int error = errno;
    rmdir(name.c_str());
    return describe_error("cannot create a run's temporary directory in " + temporary_, error);
  }
  logs.directory = name;
  logs.directory_device = status.st_dev;
  logs.directory_inode = status.st_ino;
  return std::nullopt;
}

failure log_store::open_scratch(int& fd) {
  // The descriptor is not part of a run_logs, so neither keep() nor discard() closes it; that is
  // left to the caller.
  const std::string& place = named_ ? directory_ : scratch_;
  fd = open_nameless(place);
  return fd >= 0 ? failure() : describe_error("cannot create a file in " + place, errno);
}

failure log_store::make_directory() {
  std::string name = scratch_ + "/pthreads-tulve-XXXXXX";
  if (mkdtemp(name.data()) == nullptr)
    return describe_error("cannot create a log directory in " + scratch_, errno);
  directory_ = name;
  return std::nullopt;
}

// The run's directory beside its logs, when it holds anything; where it is
// kept, or empty when it is not.
std::string log_store::keep_directory(run_logs& logs) {
  if (logs.directory.empty()) return {};
  std::error_code error;
  // An empty directory stays in logs.directory for release_directory() to deal with. If it cannot
  // be examined, it is treated as holding something.
  if (fs::is_empty(logs.directory, error) && !error) return {};
  const std::string beside = directory_ + "/" + logs.name + ".tmp";
  if (rename(logs.directory.c_str(), beside.c_str()) == 0) {
    logs.directory.clear();
    return beside;
  }
  // Another file system: left where it was made.
  std::string kept;
  // Taking the path out of logs matters: release_directory() would otherwise delete the directory
  // just reported as kept.
  kept.swap(logs.directory);
  return kept;
}

failure log_store::keep(run_logs& logs, bool with_stacks, const std::string& stacks_heading, bool& has_stacks,
                        bool& has_check, std::string& kept_directory) {
  // Kept without it, should it not be written: the stacks are still there.
  failure heading_failed;
  if (with_stacks && logs.stacks >= 0 && !stacks_heading.empty()) {
    if (const int failed = put_first(logs.stacks, stacks_heading + "\n"); failed != 0)
      heading_failed = describe_error("cannot write the cycle into the stacks of " + logs.name, failed);
  }
  // Measured after the heading is written, so stacks that were empty are kept too once they have a
  // heading.
  has_stacks = with_stacks && logs.stacks >= 0 && !is_empty_file(logs.stacks);
  has_check = logs.check >= 0 && !is_empty_file(logs.check);
  kept_directory.clear();
  if (named_) {
    // Moved before release_directory(), which would delete a directory with files in it;
    // afterwards only an empty one is left for it to handle.
    kept_directory = keep_directory(logs);
    release_directory(logs);
    if (logs.stacks >= 0 && !has_stacks) unlink((directory_ + "/" + logs.name + ".stacks").c_str());
    if (logs.check >= 0 && !has_check) unlink((directory_ + "/" + logs.name + ".check").c_str());
    close_fd(logs.out);
    close_fd(logs.err);
    close_fd(logs.stacks);
    close_fd(logs.check);
    return heading_failed;
  }
  failure error;
  // Made once and shared by the later runs, whose names keep their logs apart.
  if (directory_.empty()) error = make_directory();
  if (!error) kept_directory = keep_directory(logs);
  for (const auto& [fd, suffix] :
       {std::pair{logs.out, ".out"}, {logs.err, ".err"}, {logs.stacks, ".stacks"}, {logs.check, ".check"}}) {
    // After the first error no further log is named; those named before it stay.
    if (error || fd < 0 || (fd == logs.stacks && !has_stacks) || (fd == logs.check && !has_check)) continue;
    const std::string path = directory_ + "/" + logs.name + suffix;
    if (const int failure = give_name(fd, path); failure != 0)
      error = describe_error("cannot keep the log " + path, failure);
  }
  // Here this only closes the files: without named_ nothing is unlinked, so the links and copies
  // just made remain, while logs given no name vanish.
  discard(logs);
  return error ? error : heading_failed;
}

void log_store::release_directory(run_logs& logs) {
  if (logs.directory.empty()) return;
  // Reused only when its identity, owner, mode and emptiness all still hold, so a run that did no
  // more than chmod its directory has it removed.
  if (left_as_given(logs)) {
    spare_.push_back({std::move(logs.directory), logs.directory_device, logs.directory_inode});
    logs.directory.clear();
    return;
  }
  // Links in it are removed, not followed.
  std::error_code ignored;
  fs::remove_all(logs.directory, ignored);
  logs.directory.clear();
}

// Can follow a partial open, since descriptors at -1 are skipped; a log that failed to open is not
// unlinked, as its name may belong to another file.
void log_store::discard(run_logs& logs) {
  release_directory(logs);
  if (named_) {
    for (const auto& [fd, suffix] : {std::pair{logs.out, ".out"},
                                     {logs.err, ".err"},
                                     {logs.stacks, ".stacks"},
                                     {logs.check, ".check"}}) {
      if (fd >= 0) unlink((directory_ + "/" + logs.name + suffix).c_str());
    }
  }
  close_fd(logs.out);
  close_fd(logs.err);
  close_fd(logs.stacks);
  close_fd(logs.check);
}

}  // namespace tulve_tool
