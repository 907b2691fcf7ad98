/*
 * Starts a program in a child process with chosen libraries preloaded, collects its output and
 * reports how it ended. run_host does the work: it opens temporary files and an output channel,
 * forks, then alternates between checking for the child's exit and draining its pipe or terminal
 * until the deadline. Files are read back only once the host has ended. under_library builds the
 * host_run for it, turning names into build-tree paths, and the text helpers split, count and
 * print what came back.
 */
#include "host_run.h"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace tulve_test {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The separator goes in only once something has been joined: "a" and "b" with ':' give "a:b", and
// no parts give an empty string.
std::string join(const std::vector<std::string>& parts, char separator) {
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += separator;
    joined += part;
  }
  return joined;
}

// mkstemp writes the chosen name over the X's, so path is set only after the call. The caller
// closes the descriptor and unlinks the file.
int temporary_file(std::string& path) {
  char name[] = "/tmp/tulve-host-XXXXXX";
  const int fd = mkstemp(name);
  path = name;
  return fd;
}

// The descriptor that becomes the host's standard output, and for a pipe or a
// terminal the one we read it from (-1 for a file).
struct output_channel {
  int host_end = -1;
  int our_end = -1;
};

// A failed pipe2 or openpty leaves both ends at -1, which run_host detects by host_end. For a file
// the caller's own descriptor is handed back, not a duplicate.
output_channel open_output(output_to kind, int file_fd) {
  output_channel channel;
  if (kind == output_to::file) {
    channel.host_end = file_fd;
  } else if (kind == output_to::pipe) {
    int ends[2];
    // pipe2 puts the read end first, hence the swap. Close-on-exec keeps the host from inheriting
    // the two original descriptors.
    if (pipe2(ends, O_CLOEXEC) == 0) channel = {ends[1], ends[0]};
  } else {
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
      // Raw: no "\r" added before each newline, and nothing echoed.
      termios mode;
      tcgetattr(slave, &mode);
      cfmakeraw(&mode);
      tcsetattr(slave, TCSANOW, &mode);
      fcntl(master, F_SETFD, FD_CLOEXEC);
      fcntl(slave, F_SETFD, FD_CLOEXEC);
      channel = {slave, master};
    }
  }
  return channel;
}

// Appends what the host has written so far, waiting up to `wait_ms` for
// more. False once no writer is left: end of file on a pipe, EIO on a
// terminal whose other side is closed.
bool read_output(int fd, std::string& out, int wait_ms) {
  pollfd ready{fd, POLLIN, 0};
  // A time-out and a poll error both count as "still open"; the caller's deadline is what ends the
  // loop.
  if (poll(&ready, 1, wait_ms) <= 0) return true;
  char chunk[4096];
  const ssize_t got = read(fd, chunk, sizeof chunk);
  if (got > 0) out.append(chunk, static_cast<size_t>(got));
  return got > 0 || (got < 0 && errno == EINTR);
}

}  // namespace

