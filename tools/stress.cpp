// The supervisor: a single thread that starts runs as the schedule allows,
// sleeps in sigtimedwait for the next child to end, the next deadline or a
// signal (it polls nothing but the runs' state in /proc, for deadlocks), and
// hands each finished run to the series it belongs to. The runs' processes
// are in run_process, the order of runs in schedule, the logs in run_logs,
// deadlocks in deadlock, the verdict in classify and what is shown in
// progress and report.
#include "stress.h"

#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>

#include "judge/classify.h"
#include "judge/output_check.h"
#include "report/progress.h"
#include "report/report.h"
#include "report/summary_json.h"
#include "run/deadlock.h"
#include "run/launch.h"
#include "run/run_logs.h"
#include "run/run_process.h"
#include "run/schedule.h"

namespace tulve_tool {
namespace {

// How long gdb may take to attach and print every stack before the hung run
// is ended all the same.
constexpr auto stack_dump_limit = std::chrono::seconds(30);
// The most often a run is looked at for a deadlock; a run that works is
// looked at no further than its leader's processor time.
constexpr auto deadlock_sample_interval = std::chrono::milliseconds(100);

struct running_run {
  job which;
  run_logs logs;
  steady::time_point started;
  std::optional<steady::time_point> deadline;
  pid_t stack_dumper = 0;
  steady::time_point stack_dump_deadline;
  std::optional<deadlock_watch> watch;  // while deadlocks are looked for
  bool past_deadline = false;           // or found deadlocked: being ended
  outcome ending_as = outcome::hung;
  bool killed = false;     // by us, as ending_as
  bool discarded = false;  // ended by us for --until-failure or an interruption
  // The run has ended and the user's check of it is running, under this
  // entry's pid; `record` waits for its verdict.
  bool checking = false;
  bool check_timed_out = false;
  int run_status = 0;
  int output_copy = -1;
  run_record record;
};

// Whether the run ended by itself rather than being ended by us as hung or
// deadlocked, so that what it printed is all it had to say.
bool ended_on_its_own(const run_record& record) {
  return record.result != outcome::hung && record.result != outcome::deadlocked;
}

int processors_available() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

class stress_session {
 public:
  explicit stress_session(const stress_plan& plan)
      : plan_(plan),
        chosen_(plan.chosen),
        session_started_(steady::now()),
        progress_(STDERR_FILENO, session_started_) {}

  int run();

 private:
  std::string heading() const;
  void plan_series();
  bool launch(const job& next);
  void handle(int signal);
  void suspend();
  void reap();
  void finish(pid_t pid, int status);
  void read_output(running_run& run);
  bool start_check(running_run& run);
  void judge_check(running_run& run, int status);
  void conclude_run(running_run& run);
  void enforce_deadlines();
  void watch_for_deadlocks();
  void end_as(pid_t pid, running_run& run, outcome verdict);
  void start_stack_dump(pid_t pid, running_run& run);
  void end_runs(int series);  // -1: every series
  steady::time_point next_wake() const;
  int conclude();
  void fail(const std::string& message);

