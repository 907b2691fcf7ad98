// The runs are child processes, each the leader of its own process group so
// that a hung run is ended with everything it started. The supervisor is a
// single thread that sleeps in sigtimedwait for the next child to end, the
// next deadline or an interruption; it never polls.
#include "stress.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "launch.h"
#include "report.h"
#include "run_process.h"

extern char** environ;

namespace tulve_tool {
namespace {

using steady = std::chrono::steady_clock;

// How long gdb may take to attach and print every stack before the hung run
// is ended all the same.
constexpr auto stack_dump_limit = std::chrono::seconds(30);

struct job {
  int series = 0;
  int index = 0;
};

struct running_run {
  int series = 0;
  run_record record;
  steady::time_point started;
  std::optional<steady::time_point> deadline;
  pid_t stack_dumper = 0;
  steady::time_point stack_dump_deadline;
  bool hung = false;
  bool discarded = false;  // ended by us for --until-failure or an interruption
};

int processors_available() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
}

std::string display_command(const std::vector<std::string>& command) {
  std::string text;
  for (const auto& word : command) {
    if (!text.empty()) text += ' ';
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                            "-_./=:,+@%") == std::string::npos;
    if (plain) {
      text += word;
    } else {
      text += '\'';
      for (const char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
      text += '\'';
    }
  }
  return text;
}

std::string seconds_value(double seconds) {
  std::ostringstream text;
  text << seconds;
  return text.str();
}

int open_log(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

class stress_session {
 public:
  explicit stress_session(const stress_plan& plan) : plan_(plan), chosen_(plan.chosen) {}

  int run();

 private:
  bool prepare_log_directory();
  bool open_junit();
  void plan_jobs();
  bool launch(const job& next);
  pid_t spawn(const std::string& file, std::vector<std::string> argv, const std::vector<std::string>& environment, int out_fd, int err_fd);
  void wait_for_events();
  void reap();
  void finish(pid_t pid, int status);
  void enforce_deadlines();
  void start_stack_dump(pid_t pid, running_run& run);
  void stop_series(int series);
  void end_everything();
  void show_progress(bool final_line = false);
  void remove_logs(const run_record& record, bool with_stacks);
  int conclude();

  const stress_plan& plan_;
  const options& chosen_;
  int jobs_ = 1;
  std::string log_directory_;
  bool created_default_directory_ = false;
  int junit_fd_ = -1;
  std::vector<series> series_;
  std::vector<std::vector<std::string>> environments_;
  std::deque<job> pending_;
  std::map<pid_t, running_run> running_;
  std::map<pid_t, pid_t> stack_dumpers_;  // gdb's pid -> the hung run's pid
  sigset_t watched_{};
  sigset_t original_mask_{};
  bool interrupted_ = false;
  bool progress_ = false;
  int name_width_ = 4;
};

bool stress_session::prepare_log_directory() {
  namespace fs = std::filesystem;
  std::error_code error;
  if (chosen_.keep_directory.empty()) {
    std::string name = "pthreads-tulve-runs-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) {
      std::cerr << "pthreads-tulve: cannot create a log directory here: " << strerror(errno) << '\n';
      return false;
    }
    created_default_directory_ = true;
    log_directory_ = fs::absolute(name, error).string();
    return true;
  }
  const fs::path directory = chosen_.keep_directory;
  if (fs::exists(directory, error)) {
    if (!fs::is_directory(directory, error)) {
      std::cerr << "pthreads-tulve: --keep " << directory.string() << ": not a directory\n";
      return false;
    }
    // Logs of an earlier stress run would mix with these ones.
    if (!fs::is_empty(directory, error)) {
      std::cerr << "pthreads-tulve: --keep " << directory.string() << ": directory is not empty\n";
      return false;
    }
  } else if (!fs::create_directories(directory, error)) {
    std::cerr << "pthreads-tulve: --keep " << directory.string() << ": " << error.message() << '\n';
    return false;
  }
  log_directory_ = fs::absolute(directory, error).lexically_normal().string();
  if (!log_directory_.empty() && log_directory_.back() == '/') log_directory_.pop_back();
  return true;
}

// Opened before the first run, so that an unwritable path is found out
// before the runs rather than after them.
bool stress_session::open_junit() {
  if (chosen_.junit_file.empty()) return true;
  // Not inherited by the runs.
  junit_fd_ = open(chosen_.junit_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (junit_fd_ < 0) {
    std::cerr << "pthreads-tulve: --junit " << chosen_.junit_file << ": " << strerror(errno) << '\n';
    return false;
  }
  return true;
}

void stress_session::plan_jobs() {
  const int runs = *chosen_.runs;
  name_width_ = std::max(4, static_cast<int>(std::to_string(runs).size()));
  series library_series;
  library_series.title = chosen_.compare ? "under the library" : "";
  library_series.file_prefix = "run";
  library_series.planned = runs;
  series_.push_back(library_series);
  environments_.push_back(run_environment(plan_.library, true, plan_.libstdbuf));
  if (chosen_.compare) {
    series native;
    native.title = "native";
    native.file_prefix = "native";
    native.preloaded = false;
    native.planned = runs;
    series_.push_back(native);
    environments_.push_back(run_environment(plan_.library, false, plan_.libstdbuf));
  }
  // Interleaved, so that both series see the same load on the machine.
  for (int index = 1; index <= runs; ++index) {
    for (int each = 0; each < static_cast<int>(series_.size()); ++each) pending_.push_back({each, index});
  }
}

pid_t stress_session::spawn(const std::string& file, std::vector<std::string> argv, const std::vector<std::string>& environment, int out_fd,
                            int err_fd) {
  std::vector<std::string> environment_copy = environment;
  std::vector<char*> arguments = c_strings(argv);
  std::vector<char*> variables = c_strings(environment_copy);
  const pid_t child = fork();
  if (child != 0) {
    if (child > 0) setpgid(child, child);  // also here, so that the group exists before we may signal it
    return child;
  }
  setpgid(0, 0);
  // Parallel runs cannot share our terminal's input.
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);  // dup2 leaves the copy open across exec
  dup2(out_fd, STDOUT_FILENO);
  dup2(err_fd, STDERR_FILENO);
  sigprocmask(SIG_SETMASK, &original_mask_, nullptr);
  execve(file.c_str(), arguments.data(), variables.data());
  const int error = errno;
  dprintf(STDERR_FILENO, "pthreads-tulve: cannot run %s: %s\n", file.c_str(), strerror(error));
  _exit(exit_status_for_exec_error(error));
}

bool stress_session::launch(const job& next) {
  series& target = series_[next.series];
  char number[32];
  snprintf(number, sizeof number, "-%0*d", name_width_, next.index);
  running_run run;
  run.series = next.series;
  run.record.index = next.index;
  run.record.log_stem = log_directory_ + "/" + target.file_prefix + number;
  const int out_fd = open_log(run.record.log_stem + ".out");
  const int err_fd = out_fd >= 0 ? open_log(run.record.log_stem + ".err") : -1;
  if (out_fd < 0 || err_fd < 0) {
    std::cerr << "pthreads-tulve: cannot create the logs " << run.record.log_stem << ".*: " << strerror(errno)
              << '\n';
    if (out_fd >= 0) close(out_fd);
    return false;
  }
  // The name as typed, as in a single run; exec takes the resolved path.
  std::vector<std::string> argv = chosen_.command;
  const std::string& file = plan_.command_path;

  run.started = steady::now();
  if (chosen_.timeout_seconds > 0) {
    run.deadline = run.started + std::chrono::duration_cast<steady::duration>(
                                     std::chrono::duration<double>(chosen_.timeout_seconds));
  }
  const pid_t pid = spawn(file, std::move(argv), environments_[next.series], out_fd, err_fd);
  const int fork_error = errno;
  close(out_fd);
  close(err_fd);
  if (pid < 0) {
    std::cerr << "pthreads-tulve: cannot start a run: " << strerror(fork_error) << '\n';
    remove_logs(run.record, false);
    return false;
  }
  running_.emplace(pid, std::move(run));
  return true;
}

void stress_session::remove_logs(const run_record& record, bool with_stacks) {
  unlink((record.log_stem + ".out").c_str());
  unlink((record.log_stem + ".err").c_str());
  if (with_stacks) unlink((record.log_stem + ".stacks").c_str());
}

void stress_session::start_stack_dump(pid_t pid, running_run& run) {
  const std::string path = run.record.log_stem + ".stacks";
  const int fd = open_log(path);
  if (fd < 0) return;
  std::vector<std::string> argv{"gdb", "-batch",
                                // No network here to wait for, and no prompt to answer.
                                "-iex", "set debuginfod enabled off", "-p", std::to_string(pid), "-ex",
                                "thread apply all bt"};
  // A command that runs others (a shell script, a test driver) may hang in
  // any of them: each process of the run's group gets its stacks shown.
  for (const pid_t member : group_members(pid)) {
    if (member == pid) continue;
    for (const std::string& word : {std::string("detach"), "attach " + std::to_string(member),
                                    std::string("thread apply all bt")}) {
      argv.push_back("-ex");
      argv.push_back(word);
    }
  }
  const std::vector<std::string> environment = helper_environment();
  const pid_t dumper = spawn(plan_.gdb_path, std::move(argv), environment, fd, fd);
  close(fd);
  run.record.has_stacks = true;
  if (dumper <= 0) return;
  run.stack_dumper = dumper;
  run.stack_dump_deadline = steady::now() + stack_dump_limit;
  stack_dumpers_[dumper] = pid;
}

void stress_session::enforce_deadlines() {
  const auto now = steady::now();
  for (auto& [pid, run] : running_) {
    if (run.hung) {
      if (run.stack_dumper > 0 && now >= run.stack_dump_deadline) {
        kill(-run.stack_dumper, SIGKILL);
        kill(-pid, SIGKILL);
      }
      continue;
    }
    if (!run.deadline || now < *run.deadline) continue;
    run.hung = true;
    if (!plan_.gdb_path.empty()) start_stack_dump(pid, run);
    if (run.stack_dumper == 0) kill(-pid, SIGKILL);
  }
}

void stress_session::stop_series(int which) {
  series_[which].stopped_early = true;
  std::erase_if(pending_, [&](const job& each) { return each.series == which; });
  for (auto& [pid, run] : running_) {
    if (run.series != which || run.discarded) continue;
    run.discarded = true;
    if (run.stack_dumper > 0) kill(-run.stack_dumper, SIGKILL);
    kill(-pid, SIGKILL);
  }
}

void stress_session::end_everything() {
  for (auto& [pid, run] : running_) {
    run.discarded = true;
    if (run.stack_dumper > 0) kill(-run.stack_dumper, SIGKILL);
    kill(-pid, SIGKILL);
  }
  pending_.clear();
}

void stress_session::finish(pid_t pid, int status) {
  auto found = running_.find(pid);
  running_run run = std::move(found->second);
  running_.erase(found);
  if (run.stack_dumper > 0) {
    // The run ended while gdb was still at it (we ran out of patience).
    kill(-run.stack_dumper, SIGKILL);
  }
  if (run.discarded) {
    remove_logs(run.record, true);
    return;
  }
  run_record& record = run.record;
  series& target = series_[run.series];
  record.seconds = std::chrono::duration<double>(steady::now() - run.started).count();
  if (run.hung) {
    record.result = outcome::hung;
  } else if (WIFEXITED(status)) {
    record.exit_status = WEXITSTATUS(status);
    record.result = record.exit_status == 0 ? outcome::passed : outcome::failed;
  } else {
    record.signal = WTERMSIG(status);
    record.result = outcome::crashed;
  }
  if (target.preloaded) {
    std::ifstream out(record.log_stem + ".out");
    count_library_lines(out, target.calls, target.spurious_returns);
  }
  record.kept = record.result != outcome::passed || chosen_.keep_all;
  if (!record.kept) remove_logs(record, true);
  target.runs.push_back(record);
  if (chosen_.until_failure && record.result != outcome::passed) stop_series(run.series);
}

void stress_session::reap() {
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    if (const auto dumper = stack_dumpers_.find(pid); dumper != stack_dumpers_.end()) {
      const pid_t hung_pid = dumper->second;
      stack_dumpers_.erase(dumper);
      if (auto run = running_.find(hung_pid); run != running_.end()) {
        run->second.stack_dumper = 0;
        kill(-hung_pid, SIGKILL);
      }
      continue;
    }
    if (running_.count(pid) > 0) finish(pid, status);
  }
}