// run.argv must hold at least the program's path, since execv does not search PATH. If no channel
// can be opened, nothing is started: exit_status stays -1 and err says why.
host_result run_host(const host_run& run) {
  std::string out_path, err_path;
  const int out_fd = temporary_file(out_path);
  const int err_fd = temporary_file(err_path);
  host_result result;
  const output_channel output = open_output(run.output, out_fd);
  if (output.host_end < 0) {
    result.err = std::string("cannot open the host's output: ") + strerror(errno);
    close(out_fd);
    close(err_fd);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return result;
  }

  const pid_t child = fork();
  if (child == 0) {
    // Done here and again in the parent, so that the group exists whichever process runs first.
    // The kill at the deadline signals the whole group, descendants included.
    setpgid(0, 0);
    // The copy dup2 makes does not carry close-on-exec, so it survives execv while the original is
    // closed.
    dup2(output.host_end, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    if (run.preload.empty()) {
      unsetenv("LD_PRELOAD");
    } else {
      std::vector<std::string> preload = run.preload;
      if (sanitized_build()) {
        preload.insert(preload.begin(), TULVE_SANITIZER_RUNTIME);
        // Leaks are valgrind's to find: the programs run here are not all
        // ours, and some keep their memory until exit on purpose.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        setenv("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1", 1);
      }
      setenv("LD_PRELOAD", join(preload, ':').c_str(), 1);
    }
    // Applied last: an LD_PRELOAD or ASAN_OPTIONS given here replaces the one set above.
    for (const auto& [name, value] : run.environment) setenv(name.c_str(), value.c_str(), 1);
    // _exit rather than exit, so that the child does not run the test program's exit handlers or
    // flush its copied stdio buffers.
    if (!run.working_directory.empty() && chdir(run.working_directory.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    for (const auto& arg : run.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    dprintf(STDERR_FILENO, "cannot run %s\n", argv[0]);
    _exit(127);
  }
  setpgid(child, child);
  bool reading = output.our_end >= 0;
  // While we held a copy of the writing end, the pipe would never report end of file.
  if (reading) close(output.host_end);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run.timeout_seconds);
  int status = 0;
  for (;;) {
    // Checked before the deadline, so a host found to have ended is not reported as timed out.
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      kill(-child, SIGKILL);
      // Reaps the killed host and fills status, from which result.signal is set below.
      waitpid(child, &status, 0);
      break;
    }
    if (reading) {
      // Reading while the host runs keeps it from blocking on a full pipe. The 5 ms wait also
      // paces the loop, as the sleep does once there is nothing to read.
      reading = read_output(output.our_end, result.out, 5);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // A descendant that outlives the host may still hold the other end: wait
  // for it until the host's deadline, and after a kill for the killed group.
  const auto drain_until = std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  while (reading && std::chrono::steady_clock::now() < drain_until)
    reading = read_output(output.our_end, result.out, 100);
  if (output.our_end >= 0) close(output.our_end);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);

  close(out_fd);
  close(err_fd);
  if (run.output == output_to::file) result.out = read_file(out_path);
  result.err = read_file(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return result;
}

bool sanitized_build() { return TULVE_SANITIZER_RUNTIME[0] != '\0'; }

// strverscmp compares runs of digits as numbers, so "2.9" counts as older than "2.34", which a
// plain string comparison would deny.
bool glibc_older_than(const char* version) { return strverscmp(gnu_get_libc_version(), version) < 0; }

std::string library_path() { return TULVE_LIBRARY_PATH; }
std::string host_path(const std::string& name) { return std::string(TULVE_HOST_DIR) + "/" + name; }
std::string stub_path(const std::string& name) { return std::string(TULVE_STUB_DIR) + "/lib" + name + ".so"; }

host_run under_library(const std::string& host, const std::vector<std::string>& args,
                       const std::vector<std::string>& before, const std::vector<std::string>& after) {
  host_run run;
  run.argv.push_back(host_path(host));
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  for (const auto& stub : before) run.preload.push_back(stub_path(stub));
  run.preload.push_back(library_path());
  for (const auto& stub : after) run.preload.push_back(stub_path(stub));
  return run;
}

host_result run_under_library(const std::string& host, const std::vector<std::string>& args,
                              const std::vector<std::string>& before, const std::vector<std::string>& after) {
  return run_host(under_library(host, args, before, after));
}

// A final newline adds no empty line: "a\n" gives one line, "a\n\nb" three and an empty text none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Only whole lines match: "result counter 240" does not count for "result counter 24".
int count_line(const std::string& text, const std::string& line) {
  int count = 0;
  for (const auto& each : lines_of(text)) count += each == line;
  return count;
}

std::string describe(const host_result& result) {
  // Each stream is cut to its first 4000 bytes, so a long log does not flood the assertion
  // message.
  std::ostringstream text;
  if (result.timed_out) text << "timed out; ";
  text << "exit " << result.exit_status << ", signal " << result.signal << "\n--- stdout ---\n"
       << result.out.substr(0, 4000) << "\n--- stderr ---\n"
       << result.err.substr(0, 4000);
  return text.str();
}

}  // namespace tulve_test
