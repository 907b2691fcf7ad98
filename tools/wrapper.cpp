#include "wrapper.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/message.h"
#include "judge/log_split.h"
#include "run/launch.h"
#include "run/spawn.h"

namespace tulve_tool {
namespace {

// Passed on to the child when they are sent to us; SIGKILL and SIGSTOP
// cannot be. The stop and continue signals are left alone: the child is in
// our process group, where job control stops and continues both of us.
constexpr int forwarded_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM};

volatile sig_atomic_t forward_to = 0;

void forward(int signal_number, siginfo_t* info, void*) {
  // The terminal's signals (Ctrl-C, Ctrl-\, a hangup) go to the whole
  // foreground process group, the child included; the kernel marks them
  // SI_KERNEL. Passed on, they would reach the child twice.
  if (info->si_code == SI_KERNEL) return;
  const int saved = errno;
  if (forward_to > 0) kill(forward_to, signal_number);
  errno = saved;
}

// Only there to interrupt ppoll when the child ends.
void child_changed(int) {}

// Every disposition and the mask as we found them, for the child to get
// back before exec, and the ones we take over meanwhile.
class signal_setup {
 public:
  // Signals that were ignored when we started stay ignored, for the child
  // too, as they would be had it been started directly (nohup).
  void take_over() {
    sigemptyset(&forwarded_);
    for (const int each : forwarded_signals) {
      struct sigaction action {};
      action.sa_sigaction = forward;
      action.sa_flags = SA_SIGINFO | SA_RESTART;
      sigfillset(&action.sa_mask);
      struct sigaction found {};
      sigaction(each, nullptr, &found);
      if (found.sa_handler == SIG_IGN) continue;
      change(each, action);
      sigaddset(&forwarded_, each);
    }
    struct sigaction action {};
    action.sa_handler = child_changed;
    change(SIGCHLD, action);
    // A reader of our output that has gone is met with EPIPE, not death.
    action.sa_handler = SIG_IGN;
    change(SIGPIPE, action);
    sigset_t blocked = forwarded_;
    sigaddset(&blocked, SIGCHLD);
    sigprocmask(SIG_BLOCK, &blocked, &original_mask_);
  }

  void restore() const {
    for (const auto& [each, action] : saved_) sigaction(each, &action, nullptr);
    sigprocmask(SIG_SETMASK, &original_mask_, nullptr);
  }

  void allow_forwarding() const { sigprocmask(SIG_UNBLOCK, &forwarded_, nullptr); }
  void stop_forwarding() const { sigprocmask(SIG_BLOCK, &forwarded_, nullptr); }

  // Ours while we wait for output, with SIGCHLD let through.
  sigset_t waiting_mask() const {
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    sigdelset(&mask, SIGCHLD);
    return mask;
  }

 private:
  void change(int signal_number, const struct sigaction& action) {
    struct sigaction old {};
    sigaction(signal_number, &action, &old);
    saved_.emplace_back(signal_number, old);
  }

  std::vector<std::pair<int, struct sigaction>> saved_;
  sigset_t original_mask_{};
  sigset_t forwarded_{};
};

// The program's bytes to our standard output and the library's lines to the
// log, in the order they came across both: a log on the terminal that shows
// the output interleaves with it as the program wrote them.
class split_sink final : public output_splitter::receiver {
 public:
  split_sink(int log_fd, std::string log_name) : log_fd_(log_fd), log_name_(std::move(log_name)) {}

  void program(std::string_view bytes) override {
    if (output_broken_) return;
    switch_to(destination::output);
    pending_.append(bytes);
  }

  void library(std::string_view line) override {
    if (log_broken_) return;
    switch_to(destination::log);
    pending_.append(line);
    pending_ += '\n';
  }

  void flush() {
    if (pending_.empty()) return;
    const int error = write_all(where_ == destination::output ? STDOUT_FILENO : log_fd_, pending_);
    pending_.clear();
    if (error == 0) return;
    if (where_ == destination::output) {
      output_broken_ = true;
      // The reader has gone: the program shall meet that itself (EPIPE or
      // SIGPIPE), as it would have without us, not we on its behalf.
      if (error == EPIPE) {
        output_closed_ = true;
        return;
      }
      fail("error writing standard output: " + std::string(strerror(error)));
    } else {
      log_broken_ = true;
      fail("error writing " + log_name_ + ": " + strerror(error));
    }
  }