  const stress_plan& plan_;
  const options& chosen_;
  steady::time_point session_started_;
  progress_display progress_;
  int jobs_ = 1;
  log_store logs_;
  run_guard guard_;
  int junit_fd_ = -1;
  summary_file summary_;
  slice share_;
  std::vector<series> series_;
  std::vector<std::vector<std::string>> environments_;
  std::optional<std::string> expected_stdout_;  // --expect-stdout's contents
  std::vector<std::string> check_environment_;
  std::optional<run_schedule> schedule_;
  std::map<pid_t, running_run> running_;
  std::map<pid_t, pid_t> stack_dumpers_;  // gdb's pid -> the hung run's pid
  steady::time_point next_sample_;
  bool warned_unreadable_ = false;
  int interrupted_by_ = 0;
  bool tool_failed_ = false;
  int name_width_ = 4;
};

std::string stress_session::heading() const {
  const long long runs = share_.runs_of(*chosen_.runs);
  const long long total = runs * static_cast<long long>(series_.size());
  const std::string slice_text = share_.count > 1 ? "slice " + std::to_string(share_.index) + "/" +
                                                        std::to_string(share_.count) + " of " +
                                                        std::to_string(*chosen_.runs) + " runs: "
                                                  : "";
  return slice_text + counted(runs, "run", "runs") + " of " + shell_words(chosen_.command) +
         (chosen_.compare ? " under the library and as many native" : "") + ", " +
         std::to_string(std::min<long long>(jobs_, total)) + " at a time, " +
         (chosen_.timeout_seconds > 0 ? "timeout " + duration_text(chosen_.timeout_seconds)
                                      : std::string("no timeout"));
}

void stress_session::plan_series() {
  const int runs = *chosen_.runs;
  // Run numbers are those of the whole, so that the slices' names differ.
  name_width_ = std::max(4, static_cast<int>(std::to_string(runs).size()));
  series library_series;
  library_series.title = chosen_.compare ? "under the library" : "";
  library_series.file_prefix = "run";
  library_series.planned = share_.runs_of(runs);
  library_series.keeps_records = !chosen_.junit_file.empty();
  series_.push_back(library_series);
  environments_.push_back(run_environment(plan_.library, true, plan_.libstdbuf));
  if (chosen_.compare) {
    series native = library_series;
    native.title = "native";
    native.file_prefix = "native";
    native.preloaded = false;
    series_.push_back(native);
    environments_.push_back(run_environment(plan_.library, false, plan_.libstdbuf));
  }
  schedule_.emplace(runs, static_cast<int>(series_.size()), jobs_, share_);
}

void stress_session::fail(const std::string& message) {
  progress_.clear();
  std::cerr << "pthreads-tulve: " << message << '\n';
  tool_failed_ = true;
  end_runs(-1);
}

bool stress_session::launch(const job& next) {
  char number[32];
  snprintf(number, sizeof number, "-%0*lld", name_width_, next.index);
  running_run run;
  run.which = next;
  run.logs.name = series_[next.series].file_prefix + number;
  if (const std::string error = logs_.open(run.logs); !error.empty()) {
    fail(error);
    return false;
  }
  process_request request;
  // The name as typed, as in a single run; exec takes the resolved path.
  request.file = plan_.command_path;
  request.argv = chosen_.command;
  request.environment = &environments_[next.series];
  request.out_fd = run.logs.out;
  request.err_fd = run.logs.err;
  request.any_tracer =
      !plan_.gdb_path.empty() && (chosen_.timeout_seconds > 0 || chosen_.deadlock_after_seconds > 0);
  run.started = steady::now();
  if (chosen_.timeout_seconds > 0) {
    run.deadline = run.started + std::chrono::duration_cast<steady::duration>(
                                     std::chrono::duration<double>(chosen_.timeout_seconds));
  }
  if (chosen_.deadlock_after_seconds > 0) {
    run.watch.emplace(std::chrono::duration_cast<steady::duration>(
        std::chrono::duration<double>(chosen_.deadlock_after_seconds)));
  }
  const pid_t pid = start_process(request);
  if (pid < 0) {
    const int error = errno;
    logs_.discard(run.logs);
    fail(std::string("cannot start a run: ") + strerror(error));
    return false;
  }
  guard_.watch(pid);
  running_.emplace(pid, std::move(run));
  return true;
}

void stress_session::start_stack_dump(pid_t pid, running_run& run) {
  if (!logs_.open_stacks(run.logs).empty()) return;
  const std::vector<std::string> environment = helper_environment();
  const pid_t dumper = start_process(stack_dump_request(plan_.gdb_path, pid, environment, run.logs.stacks));
  if (dumper <= 0) return;
  guard_.watch(dumper);
  run.stack_dumper = dumper;
  run.stack_dump_deadline = steady::now() + stack_dump_limit;
  stack_dumpers_[dumper] = pid;
}

// Its stacks first, when gdb can take them; the kill follows when gdb is
// done (or has taken too long).
void stress_session::end_as(pid_t pid, running_run& run, outcome verdict) {
  run.past_deadline = true;
  run.ending_as = verdict;
  if (!plan_.gdb_path.empty()) start_stack_dump(pid, run);
  if (run.stack_dumper == 0) {
    run.killed = true;
    kill_group(pid);
  }
}

void stress_session::enforce_deadlines() {
  const auto now = steady::now();
  for (auto& [pid, run] : running_) {
    if (run.checking) {
      if (run.deadline && now >= *run.deadline && !run.check_timed_out) {
        run.check_timed_out = true;
        kill_group(pid);
      }
      continue;
    }
    if (run.past_deadline) {
      if (run.stack_dumper > 0 && now >= run.stack_dump_deadline) {
        kill_group(run.stack_dumper);
        run.killed = true;
        kill_group(pid);
      }
      continue;
    }
    if (run.deadline && now >= *run.deadline) end_as(pid, run, outcome::hung);
  }
}

void stress_session::watch_for_deadlocks() {
  const auto now = steady::now();
  if (now < next_sample_) return;
  next_sample_ = now + deadlock_sample_interval;
  std::optional<std::vector<process_entry>> processes;
  for (auto& [pid, run] : running_) {
    if (!run.watch || run.past_deadline || run.discarded || run.checking) continue;
    const auto ticks = process_cpu_ticks(pid);
    if (!ticks || !run.watch->worth_full_look(*ticks)) continue;
    const group_look look = look_at_group(pid, [&]() -> const std::vector<process_entry>& {
      if (!processes) processes = scan_processes();
      return *processes;
    });
    if (!look.unreadable.empty()) {
      // This run is left to its timeout; others may yet be readable.
      run.watch.reset();
      if (!warned_unreadable_) {
        progress_.clear();
        std::cerr << "pthreads-tulve: warning: cannot look into a run (" << look.unreadable
                  << "); a run that deadlocks is found only by the timeout\n";
        warned_unreadable_ = true;
      }
      continue;
    }
    if (run.watch->observe(steady::now(), look)) end_as(pid, run, outcome::deadlocked);
  }
}

void stress_session::end_runs(int which) {
  if (which < 0) {
    schedule_->stop_all();
  } else {
    schedule_->stop(which);
  }
  for (auto& [pid, run] : running_) {
    if ((which >= 0 && run.which.series != which) || run.discarded) continue;
    run.discarded = true;
    if (run.stack_dumper > 0) kill_group(run.stack_dumper);
    kill_group(pid);
  }
  for (auto& each : series_) {
    if (which < 0 || &each == &series_[which]) each.stopped_early = each.finished() < each.planned;
  }
}

void stress_session::finish(pid_t pid, int status) {
  auto found = running_.find(pid);
  running_run run = std::move(found->second);
  running_.erase(found);
  // The run ended while gdb was still at it.
  if (run.stack_dumper > 0) kill_group(run.stack_dumper);
  if (run.output_copy >= 0) close(run.output_copy);
  run.output_copy = -1;
  if (run.discarded) {
    logs_.discard(run.logs);
    return;
  }
  if (run.checking) {
    judge_check(run, status);
    conclude_run(run);
    return;
  }
  run_record& record = run.record;
  record.index = run.which.index;
  record.seconds = std::chrono::duration<double>(steady::now() - run.started).count();
  classify(record, status, run.killed ? std::optional(run.ending_as) : std::nullopt);
  if (chosen_.expect_exit && WIFEXITED(status)) {
    record.expected_exit = *chosen_.expect_exit;
    record.result = record.exit_status == record.expected_exit ? outcome::passed : outcome::failed;
  }
  run.run_status = status;
  read_output(run);
  // A run we ended has nothing to check; one that ended on its own is
  // checked however it ended, though a check cannot make it pass, unless
  // its output was wrong already.
  if (run.output_copy >= 0 && record.result != outcome::wrong_output && start_check(run)) return;
  if (run.output_copy >= 0) close(run.output_copy);
  run.output_copy = -1;
  conclude_run(run);
}

// One pass over the run's standard output: the library's lines counted,
// the program's own compared with what is expected and copied for the check.
void stress_session::read_output(running_run& run) {
  series& target = series_[run.which.series];
  run_record& record = run.record;
  program_fanout program;
  std::optional<expected_output> comparison;
  if (expected_stdout_ && record.result == outcome::passed) {
    comparison.emplace(*expected_stdout_);
    program.add(*comparison);
  }
  std::optional<output_copy> copy;
  if (!chosen_.check_command.empty() && ended_on_its_own(record)) {
    if (const std::string error = logs_.open_scratch(run.output_copy); !error.empty()) {
      fail(error);
    } else {
      copy.emplace(run.output_copy);
      program.add(*copy);
    }
  }
  library_counter counter(target.calls, target.spurious_returns, &program);
  // Output made without the library is all the program's.
  if (target.preloaded) {
    split_file(run.logs.out, counter);
  } else {
    split_file(run.logs.out, program, false);
  }
  if (comparison) {
    if (std::string difference = comparison->difference(); !difference.empty()) {
      record.result = outcome::wrong_output;
      record.wrong_output = std::move(difference);
    }
  }
  if (copy) {
    const int error = copy->flush();
    if (error != 0 || lseek(run.output_copy, 0, SEEK_SET) != 0) {
      fail(std::string("cannot copy a run's output for --check: ") + strerror(error != 0 ? error : errno));
      close(run.output_copy);
      run.output_copy = -1;
    }
  }
}

bool stress_session::start_check(running_run& run) {
  if (const std::string error = logs_.open_check(run.logs); !error.empty()) {
    fail(error);
    return false;
  }
  // Read-only descriptions of the logs, so that the check cannot change
  // the logs that are kept.
  const auto read_only = [](int fd) {
    return open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  };
  const int out_log = read_only(run.logs.out);
  const int err_log = read_only(run.logs.err);
  std::vector<std::string> environment;
  const process_request request =
      check_request(chosen_.check_command, check_environment_, run.run_status, run.output_copy, out_log,
                    err_log, run.logs.check, environment);
  const pid_t pid = out_log >= 0 && err_log >= 0 ? start_process(request) : -1;
  const int error = errno;
  for (const int fd : {out_log, err_log, run.output_copy}) {
    if (fd >= 0) close(fd);
  }
  run.output_copy = -1;
  if (pid < 0) {
    fail(std::string("cannot start the check: ") + strerror(error));
    return false;
  }
  guard_.watch(pid);
  run.checking = true;
  // The check is the user's: neither looked at for deadlocks nor dumped.
  run.watch.reset();
  run.deadline.reset();
  if (chosen_.timeout_seconds > 0) {
    run.deadline = steady::now() + std::chrono::duration_cast<steady::duration>(
                                       std::chrono::duration<double>(chosen_.timeout_seconds));
  }
  running_.emplace(pid, std::move(run));
  return true;
}

void stress_session::judge_check(running_run& run, int status) {
  run_record& record = run.record;
  if (record.result != outcome::passed) return;
  std::string why;
  if (run.check_timed_out) {
    why = "the check did not end within " + duration_text(chosen_.timeout_seconds);
  } else if (WIFSIGNALED(status)) {
    why = "the check was killed by " + signal_name(WTERMSIG(status));
  } else if (WEXITSTATUS(status) != 0) {
    why = "the check exited with status " + std::to_string(WEXITSTATUS(status));
  } else {
    return;
  }
  // Its first line, which says why, if it says anything.
  char first[201] = {};
  const ssize_t got = pread(run.logs.check, first, sizeof first - 1, 0);
  if (got > 0) {
    std::string_view said(first, static_cast<size_t>(got));
    said = said.substr(0, said.find('\n'));
    if (!said.empty()) why += ": " + std::string(said);
  }
  record.result = outcome::wrong_output;
  record.wrong_output = why;
}

void stress_session::conclude_run(running_run& run) {
  series& target = series_[run.which.series];
  run_record& record = run.record;
  record.kept = record.result != outcome::passed || chosen_.keep_all;
  if (record.kept) {
    // The stacks of a run that ended on its own after all show only how it
    // was ending.
    const bool with_stacks = record.result == outcome::hung || record.result == outcome::deadlocked;
    const std::string error = logs_.keep(run.logs, with_stacks, record.has_stacks, record.has_check);
    record.log_stem = logs_.directory() + "/" + run.logs.name;
    if (!error.empty()) {
      record.kept = false;
      fail(error);
    }
  } else {
    record.log_stem = run.logs.name;
    logs_.discard(run.logs);
  }
  target.add(record);
  summary_.add_run(target, record);
  if (chosen_.until_failure && record.result != outcome::passed) end_runs(run.which.series);
}

void stress_session::reap() {
  while (const auto ended = reap_next_child()) {
    guard_.release(ended->pid);
    if (const auto dumper = stack_dumpers_.find(ended->pid); dumper != stack_dumpers_.end()) {
      const pid_t hung_pid = dumper->second;
      stack_dumpers_.erase(dumper);
      if (auto run = running_.find(hung_pid); run != running_.end()) {
        run->second.stack_dumper = 0;
        // If it has ended meanwhile, its status is already there and this
        // changes nothing.
        run->second.killed = true;
        kill_group(hung_pid);
      }
      continue;
    }
    if (running_.count(ended->pid) > 0) finish(ended->pid, ended->status);
  }
}

// Stopped with Ctrl-Z (or SIGTTIN, SIGTTOU): the runs stop with us, and the
// time stopped counts towards neither their timeouts nor their run times.
void stress_session::suspend() {
  progress_.clear();
  for (const auto& [pid, run] : running_) {
    stop_group(pid);
    if (run.stack_dumper > 0) stop_group(run.stack_dumper);
  }
  const auto stopped = steady::now();
  supervisor_signals::stop_self();
  const auto away = steady::now() - stopped;
  for (auto& [pid, run] : running_) {
    run.started += away;
    if (run.deadline) *run.deadline += away;
    run.stack_dump_deadline += away;
    if (run.stack_dumper > 0) continue_group(run.stack_dumper);
    continue_group(pid);
  }
  progress_.resize();
}

void stress_session::handle(int signal) {
  if (supervisor_signals::interrupts(signal)) {
    if (interrupted_by_ == 0) interrupted_by_ = signal;
    end_runs(-1);
  } else if (supervisor_signals::stops(signal)) {
    suspend();
  } else if (signal == SIGWINCH) {
    progress_.resize();
  }
}

steady::time_point stress_session::next_wake() const {
  auto wake = progress_.next_due();
  for (const auto& [pid, run] : running_) {
    if (run.past_deadline && run.stack_dumper > 0) wake = std::min(wake, run.stack_dump_deadline);
    if (!run.past_deadline && run.deadline && !run.check_timed_out) wake = std::min(wake, *run.deadline);
    if (!run.past_deadline && run.watch && !run.discarded) wake = std::min(wake, next_sample_);
  }
  return wake;
}

int stress_session::conclude() {
  progress_.clear();
  summary_context context;
  context.command = heading();
  context.timeout_seconds = chosen_.timeout_seconds;
  context.log_directory = logs_.directory();
  context.interrupted = interrupted_by_ != 0;
  for (const auto& each : series_) {
    if (each.count(outcome::hung) + each.count(outcome::deadlocked) > 0 && plan_.gdb_path.empty()) {
      context.stacks_missing_gdb = true;
    }
  }
  bool any_kept = false;
  for (const auto& each : series_) any_kept = any_kept || !each.listed.empty();
  if (!any_kept) context.log_directory.clear();

  const int status = runs_status(series_);
  if (const int error = write_all(STDOUT_FILENO, format_summary(series_, context)); error != 0) {
    std::cerr << "pthreads-tulve: cannot write the summary: " << strerror(error) << '\n';
    tool_failed_ = true;
  }
  if (junit_fd_ >= 0) {
    junit_context junit;
    junit.suite_name = std::filesystem::path(chosen_.command.front()).filename().string();
    junit.timeout_seconds = chosen_.timeout_seconds;
    junit.elapsed_seconds = std::chrono::duration<double>(steady::now() - session_started_).count();
    junit.interrupted = interrupted_by_ != 0;
    if (const int error = write_junit_file(junit_fd_, series_, junit); error != 0) {
      std::cerr << "pthreads-tulve: --junit " << chosen_.junit_file << ": " << strerror(error) << '\n';
      tool_failed_ = true;
    }
  }
  summary_ending ending;
  ending.elapsed_seconds = std::chrono::duration<double>(steady::now() - session_started_).count();
  ending.log_directory = context.log_directory;
  ending.interrupted = interrupted_by_ != 0;
  ending.stacks_missing_gdb = context.stacks_missing_gdb;
  if (const std::string error = summary_.finish(series_, ending); !error.empty()) {
    std::cerr << "pthreads-tulve: " << error << '\n';
    tool_failed_ = true;
  }
  if (interrupted_by_ != 0) return 128 + interrupted_by_;
  return tool_failed_ ? exit_tool_error : status;
}

int stress_session::run() {
  // First, so that it holds no descriptor of ours but the standard ones,
  // which it closes.
  guard_.start();
  jobs_ = chosen_.jobs > 0 ? chosen_.jobs : processors_available();
  if (const std::string error = logs_.prepare(chosen_.keep_directory); !error.empty()) {
    std::cerr << "pthreads-tulve: " << error << '\n';
    return exit_tool_error;
  }
  // Opened before the first run, so that an unwritable path is found out
  // before the runs rather than after them; not inherited by the runs.
  if (!chosen_.junit_file.empty()) {
    junit_fd_ = open(chosen_.junit_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (junit_fd_ < 0) {
      std::cerr << "pthreads-tulve: --junit " << chosen_.junit_file << ": " << strerror(errno) << '\n';
      return exit_tool_error;
    }
  }
  if (!chosen_.expect_stdout_file.empty()) {
    std::string contents;
    if (const int error = read_whole_file(chosen_.expect_stdout_file, contents); error != 0) {
      std::cerr << "pthreads-tulve: --expect-stdout " << chosen_.expect_stdout_file << ": " << strerror(error)
                << '\n';
      return exit_tool_error;
    }
    expected_stdout_ = std::move(contents);
  }
  // The check is the user's, outside our perturbation.
  if (!chosen_.check_command.empty()) check_environment_ = run_environment(plan_.library, false, "");
  if (chosen_.shard_count > 0) share_ = {chosen_.shard_index, chosen_.shard_count};
  if (!chosen_.summary_json_file.empty()) {
    const summary_header header = this_session(chosen_, plan_.invocation, share_);
    if (const std::string error = summary_.open(chosen_.summary_json_file, header); !error.empty()) {
      std::cerr << "pthreads-tulve: " << error << '\n';
      return exit_tool_error;
    }
  }
  if (chosen_.line_buffer && plan_.libstdbuf.empty()) {
    std::cerr << "pthreads-tulve: warning: coreutils' libstdbuf.so not found; the runs' output is not "
                 "line-buffered, so a run that crashes or hangs may lose its last lines\n";
  }
  plan_series();

  supervisor_signals signals;
  progress_.start(heading());
  // On a terminal, a line soon even when the first run takes long.
  progress_.update(series_);
  while (!schedule_->done() || !running_.empty()) {
    while (const auto next = schedule_->next(running_.size())) {
      if (!launch(*next)) break;
    }
    if (running_.empty()) break;
    const int signal = signals.wait_until(next_wake());
    handle(signal);
    reap();
    enforce_deadlines();
    watch_for_deadlocks();
    progress_.update(series_);
  }
  return conclude();
}

}  // namespace

std::string find_libstdbuf() {
  // Debian and most distributions, then the layout of some others.
  for (const char* place : {"/usr/libexec/coreutils/libstdbuf.so", "/usr/lib/coreutils/libstdbuf.so",
                            "/usr/lib64/coreutils/libstdbuf.so"}) {
    if (access(place, R_OK) == 0) return place;
  }
  return {};
}

int run_stress(const stress_plan& plan) {
  stress_session session(plan);
  return session.run();
}

}  // namespace tulve_tool