void stress_session::wait_for_events() {
  // The nearest deadline bounds the wait; without one, children ending or
  // an interruption wake us.
  auto wake = steady::now() + std::chrono::hours(1);
  for (const auto& [pid, run] : running_) {
    if (run.hung && run.stack_dumper > 0) wake = std::min(wake, run.stack_dump_deadline);
    if (!run.hung && run.deadline) wake = std::min(wake, *run.deadline);
  }
  const auto left = std::max(steady::duration::zero(), wake - steady::now());
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec limit{static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
  siginfo_t info;
  const int signal_number = sigtimedwait(&watched_, &info, &limit);
  if (signal_number == SIGINT || signal_number == SIGTERM || signal_number == SIGHUP) interrupted_ = true;
}

void stress_session::show_progress(bool final_line) {
  if (!progress_) return;
  std::string line = "\r\033[K";
  if (!final_line) {
    for (const auto& each : series_) {
      if (&each != &series_.front()) line += "  |  ";
      if (!each.title.empty()) line += each.title + ": ";
      line += "done " + std::to_string(each.runs.size()) + "/" + std::to_string(each.planned) + ", passed " +
              std::to_string(each.count(outcome::passed)) + ", failed " +
              std::to_string(each.count(outcome::failed)) + ", crashed " +
              std::to_string(each.count(outcome::crashed)) + ", hung " + std::to_string(each.count(outcome::hung));
    }
  }
  // Straight to the descriptor: the summary on stdout must not overtake it.
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
}

int stress_session::conclude() {
  for (auto& each : series_) {
    std::sort(each.runs.begin(), each.runs.end(),
              [](const run_record& a, const run_record& b) { return a.index < b.index; });
  }
  bool any_kept = false;
  for (const auto& each : series_) {
    for (const auto& run : each.runs) any_kept = any_kept || run.kept;
  }
  // A directory of our own naming that ends up empty is only clutter.
  if (!any_kept && created_default_directory_) rmdir(log_directory_.c_str());

  summary_context context;
  context.command = std::to_string(*chosen_.runs) + " runs of " + display_command(chosen_.command) + ", " +
                    std::to_string(jobs_) + " at a time, " +
                    (chosen_.timeout_seconds > 0 ? "timeout " + seconds_value(chosen_.timeout_seconds) + " s"
                                                 : std::string("no timeout"));
  context.jobs = jobs_;
  context.timeout_seconds = chosen_.timeout_seconds;
  context.log_directory = any_kept ? log_directory_ : std::string();
  context.interrupted = interrupted_;
  std::cout << format_summary(series_, context) << std::flush;

  int status = 0;
  for (const auto& each : series_) {
    if (each.not_passed() > 0) status = 1;
  }
  if (junit_fd_ >= 0) {
    std::ostringstream xml;
    write_junit(xml, series_, std::filesystem::path(chosen_.command.front()).filename().string(),
                chosen_.timeout_seconds);
    const std::string text = xml.str();
    size_t written = 0;
    while (written < text.size()) {
      const ssize_t now = write(junit_fd_, text.data() + written, text.size() - written);
      if (now < 0 && errno == EINTR) continue;
      if (now <= 0) break;
      written += static_cast<size_t>(now);
    }
    if (close(junit_fd_) != 0 || written < text.size()) {
      std::cerr << "pthreads-tulve: --junit " << chosen_.junit_file << ": write failed\n";
      status = exit_tool_error;
    }
  }
  if (interrupted_) return 128 + SIGINT;
  return status;
}

int stress_session::run() {
  jobs_ = chosen_.jobs > 0 ? chosen_.jobs : processors_available();
  if (chosen_.line_buffer && plan_.libstdbuf.empty()) {
    std::cerr << "pthreads-tulve: warning: coreutils' libstdbuf.so not found; the runs' output is not line-buffered, "
                 "so a run that crashes or hangs may lose its last lines\n";
  }
  if (!prepare_log_directory()) return exit_tool_error;
  if (!open_junit()) {
    if (created_default_directory_) rmdir(log_directory_.c_str());
    return exit_tool_error;
  }
  plan_jobs();
  progress_ = isatty(STDERR_FILENO) == 1;

  sigemptyset(&watched_);
  for (const int each : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&watched_, each);
  sigprocmask(SIG_BLOCK, &watched_, &original_mask_);

  bool failed_to_launch = false;
  show_progress();
  while (!pending_.empty() || !running_.empty()) {
    while (!interrupted_ && !failed_to_launch && !pending_.empty() && static_cast<int>(running_.size()) < jobs_) {
      const job next = pending_.front();
      pending_.pop_front();
      failed_to_launch = !launch(next);
    }
    if (failed_to_launch) end_everything();
    if (running_.empty()) break;
    wait_for_events();
    if (interrupted_) end_everything();
    reap();
    enforce_deadlines();
    show_progress();
  }
  show_progress(true);
  sigprocmask(SIG_SETMASK, &original_mask_, nullptr);
  const int status = conclude();
  return failed_to_launch ? exit_tool_error : status;
}

}  // namespace

int run_stress(const stress_plan& plan) {
  stress_session session(plan);
  return session.run();
}

}  // namespace tulve_tool