  // The log is complete; false when any of it was lost.
  bool close_log() {
    if (close(log_fd_) != 0 && !log_broken_) fail("error writing " + log_name_ + ": " + strerror(errno));
    return !failed_;
  }

  bool output_closed() const { return output_closed_; }
  bool failed() const { return failed_; }

 private:
  enum class destination { output, log };

  void switch_to(destination where) {
    if (where != where_) flush();
    where_ = where;
  }

  void fail(const std::string& message) {
    error(message);
    failed_ = true;
  }

  int log_fd_;
  std::string log_name_;
  std::string pending_;  // all for where_
  destination where_ = destination::output;
  bool output_broken_ = false;
  bool output_closed_ = false;
  bool log_broken_ = false;
  bool failed_ = false;
};

// Descriptors of ours are kept off 0, 1 and 2: with one of those closed
// when we start, the log or the pipe would otherwise take its place.
int off_the_standard_ones(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

// As a shell's `>` opens it. The same regular file as our standard output
// would be written from two offsets, each overwriting the other.
failure open_log(const std::string& path, int& fd) {
  struct stat named {};
  struct stat output {};
  if (stat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) && fstat(STDOUT_FILENO, &output) == 0 &&
      named.st_dev == output.st_dev && named.st_ino == output.st_ino)
    return "cannot log to " + path + ": it is also standard output, which the log would overwrite";
  fd = off_the_standard_ones(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd < 0) return "cannot open " + path + ": " + strerror(errno);
  return std::nullopt;
}

bool has_ended(pid_t child) {
  siginfo_t info{};
  return waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

enum class reading_end { end_of_file, output_closed, child_ended };

class output_pump {
 public:
  output_pump(int fd, split_sink& sink) : fd_(fd), sink_(sink), splitter_(sink) {}

  // Passes the output on until every writer has closed the pipe, or our own
  // output is closed, or (with `child` given) the child has ended while
  // others may still hold the pipe.
  reading_end run(pid_t child, const sigset_t* waiting_mask) {
    for (;;) {
      if (child > 0 && has_ended(child)) return reading_end::child_ended;
      pollfd readable{fd_, POLLIN, 0};
      // SIGCHLD, blocked but while we wait, cannot come between the check
      // above and the wait unnoticed.
      if (ppoll(&readable, 1, nullptr, waiting_mask) < 0 && errno == EINTR) continue;
      if (const step next = read_some(); next == step::end_of_file || next == step::output_closed)
        return as_end(next);
    }
  }

  // What is in the pipe now, up to its capacity and the end of file after
  // it: once the child has ended, all it wrote is in there, ahead of what
  // others write later. Nothing when writers remain.
  std::optional<reading_end> take_what_is_there() {
    const long capacity = std::max(fcntl(fd_, F_GETPIPE_SZ), 1);
    const int flags = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    std::optional<reading_end> end;
    for (long taken = 0; taken <= capacity;) {
      const size_t before = taken_;
      const step next = read_some();
      if (next == step::none_yet) break;
      if (next != step::more) {
        end = as_end(next);
        break;
      }
      taken += static_cast<long>(taken_ - before);
    }
    fcntl(fd_, F_SETFL, flags);
    return end;
  }

  // Only at the end of the output: what the splitter held is the program's.
  void finish() {
    splitter_.finish();
    sink_.flush();
  }

 private:
  enum class step { more, none_yet, end_of_file, output_closed };

  static reading_end as_end(step last) {
    return last == step::output_closed ? reading_end::output_closed : reading_end::end_of_file;
  }

  step read_some() {
    ssize_t got;
    while ((got = read(fd_, buffer_, sizeof buffer_)) < 0 && errno == EINTR) {
    }
    if (got == 0) return step::end_of_file;
    if (got < 0) {
      if (errno == EAGAIN) return step::none_yet;
      error(std::string("cannot read the command's output: ") + strerror(errno));
      return step::end_of_file;
    }
    taken_ += static_cast<size_t>(got);
    splitter_.feed(std::string_view(buffer_, static_cast<size_t>(got)));
    sink_.flush();
    return sink_.output_closed() ? step::output_closed : step::more;
  }

  int fd_;
  split_sink& sink_;
  output_splitter splitter_;
  size_t taken_ = 0;
  char buffer_[1 << 16];
};

// The child has ended but something it started still holds its output.
// Natively that output would reach our standard output after we are gone:
// a process of our own passes it on until the last writer closes the pipe,
// and we end with the child. Returns false when it cannot be made.
bool hand_over_the_rest(output_pump& pump, split_sink& sink, const signal_setup& signals) {
  const pid_t drainer = fork();
  if (drainer != 0) return drainer > 0;
  forward_to = 0;
  signals.restore();
  signal(SIGPIPE, SIG_IGN);
  if (pump.run(0, nullptr) == reading_end::end_of_file) pump.finish();
  _exit(sink.close_log() ? 0 : exit_tool_error);
}

// Dies of the signal that killed the child, so that whoever waits for us
// sees the same; without a core dump of ours, which would only mislead.
[[noreturn]] void die_of(int signal_number) {
  rlimit core{};
  getrlimit(RLIMIT_CORE, &core);
  core.rlim_cur = 0;
  setrlimit(RLIMIT_CORE, &core);
  signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}

}  // namespace

int run_wrapped(const wrapper_plan& plan) {
  int log_fd = -1;
  if (const failure failed = open_log(plan.log_file, log_fd)) return error(*failed);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return error(std::string("cannot make a pipe: ") + strerror(errno));
  const int read_fd = off_the_standard_ones(ends[0]);
  const int write_fd = off_the_standard_ones(ends[1]);
  if (read_fd < 0 || write_fd < 0) return error(std::string("cannot make a pipe: ") + strerror(errno));

  // The program writes to a pipe now, which stdio buffers fully; on a
  // terminal it would have buffered by line. Elsewhere it was a file or a
  // pipe already, and is left as it was.
  const bool line_buffer = plan.line_buffer && isatty(STDOUT_FILENO);
  if (line_buffer && plan.libstdbuf.empty()) {
    warning("coreutils' libstdbuf.so not found; the output of " + plan.argv.front() +
            " is not line-buffered");
  }
  std::vector<std::string> environment =
      run_environment(plan.library, true, line_buffer ? plan.libstdbuf : std::string());
  signal_setup signals;
  signals.take_over();
  // In our process group, with our standard input and error, as if started
  // directly: only its output passes through us.
  process_request request;
  request.file = plan.command_path;
  request.argv = plan.argv;
  request.environment = &environment;
  request.name = plan.argv.front();
  request.keep_stdin = true;
  request.out_fd = write_fd;
  request.own_group = false;
  request.before_exec = [&signals] { signals.restore(); };
  std::string failed_step;
  const pid_t child = spawn(request, &failed_step);
  if (child < 0) {
    const int start_error = errno;
    signals.restore();
    // As env(1) would, when exec itself failed.
    return error(spawn_failure_text(plan.argv.front(), failed_step, start_error),
                 failed_step == "exec" ? exit_status_for_exec_error(start_error) : exit_tool_error);
  }
  close(write_fd);
  forward_to = child;
  signals.allow_forwarding();

  split_sink sink(log_fd, plan.log_file);
  output_pump pump(read_fd, sink);
  const sigset_t waiting_mask = signals.waiting_mask();
  std::optional<reading_end> end = pump.run(child, &waiting_mask);
  if (end == reading_end::child_ended) {
    end = pump.take_what_is_there();
    // Should no process be had for the rest, we wait for it ourselves.
    if (!end && !hand_over_the_rest(pump, sink, signals)) end = pump.run(0, nullptr);
  }
  if (end == reading_end::end_of_file) pump.finish();
  // Once we read no more the program meets a closed pipe when it writes.
  close(read_fd);
  const bool complete = sink.close_log();

  siginfo_t ended{};
  while (waitid(P_PID, child, &ended, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // Its pid is free for reuse once reaped: nothing may be sent to it after.
  signals.stop_forwarding();
  forward_to = 0;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!complete || sink.failed()) return exit_tool_error;
  if (WIFSIGNALED(status)) die_of(WTERMSIG(status));
  return WEXITSTATUS(status);
}

}  // namespace tulve_tool
