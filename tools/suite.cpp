#include "suite.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "base/io.h"
#include "base/message.h"
#include "base/text.h"
#include "judge/pass_rules.h"
#include "run/ctest_list.h"
#include "run/gtest_list.h"
#include "run/launch.h"
#include "run/process_group.h"
#include "run/spawn.h"

extern char** environ;

namespace tulve_tool {
namespace {

// What a set-up or clean-up needs to run once: the same as a stressed
// test, natively.
struct fixture_step {
  suite_test test;
  std::vector<std::string> provides;           // FIXTURES_SETUP, or FIXTURES_CLEANUP
  std::vector<std::string> required_fixtures;  // FIXTURES_REQUIRED: set up before it
};

// Interruptions while no session is going: while the fixtures are set up
// and cleaned up. Counted, so that a step can tell one that came while it
// ran.
volatile sig_atomic_t interruptions = 0;
volatile sig_atomic_t interrupted_by = 0;

extern "C" void note_interruption(int signal) {
  interrupted_by = signal;
  interruptions = interruptions + 1;
}

// SIGINT, SIGTERM and SIGHUP noted rather than ending us at once, from
// the first set-up to the last clean-up, so that the clean-ups run and no
// fixture's process outlives us. One that we were started ignoring stays
// ignored. The stress session holds them blocked meanwhile and answers
// them itself.
class interruption_watch {
 public:
  interruption_watch() {
    for (size_t i = 0; i < std::size(signals_); ++i) {
      struct sigaction noted {};
      noted.sa_handler = note_interruption;
      sigemptyset(&noted.sa_mask);
      installed_[i] = sigaction(signals_[i], nullptr, &previous_[i]) == 0 &&
                      previous_[i].sa_handler != SIG_IGN && sigaction(signals_[i], &noted, nullptr) == 0;
    }
  }
  ~interruption_watch() {
    for (size_t i = 0; i < std::size(signals_); ++i) {
      if (installed_[i]) sigaction(signals_[i], &previous_[i], nullptr);
    }
  }
  interruption_watch(const interruption_watch&) = delete;
  interruption_watch& operator=(const interruption_watch&) = delete;

