// A stress session: its setup, then a short loop that starts runs as the
// schedule allows, waits on the supervisor and hands each run that ended
// to be judged and counted. How runs are started and watched is in run/,
// how they are judged in judge/, what is shown in report/.
#include "stress.h"

#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/io.h"
#include "base/message.h"
#include "base/run_name.h"
#include "base/series.h"
#include "base/text.h"
#include "judge/output_check.h"
#include "judge/sha256.h"
#include "judge/signature.h"
#include "judge/verdict.h"
#include "report/case_table.h"
#include "report/ending.h"
#include "report/heading.h"
#include "report/html.h"
#include "report/junit.h"
#include "report/progress.h"
#include "report/summary.h"
#include "report/summary_json.h"
#include "run/check_process.h"
#include "run/gtest_list.h"
#include "run/launch.h"
#include "run/process_group.h"
#include "run/run_end.h"
#include "run/run_logs.h"
#include "run/schedule.h"
#include "run/supervisor.h"
#include "same_file.h"
#include "version.h"

namespace tulve_tool {
namespace {

// "stopped per test at its 3rd run that did not pass (--max-failures 3):
// A, B"; the other tests ran on.
std::string per_test_stop_line(const std::vector<std::string>& tests, const session_stop& stop) {
  std::string names;
  for (const auto& each : tests) names += (names.empty() ? "" : ", ") + each;
  return "stopped per test at its " + ordinal(stop.max_failures) + " run that did not pass (" +
         (stop.until_failure ? std::string("--until-failure")
                             : "--max-failures " + std::to_string(stop.max_failures)) +
         "), the runs of it going then ended and not counted; the other tests ran on: " + names;
}

// The settings the report lists, as they were given or taken by default.
std::vector<std::pair<std::string, std::string>> settings_shown(const options& chosen, int jobs) {
  std::vector<std::pair<std::string, std::string>> shown;
  const auto seconds = [](double value) { return value > 0 ? duration_text(value) : std::string("off"); };
  shown.emplace_back("--runs", chosen.runs ? std::to_string(*chosen.runs) : "none");
  if (!chosen.duration_text.empty()) shown.emplace_back("--duration", chosen.duration_text);
  if (chosen.max_failures) shown.emplace_back("--max-failures", std::to_string(*chosen.max_failures));
  shown.emplace_back("--jobs", std::to_string(jobs));
  shown.emplace_back("--timeout", seconds(chosen.timeout_seconds));
  shown.emplace_back("--deadlock-after", seconds(chosen.deadlock_after_seconds));
  if (chosen.shard_count > 0)
    shown.emplace_back("--shard",
                       std::to_string(chosen.shard_index) + "/" + std::to_string(chosen.shard_count));
  if (chosen.compare) shown.emplace_back("--compare", "yes");
  // A suite's tests are series without --each-test being given.
  if (chosen.suite) {
    shown.emplace_back("ctest", "yes");
  } else if (chosen.each_test) {
    shown.emplace_back("--each-test", "yes");
  }
  if (!chosen.expect_stdout_file.empty()) shown.emplace_back("--expect-stdout", chosen.expect_stdout_file);
  if (chosen.expect_exit) shown.emplace_back("--expect-exit", std::to_string(*chosen.expect_exit));
  if (!chosen.check_command.empty()) shown.emplace_back("--check", chosen.check_command);
  if (!chosen.keep_directory.empty()) shown.emplace_back("--keep", chosen.keep_directory);
  if (chosen.keep_all) shown.emplace_back("--keep-all", "yes");
  shown.emplace_back("line buffering", chosen.line_buffer ? "on" : "off (--no-line-buffer)");
  shown.emplace_back("crash stacks", chosen.crash_stacks ? "on" : "off (--no-crash-stacks)");
  return shown;
}

int processors_available() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

steady::duration seconds_of(double seconds) {
  return std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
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
  long long total_runs() const { return chosen_.runs ? *chosen_.runs : open_ended_runs; }
  void end_budget_if_spent();
  steady::time_point next_wake() const;
  std::optional<int> set_up();
  void plan_series();
  void plan_tests(series whole, const std::string& catcher, const std::string& channel);
  void plan_cases(series whole);
  failure start_run(const job& next);
  void command_of(int series_index, process_request& request) const;
  std::vector<std::string> environment_of(const job& run, const std::string& directory) const;
  void react_to(int signal);
  void receive(ended_watched& ended);
  void receive_check(ended_watched& ended);
  void receive_run(ended_watched& ended);
  run_facts facts_of(const ended_watched& ended) const;
  failure read_logs(ended_watched& ended, run_facts& facts, int& output_copy);
  failure check_run(ended_watched& ended, run_facts& facts, int& output_copy);
  failure read_output(const job& run, const run_logs& logs, run_facts& facts, int& copy_fd);
  void judge(const job& run, const run_facts& facts, run_logs& logs);
  void keep_or_drop_logs(verdict& judged, const std::string& stacks_heading, run_logs& logs);
  void count(int series_index, const run_record& record);
  void obey(const stop_order& order);
  summary_ending ending_so_far() const;
  int end_session();
  void settle_counts(const session_stop& stop);
  summary_context closing_context(const session_stop& stop) const;
  int write_reports(const summary_context& context, const session_stop& stop);
  void fail(const std::string& message);
  // The test of a suite that a series runs: its runs under the library
  // are series 0 to N-1, its native ones (--compare) N to 2N-1.
  const suite_test& test_of(int series) const { return plan_.suite[series % plan_.suite.size()]; }
  // A suite's test's own TIMEOUT, unless --timeout is given.
  double timeout_of(int series) const {
    if (plan_.suite.empty() || chosen_.timeout_given) return chosen_.timeout_seconds;
    return test_of(series).timeout.value_or(chosen_.timeout_seconds);
  }
  // "3/12 tests done": of a suite, the tests whose runs have all ended,
  // native ones too.
  std::string tests_done() const {
    const size_t tests = plan_.suite.size();
    long long done = 0;
    for (size_t i = 0; i < tests; ++i) {
      bool all_ended = true;
      for (size_t at = i; at < series_.size(); at += tests) {
        const series& each = series_[at];
        all_ended = all_ended && (each.finished() >= each.planned || each.stopped_early);
      }
      done += all_ended;
    }
    return std::to_string(done) + "/" + std::to_string(tests) + " tests done";
  }
  const std::vector<series>& shown() const { return all_cases_.empty() ? series_ : all_cases_; }

  const stress_plan& plan_;
  const options& chosen_;
  steady::time_point session_started_;
  progress_display progress_;
  int jobs_ = 1;
  log_store logs_;
  std::optional<supervisor> supervisor_;
  // What the session writes as it goes, and at its end.
  struct session_files {
    int junit_fd = -1;
    summary_file summary;
    html_file html;
    summary_header header;  // where and when, for the summary file and the report
  } files_;
  slice share_;
  std::vector<series> series_;
  std::vector<series> all_cases_;  // --each-test: every case's runs, for the progress
  // The runs' environments, and the check's, which is the user's and
  // outside our perturbation.
  struct run_environments {
    std::vector<std::string> library;
    std::vector<std::string> native;  // --compare
    // Of a suite, one per series: each test's under the library, then
    // (--compare) native.
    std::vector<std::vector<std::string>> of_tests;
    std::vector<std::string> check;
  } environments_;
  std::optional<std::string> expected_stdout_;  // --expect-stdout's contents
  std::optional<run_schedule> schedule_;
  std::map<pid_t, run_facts> checked_;  // the check's pid -> what its run left to judge
  stop_rules stop_rules_;
  // When --duration is spent: no run starts after it.
  std::optional<steady::time_point> budget_end_;
  bool tool_failed_ = false;
};

std::string stress_session::heading() const {
  const long long runs = share_.runs_of(total_runs());
  // Never more at a time than there are runs; the open-ended runs of a
  // --duration times the cases would overflow, and are more than the jobs.
  const long long at_a_time =
      runs >= jobs_ ? jobs_ : std::min<long long>(jobs_, runs * static_cast<long long>(series_.size()));
  const std::string of_runs =
      chosen_.runs ? std::to_string(*chosen_.runs) + " runs" : std::string("the runs");
  const std::string slice_text = share_.count > 1 ? "slice " + std::to_string(share_.index) + "/" +
                                                        std::to_string(share_.count) + " of " + of_runs + ": "
                                                  : "";
  // "300 runs of", "at most 300 runs of ... for 10m", "runs of ... for 10m".
  heading_facts facts;
  facts.runs = slice_text + (!chosen_.duration_seconds ? counted(runs, "run", "runs")
                             : chosen_.runs            ? "at most " + counted(runs, "run", "runs")
                                                       : std::string("runs"));
  if (!plan_.suite.empty()) {
    facts.cases = of_each_case(static_cast<long long>(plan_.suite.size()), true);
  } else if (chosen_.each_test) {
    facts.cases = of_each_case(static_cast<long long>(series_.size()), false);
  }
  facts.command = chosen_.command;
  if (chosen_.duration_seconds) facts.duration = chosen_.duration_text;
  facts.compare = chosen_.compare;
  facts.at_a_time = at_a_time;
  facts.timeout_seconds = chosen_.timeout_seconds;
  return session_heading(facts);
}

void stress_session::plan_series() {
  series whole;
  whole.planned = share_.runs_of(total_runs());
  whole.open_ended = !chosen_.runs;
  whole.keeps_records = !chosen_.junit_file.empty();
  // The catcher only with a channel to ask on.
  const std::string channel = supervisor_->crash_channel_entry();
  const std::string catcher = channel.empty() ? "" : plan_.crash_catcher;
  environments_.library = run_environment(plan_.library, true, plan_.libstdbuf, catcher, channel);
  if (!plan_.suite.empty()) {
    plan_tests(whole, catcher, channel);
  } else if (chosen_.each_test) {
    plan_cases(whole);
  } else {
    series_.push_back(whole);
    if (chosen_.compare) {
      series native = whole;
      native.preloaded = false;
      series_.push_back(native);
      // With the catcher too, so that a crash has the same kind on both sides.
      environments_.native = run_environment(plan_.library, false, plan_.libstdbuf, catcher, channel);
    }
  }
  schedule_.emplace(total_runs(), static_cast<int>(series_.size()), jobs_, share_);
  if (plan_.suite.empty()) return;
  std::vector<run_needs> needs;
  for (size_t at = 0; at < series_.size(); ++at) needs.push_back(test_of(static_cast<int>(at)).needs);
  schedule_->set_needs(std::move(needs));
}

// A series for each test of a suite, then (--compare) one for each test's
// native runs, as CTest runs it, with the catcher as the runs under the
// library have it; the progress shows the runs under the library as one,
// and the native ones.
void stress_session::plan_tests(series whole, const std::string& catcher, const std::string& channel) {
  for (const bool preloaded : {true, false}) {
    if (!preloaded && !chosen_.compare) break;
    for (const auto& test : plan_.suite) {
      series one_test = whole;
      one_test.test = test.name;
      one_test.preloaded = preloaded;
      series_.push_back(one_test);
      environments_.of_tests.push_back(
          run_environment_of(test.environment, plan_.library, preloaded, plan_.libstdbuf, catcher, channel));
    }
  }
  if (!whole.open_ended) whole.planned *= static_cast<long long>(plan_.suite.size());
  whole.keeps_records = false;
  whole.of_all_cases = true;
  all_cases_.push_back(whole);
  if (chosen_.compare) {
    series native = whole;
    native.preloaded = false;
    all_cases_.push_back(native);
  }
}

// A series for each case, which the progress shows as one.
void stress_session::plan_cases(series whole) {
  for (const auto& name : plan_.test_cases) {
    series one_case = whole;
    one_case.test = name;
    series_.push_back(one_case);
  }
  if (!whole.open_ended) whole.planned *= static_cast<long long>(series_.size());
  whole.keeps_records = false;
  whole.of_all_cases = true;
  all_cases_.push_back(whole);
}

void stress_session::fail(const std::string& message) {
  progress_.clear();
  error(message);
  tool_failed_ = true;
  obey(stop_rules_.failed());
}

// What a run of the series runs: the command, one case of it, or a suite's
// test.
void stress_session::command_of(int series_index, process_request& request) const {
  if (!plan_.suite.empty()) {
    const suite_test& test = test_of(series_index);
    request.file = test.path;
    request.argv = test.argv;
    request.directory = test.directory;
    return;
  }
  // The name as typed, as in a single run; exec takes the resolved path.
  request.file = plan_.command_path;
  request.argv = chosen_.command;
  const series& target = series_[series_index];
  if (!target.test.empty()) {
    for (auto& word : selection_arguments(plan_.framework, target.test)) request.argv.push_back(word);
  }
}

// Its series' environment, with its own temporary directory, as a test
// harness gives each test one, and its number, so that runs at once do not
// meet on the disk. A suite's test that sets one itself keeps it.
std::vector<std::string> stress_session::environment_of(const job& run, const std::string& directory) const {
  std::vector<std::string> environment;
  if (!plan_.suite.empty()) {
    environment = environments_.of_tests[run.series];
  } else {
    environment = series_[run.series].preloaded ? environments_.library : environments_.native;
  }
  for (const char* name : {"TMPDIR=", "TEST_TMPDIR="}) {
    if (plan_.suite.empty() || !test_of(run.series).own_variables.contains(name))
      set_entry(environment, name + directory);
  }
  set_entry(environment, "PTHREADS_TULVE_RUN=" + std::to_string(run.index));
  return environment;
}

failure stress_session::start_run(const job& next) {
  watched_start start;
  start.run = next;
  // Run numbers are those of the whole, so that the slices' names differ;
  // --duration alone has no whole to be as wide as.
  start.logs.name =
      run_name(series_log_prefix(series_[next.series]), next.index, chosen_.runs ? *chosen_.runs : 0);
  if (const failure failed = logs_.open(start.logs)) return failed;
  if (const failure failed = logs_.open_directory(start.logs)) {
    logs_.discard(start.logs);
    return failed;
  }
  std::vector<std::string> environment = environment_of(next, start.logs.directory);
  command_of(next.series, start.request);
  start.request.environment = &environment;
  start.request.out_fd = start.logs.out;
  start.request.err_fd = start.logs.err;
  start.request.no_core_dumps = true;
  start.catches_crashes = true;
  start.counts_calls = series_[next.series].preloaded;
  if (const double timeout = timeout_of(next.series); timeout > 0) start.timeout = seconds_of(timeout);
  if (chosen_.deadlock_after_seconds > 0) start.deadlock_after = seconds_of(chosen_.deadlock_after_seconds);
  if (supervisor_->start(start) < 0) {
    const int error = errno;
    logs_.discard(start.logs);
    // A program that cannot be started is not a run that failed.
    return spawn_failure_text(chosen_.command.front(), start.failed_step, error);
  }
  return std::nullopt;
}

// The runs of what stops start no more; unless they may finish, those
// going are ended and not counted.
void stress_session::obey(const stop_order& order) {
  if (order.stops == stop_order::reach::nothing) return;
  if (order.stops == stop_order::reach::all) {
    schedule_->stop_all();
    if (order.runs_going_finish) return;
    supervisor_->discard(-1);
    for (auto& each : series_) each.stopped_early = each.finished() < each.planned;
    return;
  }
  for (const int each : order.series) {
    schedule_->stop(each);
    supervisor_->discard(each);
    series_[each].stopped_early = series_[each].finished() < series_[each].planned;
  }
}

void stress_session::receive(ended_watched& ended) {
  // Its slots and locks are free as soon as it has ended, its check aside.
  if (!ended.is_check) schedule_->release(ended.run.series);
  if (ended.killed_for == kill_reason::discarded) {
    checked_.erase(ended.pid);
    logs_.discard(ended.logs);
    return;
  }
  if (ended.is_check) {
    receive_check(ended);
  } else {
    receive_run(ended);
  }
}

// The check's verdict joins what its run left to judge.
void stress_session::receive_check(ended_watched& ended) {
  const auto found = checked_.find(ended.pid);
  run_facts facts = std::move(found->second);
  checked_.erase(found);
  facts.check =
      check_result{ended.killed_for == kill_reason::timed_out, ended.status, first_line(ended.logs.check)};
  judge(ended.run, facts, ended.logs);
}

// The facts of a run that ended on its own or by our kill; then it is
// judged, or its check started first.
void stress_session::receive_run(ended_watched& ended) {
  run_facts facts = facts_of(ended);
  int output_copy = -1;
  if (const failure failed = read_logs(ended, facts, output_copy)) {
    if (output_copy >= 0) close(output_copy);
    // Judged on what could not be read, it might pass for what it is not.
    logs_.discard(ended.logs);
    fail(*failed);
    return;
  }
  if (output_copy >= 0 && worth_checking(facts)) {
    if (const failure failed = check_run(ended, facts, output_copy)) {
      fail(*failed);
    } else {
      return;
    }
  }
  if (output_copy >= 0) close(output_copy);
  judge(ended.run, facts, ended.logs);
}

// What the supervisor handed back of a run, and what the session asks of
// it.
run_facts stress_session::facts_of(const ended_watched& ended) const {
  run_facts facts;
  facts.index = ended.run.index;
  facts.seconds = ended.seconds;
  facts.status = ended.status;
  facts.killed_as = killed_as(ended.killed_for);
  if (ended.killed_for == kill_reason::timed_out && ended.late) {
    // Of a program that floods its output, the last 16 MiB tell whether it
    // still makes calls.
    constexpr off_t most = off_t{16} << 20;
    facts.late_calls = std::max(0LL, calls_from(ended.logs.out, ended.late->from, ended.late->until, most));
    facts.late_seconds = ended.late->seconds;
  }
  if (ended.killed_for == kill_reason::deadlocked)
    facts.waits = {ended.blocked.processes, ended.blocked.futex, ended.blocked.children};
  facts.expect_exit = chosen_.expect_exit;
  facts.timeout_seconds = timeout_of(ended.run.series);
  if (!plan_.suite.empty()) facts.rules = &test_of(ended.run.series).rules;
  facts.keep_all = chosen_.keep_all;
  facts.crash_stacks = ended.crash_stacks;
  facts.crashed_thread = ended.crashed_thread;
  facts.stacks_missing = ended.stacks_missing;
  return facts;
}

// What its logs tell: the evidence of what kind of failure it is, should
// it be one, and its output, of which a copy for its check.
failure stress_session::read_logs(ended_watched& ended, run_facts& facts, int& output_copy) {
  // CTest reads a test's whole output, standard error after standard
  // output here.
  const bool reads_output = facts.rules != nullptr && facts.rules->reads_output();
  logged_evidence evidence;
  if (failure failed = read_evidence(ended.logs, reads_output, evidence)) return failed;
  facts.standard_error = std::move(evidence.standard_error);
  facts.stacks = std::move(evidence.stacks);
  if (ended.waits) add_deadlock_account(facts, std::move(*ended.waits), stacks_read_limit);
  // A run that died of a signal without stacks of its own crash is not
  // told by a child's crash that had them.
  if (WIFSIGNALED(facts.status) && !facts.killed_as && facts.crashed_thread == 0) facts.stacks.clear();
  if (failure failed = read_output(ended.run, ended.logs, facts, output_copy)) return failed;
  if (reads_output) facts.output += evidence.whole_error;
  return std::nullopt;
}

// Its check started, the facts waiting with it for its end.
failure stress_session::check_run(ended_watched& ended, run_facts& facts, int& output_copy) {
  pid_t check = -1;
  const auto timeout =
      chosen_.timeout_seconds > 0 ? std::optional(seconds_of(chosen_.timeout_seconds)) : std::nullopt;
  if (failure failed = start_check(*supervisor_, logs_, chosen_.check_command, environments_.check, timeout,
                                   ended.run, facts.status, ended.logs, output_copy, check))
    return failed;
  checked_.emplace(check, std::move(facts));
  return std::nullopt;
}

// One pass over the run's standard output: the library's lines counted,
// the program's own compared with what is expected and copied for the check.
failure stress_session::read_output(const job& run, const run_logs& logs, run_facts& facts, int& copy_fd) {
  series& target = series_[run.series];
  program_fanout program;
  // A test program's own account of what failed.
  test_failure_reader test_failure;
  program.add(test_failure);
  std::optional<expected_output> comparison;
  if (expected_stdout_) {
    comparison.emplace(*expected_stdout_);
    program.add(*comparison);
  }
  std::optional<output_text> text;
  if (facts.rules != nullptr && facts.rules->reads_output()) {
    text.emplace(facts.output, output_read_limit);
    program.add(*text);
  }
  std::optional<output_copy> copy;
  // A run we ended has nothing to check: no copy is made of its output.
  if (!chosen_.check_command.empty() && worth_checking(facts)) {
    if (const failure failed = logs_.open_scratch(copy_fd)) {
      fail(*failed);
    } else {
      copy.emplace(copy_fd);
      program.add(*copy);
    }
  }
  skip_report skips;
  program.add(skips);
  library_counter counter(target.calls, target.spurious_returns, &program);
  // Output made without the library is all the program's.
  const bool read = target.preloaded ? split_file(logs.out, counter) : split_file(logs.out, program, false);
  if (!read) return "cannot read the output of " + logs.name + ": " + strerror(errno);
  facts.calls = counter.calls();
  // A suite's test is skipped only as its properties say, as in CTest.
  if (facts.rules == nullptr) {
    facts.said_skipped = skips.skipped();
    facts.skipped_status = skips.skipped_status();
  }
  if (comparison) facts.output_difference = comparison->difference();
  facts.test_failure = test_failure.text();
  if (copy) {
    const int error = copy->flush();
    if (error != 0 || lseek(copy_fd, 0, SEEK_SET) != 0) {
      fail(std::string("cannot copy a run's output for --check: ") + strerror(error != 0 ? error : errno));
      close(copy_fd);
      copy_fd = -1;
    }
  }
  return std::nullopt;
}

// The run's verdict; then its logs kept or dropped, and the run counted.
void stress_session::judge(const job& run, const run_facts& facts, run_logs& logs) {
  verdict judged = judge_run(facts);
  keep_or_drop_logs(judged, facts.stacks_heading, logs);
  count(run.series, judged.record);
}

void stress_session::keep_or_drop_logs(verdict& judged, const std::string& stacks_heading, run_logs& logs) {
  run_record& record = judged.record;
  if (record.kept) {
    const failure failed = logs_.keep(logs, judged.with_stacks, stacks_heading, record.has_stacks,
                                      record.has_check, record.kept_directory);
    record.log_stem = logs_.directory() + "/" + logs.name;
    if (failed) {
      record.kept = false;
      fail(*failed);
    }
  } else {
    record.log_stem = logs.name;
    logs_.discard(logs);
  }
}

// In its series, the progress's and the summary file's; then the stop
// rules are told.
void stress_session::count(int series_index, const run_record& record) {
  series& target = series_[series_index];
  target.add(record);
  if (!all_cases_.empty()) all_cases_[!target.preloaded && all_cases_.size() > 1 ? 1 : 0].add(record);
  files_.summary.add_run(target, record);
  files_.summary.checkpoint(series_, ending_so_far());
  obey(stop_rules_.run_ended(series_index, record.result));
}

void stress_session::react_to(int signal) {
  if (supervisor_signals::interrupts(signal)) {
    obey(stop_rules_.interrupted(signal));
  } else if (supervisor_signals::stops(signal)) {
    // Stopped with Ctrl-Z (or SIGTTIN, SIGTTOU): the runs stop with us.
    progress_.clear();
    const auto stopped = steady::now();
    supervisor_->suspend();
    // Nor does the time stopped count towards --duration.
    if (budget_end_) {
      *budget_end_ += steady::now() - stopped;
      progress_.set_deadline(*budget_end_);
    }
    progress_.resize();
  } else if (signal == SIGWINCH) {
    progress_.resize();
  }
}

void stress_session::end_budget_if_spent() {
  if (!budget_end_ || steady::now() < *budget_end_) return;
  budget_end_.reset();
  obey(stop_rules_.budget_spent(!schedule_->done()));
}

steady::time_point stress_session::next_wake() const {
  const auto wake = progress_.next_due();
  return budget_end_ ? std::min(wake, *budget_end_) : wake;
}

summary_ending stress_session::ending_so_far() const {
  summary_ending ending;
  ending.elapsed_seconds = std::chrono::duration<double>(steady::now() - session_started_).count();
  ending.log_directory = logs_.directory();
  ending.stop = stop_rules_.so_far();
  ending.in_progress = true;
  return ending;
}

// The session's end: the counts settled, every report written, and the
// status the command exits with.
int stress_session::end_session() {
  progress_.clear();
  const session_stop stop = stop_rules_.at_end();
  settle_counts(stop);
  const int status = write_reports(closing_context(stop), stop);
  if (const int signal = stop_rules_.interrupting_signal(); signal != 0) return 128 + signal;
  return tool_failed_ ? exit_tool_error : status;
}

void stress_session::settle_counts(const session_stop& stop) {
  for (auto& each : series_) {
    // Only now is it known how many runs there were to be.
    if (each.open_ended) each.planned = each.finished();
    if (stop.cause == stop_cause::duration) each.stopped_early = each.finished() < each.planned;
  }
}

// What the summary says besides the counts: how the session stopped, its
// notes, where its logs are.
summary_context stress_session::closing_context(const session_stop& stop) const {
  summary_context context;
  context.command = heading();
  context.timeout_seconds = chosen_.timeout_seconds;
  context.log_directory = logs_.directory();
  context.interrupted = stop_rules_.interrupting_signal() != 0;
  if (const std::string line = stop_line(stop); !line.empty()) context.stop_lines.push_back(line);
  if (!plan_.suite.empty()) context.case_word = "test";
  if (!plan_.disabled_tests.empty())
    context.notes.push_back(disabled_note(plan_.disabled_tests, context.case_word));
  if (!stop_rules_.stopped_tests().empty())
    context.stop_lines.push_back(per_test_stop_line(stop_rules_.stopped_tests(), stop));
  for (const auto& each : plan_.not_run) context.notes.push_back("not run: " + each);
  for (const auto& each : series_) {
    const long long crashed = chosen_.crash_stacks ? each.count(outcome::crashed) : 0;
    const long long stopped =
        each.count(outcome::hung) + each.count(outcome::slow) + each.count(outcome::deadlocked);
    if (stopped + crashed > 0 && plan_.gdb_path.empty()) {
      context.stacks_missing_gdb = true;
    }
  }
  bool any_kept = false;
  for (const auto& each : series_) any_kept = any_kept || !each.listed.empty();
  if (!any_kept) context.log_directory.clear();
  return context;
}

// The summary, the JUnit file, the HTML report and the summary file's
// ending; the runs' status, or exit_tool_error when one could not be
// written.
int stress_session::write_reports(const summary_context& context, const session_stop& stop) {
  const double elapsed_seconds = std::chrono::duration<double>(steady::now() - session_started_).count();
  html_heading page;
  page.command_line = plan_.invocation;
  page.host = files_.header.host;
  page.version = tulve_version;
  page.library = plan_.library;
  page.started = files_.header.started;
  page.elapsed_seconds = elapsed_seconds;
  page.settings = settings_shown(chosen_, jobs_);
  page.deadlock_after_seconds = chosen_.deadlock_after_seconds;
  page.report_path = chosen_.html_file;
  ending the_end = summary_ending_of(series_, context, page);
  the_end.junit_fd = files_.junit_fd;
  the_end.junit_file = chosen_.junit_file;
  the_end.junit.suite_name = std::filesystem::path(chosen_.command.front()).filename().string();
  the_end.junit.elapsed_seconds = elapsed_seconds;
  the_end.html = &files_.html;
  const int status = write_ending(the_end);
  if (status == exit_tool_error) tool_failed_ = true;
  summary_ending ending;
  ending.elapsed_seconds = std::chrono::duration<double>(steady::now() - session_started_).count();
  ending.log_directory = context.log_directory;
  ending.interrupted = context.interrupted;
  ending.stacks_missing_gdb = context.stacks_missing_gdb;
  ending.stop = stop;
  if (const failure failed = files_.summary.finish(series_, ending)) {
    error(*failed);
    tool_failed_ = true;
  }
  return status;
}

std::optional<int> stress_session::set_up() {
  // Before anything is made or written: no log directory, no empty JUnit
  // file in place of the expected output.
  if (const failure clash = outputs_overlapping(chosen_)) return error(*clash);
  jobs_ = chosen_.jobs > 0 ? chosen_.jobs : processors_available();
  if (const failure failed = logs_.prepare(chosen_.keep_directory)) return error(*failed);
  if (!chosen_.junit_file.empty()) {
    if (const failure failed = open_junit_file(chosen_.junit_file, files_.junit_fd)) return error(*failed);
  }
  if (!chosen_.expect_stdout_file.empty()) {
    std::string contents;
    if (const int failed = read_file(chosen_.expect_stdout_file, contents); failed != 0)
      return error("--expect-stdout " + chosen_.expect_stdout_file + ": " + strerror(failed));
    expected_stdout_ = std::move(contents);
  }
  // The check is the user's, outside our perturbation.
  if (!chosen_.check_command.empty()) environments_.check = run_environment(plan_.library, false, "");
  if (chosen_.shard_count > 0) share_ = {chosen_.shard_index, chosen_.shard_count};
  files_.header = this_session(summary_settings_of(chosen_), plan_.invocation, share_);
  files_.header.disabled_tests = plan_.disabled_tests;
  if (expected_stdout_) files_.header.expect_stdout_sha256 = sha256_hex(*expected_stdout_);
  if (!chosen_.summary_json_file.empty()) {
    if (const failure failed = files_.summary.open(chosen_.summary_json_file, files_.header))
      return error(*failed);
  }
  if (!chosen_.html_file.empty()) {
    if (const failure failed = files_.html.open(chosen_.html_file)) return error(*failed);
  }
  if (!plan_.crash_catcher.empty()) {
    if (const failure failed = supervisor_->listen_for_crashes())
      warning(*failed + "; runs that crash get no thread stacks");
  }
  if (chosen_.line_buffer && plan_.libstdbuf.empty()) {
    warning(
        "coreutils' libstdbuf.so not found; the runs' output is not line-buffered, so a run that crashes "
        "or hangs may lose its last lines");
  }
  plan_series();
  stop_rules::given rules;
  rules.asked.duration = chosen_.duration_text;
  rules.asked.max_failures = chosen_.max_failures.value_or(0);
  rules.asked.until_failure = chosen_.until_failure;
  for (const auto& each : series_)
    rules.series_names.push_back(each.test.empty() ? std::string(series_key(each)) : each.test);
  rules.tests = static_cast<int>(plan_.suite.size());
  stop_rules_ = stop_rules(std::move(rules));
  // There from the start, and whole at every moment.
  files_.summary.checkpoint(series_, ending_so_far(), true);
  return std::nullopt;
}

int stress_session::run() {
  // First, so that its guard holds no descriptor of ours but the standard
  // ones, which it closes.
  supervisor_.emplace(logs_, plan_.gdb_path);
  if (const auto status = set_up()) return *status;
  supervisor_->take_signals();
  progress_.start(heading());
  // On a terminal, a line soon even when the first run takes long.
  progress_.update(shown());
  if (!plan_.suite.empty()) progress_.set_prefix([this] { return tests_done() + ": "; });
  if (chosen_.duration_seconds) {
    budget_end_ = steady::now() + seconds_of(*chosen_.duration_seconds);
    progress_.set_deadline(*budget_end_);
  }
  while (!schedule_->done() || supervisor_->watched() > 0) {
    end_budget_if_spent();
    while (const auto next = schedule_->next(supervisor_->watched())) {
      if (const failure failed = start_run(*next)) {
        fail(*failed);
        break;
      }
    }
    if (supervisor_->watched() == 0) break;
    react_to(supervisor_->wait(next_wake()));
    supervisor_news news = supervisor_->collect();
    for (const auto& each : news.warnings) {
      progress_.clear();
      warning(each);
    }
    for (auto& each : news.ended) receive(each);
    progress_.update(shown(), supervisor_->watched(), supervisor_->oldest_start().value_or(steady::now()));
  }
  return end_session();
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