 private:
  static constexpr int signals_[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previous_[std::size(signals_)]{};
  bool installed_[std::size(signals_)] = {};
};

failure compile_rules(const ctest_test& listed, pass_rules& rules) {
  rules.will_fail = listed.will_fail;
  rules.skip_return_code = listed.skip_return_code;
  if (const failure failed =
          compile_expressions(listed.pass_expressions, "PASS_REGULAR_EXPRESSION", rules.pass))
    return failed;
  if (const failure failed =
          compile_expressions(listed.fail_expressions, "FAIL_REGULAR_EXPRESSION", rules.fail))
    return failed;
  return compile_expressions(listed.skip_expressions, "SKIP_REGULAR_EXPRESSION", rules.skip);
}

// The test as it runs, or why it cannot.
failure prepare(const ctest_test& listed, const options& chosen, suite_test& test) {
  if (const auto why = reason_not_run(listed)) return why;
  const launch_check command = check_launch(listed.command.front(), getenv("PATH"));
  if (!command.reason.empty()) return "cannot run " + listed.command.front() + ": " + command.reason;
  test.name = listed.name;
  test.path = command.path;
  test.argv = listed.command;
  test.directory = listed.working_directory;
  std::vector<std::string> ours;
  for (char** each = environ; *each != nullptr; ++each) ours.emplace_back(*each);
  if (const failure failed = test_environment(ours, listed, test.environment)) return failed;
  for (const auto* entries : {&listed.environment, &listed.environment_modification}) {
    for (const auto& entry : *entries) test.own_variables.insert(entry.substr(0, entry.find('=') + 1));
  }
  if (!chosen.timeout_given) test.timeout = listed.timeout;
  if (const failure failed = compile_rules(listed, test.rules)) return failed;
  test.needs.slots = listed.processors;
  test.needs.alone = listed.run_serial;
  test.needs.locks = listed.resource_locks;
  return std::nullopt;
}

// Runs a fixture's test once natively and judges it as CTest would; why it
// failed, or nothing when it passed (or skipped, which CTest does not
// count as a failure of the fixture either). An interruption after
// `interruptions_before` ends it.
failure run_once_natively(const suite_test& test, const stress_plan& plan, long interruptions_before) {
  const double timeout = test.timeout.value_or(plan.chosen.timeout_seconds);
  const int output = memfd_create("pthreads-tulve-fixture", MFD_CLOEXEC);
  if (output < 0) return std::string("cannot make room for its output: ") + strerror(errno);
  const std::vector<std::string> environment = run_environment_of(test.environment, plan.library, false, "");
  process_request request;
  request.file = test.path;
  request.argv = test.argv;
  request.directory = test.directory;
  request.environment = &environment;
  request.out_fd = output;
  request.err_fd = output;
  const pid_t pid = spawn(request);
  if (pid < 0) {
    const int error = errno;
    close(output);
    return std::string("cannot start it: ") + strerror(error);
  }
  const auto deadline = steady::now() + std::chrono::duration_cast<steady::duration>(
                                            std::chrono::duration<double>(timeout > 0 ? timeout : 1e9));
  int status = 0;
  bool timed_out = false, interrupted = false;
  // Its group is killed while its zombie keeps the pid from being reused,
  // so that nothing it started outlives it.
  for (;;) {
    siginfo_t info{};
    const int waited = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (waited < 0 && errno == EINTR) continue;
    if (waited < 0) break;
    if (info.si_pid == pid) break;
    if (steady::now() >= deadline) {
      timed_out = true;
      break;
    }
    if (interruptions != interruptions_before) {
      interrupted = true;
      break;
    }
    poll(nullptr, 0, 10);
  }
  kill_group(pid);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string text;
  const int unread = read_file("/proc/self/fd/" + std::to_string(output), text, 64 * 1024 * 1024);
  close(output);
  if (interrupted) return "it was ended when the command was interrupted by " + signal_name(interrupted_by);
  if (timed_out) return "it did not end within " + duration_text(timeout);
  if (WIFSIGNALED(status)) return "it was killed by " + signal_name(WTERMSIG(status));
  // Judged on output that could not be read, it might pass for what it is not.
  if (unread != 0) return std::string("cannot read its output: ") + strerror(unread);
  const rules_verdict said = apply_rules(test.rules, WEXITSTATUS(status), text);
  if (said.what != rules_verdict::said::fail) return std::nullopt;
  std::string why =
      said.why.empty() ? "it exited with status " + std::to_string(WEXITSTATUS(status)) : said.why;
  // Its last lines, which say why, if anything does.
  while (!text.empty() && text.back() == '\n') text.pop_back();
  size_t from = text.size();
  for (int lines = 0; lines < 5 && from != std::string::npos && from > 0; ++lines)
    from = text.rfind('\n', from - 1);
  if (!text.empty()) why += "; its output ends:\n" + text.substr(from == std::string::npos ? 0 : from + 1);
  return why;
}

std::string names_of(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& each : names) text += (text.empty() ? "" : ", ") + each;
  return text;
}

}  // namespace

std::vector<std::string> suite_command_line(const std::vector<std::string>& words) {
  std::vector<std::string> line = {words.front()};
  const auto separator = std::find(words.begin() + 2, words.end(), "--");
  line.insert(line.end(), words.begin() + 2, separator);
  line.push_back("--");
  line.push_back("ctest");
  if (separator != words.end()) line.insert(line.end(), separator + 1, words.end());
  return line;
}

namespace {

// A suite's listing sorted: its tests into the plan, with the fixtures each
// requires, its set-ups and clean-ups apart, and the fixtures already known
// not to be set up, with why.
struct sorted_suite {
  std::vector<fixture_step> setups, cleanups;
  std::vector<std::vector<std::string>> required;  // of each test in plan.suite
  std::map<std::string, std::string> unset_fixtures;

  // The first of the unset fixtures that a step or test requires.
  std::map<std::string, std::string>::const_iterator unset_of(
      const std::vector<std::string>& fixtures) const {
    for (const auto& name : fixtures) {
      if (const auto found = unset_fixtures.find(name); found != unset_fixtures.end()) return found;
    }
    return unset_fixtures.end();
  }
};

sorted_suite sort_listing(const std::vector<ctest_test>& listed, stress_plan& plan) {
  sorted_suite sorted;
  std::set<std::string> names;
  for (const auto& each : listed) {
    // Its series, its logs and its rows are known by its name.
    if (!names.insert(each.name).second) {
      plan.not_run.push_back(each.name + ": a test listed before it has the same name");
      continue;
    }
    // A disabled set-up counts as passed, as in CTest.
    if (each.disabled) {
      plan.disabled_tests.push_back(each.name);
      continue;
    }
    suite_test test;
    if (const failure why = prepare(each, plan.chosen, test)) {
      plan.not_run.push_back(each.name + ": " + *why);
      for (const auto& fixture : each.fixtures_setup)
        sorted.unset_fixtures.emplace(fixture,
                                      "the set-up of its fixture " + fixture + " was not run: " + each.name);
      continue;
    }
    if (each.is_setup_or_cleanup()) {
      if (!each.fixtures_setup.empty())
        sorted.setups.push_back({test, each.fixtures_setup, each.fixtures_required});
      if (!each.fixtures_cleanup.empty()) sorted.cleanups.push_back({test, each.fixtures_cleanup, {}});
      continue;
    }
    plan.suite.push_back(std::move(test));
    sorted.required.push_back(each.fixtures_required);
  }
  return sorted;
}

// Of the set-ups not done, the first whose required fixtures no other
// set-up still to run provides; of a cycle, the first not done.
size_t next_setup(const std::vector<fixture_step>& setups, const std::vector<bool>& done) {
  const auto waits_for = [&](size_t i, const std::string& fixture) {
    for (size_t other = 0; other < setups.size(); ++other) {
      if (other == i || done[other]) continue;
      const auto& provides = setups[other].provides;
      if (std::find(provides.begin(), provides.end(), fixture) != provides.end()) return true;
    }
    return false;
  };
  for (size_t i = 0; i < setups.size(); ++i) {
    if (done[i]) continue;
    const auto& needs = setups[i].required_fixtures;
    if (std::none_of(needs.begin(), needs.end(), [&](const std::string& name) { return waits_for(i, name); }))
      return i;
  }
  return static_cast<size_t>(std::find(done.begin(), done.end(), false) - done.begin());
}

// Set-ups first, once each, in CTest's order, a set-up after those of the
// fixtures it requires; a fixture whose set-up failed or was left out is
// noted unset, with why. Until an interruption after `interruptions_at_start`.
void run_setups(sorted_suite& sorted, stress_plan& plan, long interruptions_at_start) {
  std::vector<bool> done(sorted.setups.size(), false);
  for (size_t left = sorted.setups.size(); left > 0 && interruptions == interruptions_at_start; --left) {
    const size_t next = next_setup(sorted.setups, done);
    done[next] = true;
    const fixture_step& step = sorted.setups[next];
    if (const auto unset = sorted.unset_of(step.required_fixtures); unset != sorted.unset_fixtures.end()) {
      const std::string why = unset->second;
      plan.not_run.push_back(step.test.name + ": " + why);
      for (const auto& fixture : step.provides)
        sorted.unset_fixtures.emplace(fixture, "the set-up test " + step.test.name + " was not run: " + why);
    } else if (const failure failed = run_once_natively(step.test, plan, interruptions_at_start)) {
      if (interruptions != interruptions_at_start) break;
      warning("ctest: set-up test " + step.test.name + " of " + names_of(step.provides) +
              " failed: " + *failed);
      for (const auto& fixture : step.provides)
        sorted.unset_fixtures.emplace(fixture,
                                      "the set-up of its fixture " + fixture + " failed: " + step.test.name);
    }
  }
}

// Every test that requires a fixture not set up is left out, as CTest's
// "Failed test dependencies".
void leave_out_unset(const sorted_suite& sorted, stress_plan& plan) {
  if (sorted.unset_fixtures.empty()) return;
  std::vector<suite_test> kept;
  for (size_t i = 0; i < plan.suite.size(); ++i) {
    if (const auto unset = sorted.unset_of(sorted.required[i]); unset != sorted.unset_fixtures.end()) {
      plan.not_run.push_back(plan.suite[i].name + ": " + unset->second);
    } else {
      kept.push_back(std::move(plan.suite[i]));
    }
  }
  plan.suite = std::move(kept);
}

// Clean-ups after the last run, even of a fixture whose set-up failed, and
// of a session interrupted or stopped; an interruption while they run ends
// the one going and leaves the rest. Returns the session's status, made a
// failure by a clean-up that failed, or the signal's by an interruption.
int run_cleanups(const std::vector<fixture_step>& cleanups, const stress_plan& plan, int status) {
  const long interruptions_before_cleanups = interruptions;
  for (size_t i = 0; i < cleanups.size(); ++i) {
    const fixture_step& step = cleanups[i];
    const failure failed = run_once_natively(step.test, plan, interruptions_before_cleanups);
    if (interruptions != interruptions_before_cleanups) {
      std::vector<std::string> left;
      for (size_t j = i; j < cleanups.size(); ++j) left.push_back(cleanups[j].test.name);
      warning("ctest: interrupted by " + signal_name(interrupted_by) +
              "; clean-up tests not run to their end: " + names_of(left));
      return status == 0 || status == 1 ? 128 + interrupted_by : status;
    }
    if (failed) {
      warning("ctest: clean-up test " + step.test.name + " of " + names_of(step.provides) +
              " failed: " + *failed);
      if (status == 0) status = 1;
    }
  }
  return status;
}

// The stress session of the tests left, or why there is none.
int stress_tests(stress_plan& plan, bool listed_any, bool interrupted) {
  if (interrupted) {
    return error(std::string("ctest: interrupted by ") + signal_name(interrupted_by) +
                     " while the fixtures were set up; no test was run",
                 128 + interrupted_by);
  }
  if (plan.suite.empty()) {
    std::string why = listed_any ? "no test of the suite can be stressed" : "CTest lists no test";
    for (const auto& each : plan.disabled_tests) why += "\n  " + each + ": disabled";
    for (const auto& each : plan.not_run) why += "\n  " + each;
    return error("ctest: " + why);
  }
  for (const auto& each : plan.suite) plan.test_cases.push_back(each.name);
  return run_stress(plan);
}

}  // namespace

int run_suite(stress_plan& plan, const std::string& ctest_path) {
  const options& chosen = plan.chosen;
  const std::vector<std::string> selection(chosen.command.begin() + 1, chosen.command.end());
  std::vector<ctest_test> listed;
  if (const failure failed = list_ctest_tests(ctest_path, selection, run_environment(plan.library, false, ""),
                                              chosen.timeout_seconds, listed))
    return error("ctest: " + *failed);
  sorted_suite sorted = sort_listing(listed, plan);
  // From the first set-up to the last clean-up, an interruption is ours to
  // answer.
  const interruption_watch watch;
  const long interruptions_at_start = interruptions;
  run_setups(sorted, plan, interruptions_at_start);
  leave_out_unset(sorted, plan);
  const int status = stress_tests(plan, !listed.empty(), interruptions != interruptions_at_start);
  return run_cleanups(sorted.cleanups, plan, status);
}

}  // namespace tulve_tool
