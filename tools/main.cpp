// pthreads-tulve: runs a command with libpthreads-tulve preloaded, once (the
// process becomes the command, or with --log stays its parent to split its
// output) or many times in stress mode.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "base/message.h"
#include "options.h"
#include "report/compare.h"
#include "report/merge.h"
#include "run/crash_channel.h"
#include "run/ctest_list.h"
#include "run/gtest_list.h"
#include "run/launch.h"
#include "run/schedule.h"
#include "run/spawn.h"
#include "stress.h"
#include "suite.h"
#include "wrapper.h"

using namespace tulve_tool;

namespace {

int run_once(const options& chosen, const std::string& library, const std::string& path) {
  const char* existing = getenv("LD_PRELOAD");
  const std::string preload = compose_preload(existing != nullptr ? existing : "", library);
  if (setenv("LD_PRELOAD", preload.c_str(), 1) != 0) return error("cannot set LD_PRELOAD", exit_tool_error);
  std::vector<std::string> argv = chosen.command;
  std::vector<char*> arguments = c_strings(argv);
  std::cout.flush();
  execv(path.c_str(), arguments.data());
  const int failed = errno;
  return error("cannot run " + chosen.command.front() + ": " + strerror(failed),
               exit_status_for_exec_error(failed));
}

// Started with the library already preloaded (from a shell that exports it,
// or by a command itself run under pthreads-tulve), we would log our own
// calls into the output and delay them. Start again without it; the command
// still gets it, since it is put back first in any case.
void leave_the_library_out_of_ourselves(char** argv) {
  const char* found = getenv("LD_PRELOAD");
  if (found == nullptr || !preloads_library(found)) return;
  const std::string preload = found;
  const std::string rest = strip_library(preload);
  if (rest.empty()) {
    unsetenv("LD_PRELOAD");
  } else {
    setenv("LD_PRELOAD", rest.c_str(), 1);
  }
  execv("/proc/self/exe", argv);
  // Carry on as we are if that fails: noisy, but working.
  setenv("LD_PRELOAD", preload.c_str(), 1);
}

// Bazel's test sharding, when no --shard was given: our slice from its
// variables, and the status file touched to tell Bazel that the test shards.
// The variables are then taken out of the runs' environment, so that a
// command that shards by them itself (a GoogleTest program does) runs whole.
failure take_bazel_slice(options& chosen) {
  const environment_slice found =
      slice_from_environment(getenv("TEST_SHARD_INDEX"), getenv("TEST_TOTAL_SHARDS"));
  if (found.error) return found.error;
  if (!found.share) return std::nullopt;
  chosen.shard_index = static_cast<int>(found.share->index);
  chosen.shard_count = static_cast<int>(found.share->count);
  if (const char* status = getenv("TEST_SHARD_STATUS_FILE"); status != nullptr && *status != '\0') {
    const int fd = open(status, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || futimens(fd, nullptr) != 0) {
      const std::string reason = strerror(errno);
      if (fd >= 0) close(fd);
      return std::string("cannot touch TEST_SHARD_STATUS_FILE ") + status + ": " + reason;
    }
    close(fd);
  }
  for (const char* name : {"TEST_SHARD_INDEX", "TEST_TOTAL_SHARDS", "TEST_SHARD_STATUS_FILE"}) unsetenv(name);
  // Bazel hands its sharding on to GoogleTest under GoogleTest's names.
  for (const char* name : gtest_shard_variables) unsetenv(name);
  return std::nullopt;
}

// --each-test: the program's cases, listed natively before any run; those
// that GoogleTest would skip as disabled are not run.
failure list_cases(const options& chosen, const std::string& library, const std::string& path,
                   stress_plan& plan) {
  for (const char* name : gtest_shard_variables) unsetenv(name);
  std::vector<test_case> cases;
  if (const failure failed = list_test_cases(path, chosen.command, run_environment(library, false, ""),
                                             chosen.timeout_seconds, cases, &plan.framework))
    return "--each-test: " + *failed;
  const bool run_disabled = runs_disabled_tests(chosen.command, getenv("GTEST_ALSO_RUN_DISABLED_TESTS"));
  for (const auto& each : cases)
    (each.disabled && !run_disabled ? plan.disabled_tests : plan.test_cases).push_back(each.name);
  if (plan.test_cases.empty()) {
    return "--each-test: every test case of " + chosen.command.front() + " is disabled (" +
           std::to_string(plan.disabled_tests.size()) + "); --gtest_also_run_disabled_tests after " +
           chosen.command.front() + " runs them";
  }
  return std::nullopt;
}

// `pthreads-tulve ctest`: what it rules out, since CTest's properties say
// what passes and what a test's cases are, and a CTest too old to list its
// tests as we read them.
failure refused_by_ctest(const options& chosen) {
  for (const auto& [given, name] : {std::pair{chosen.each_test, "--each-test"},
                                    {!chosen.expect_stdout_file.empty(), "--expect-stdout"},
                                    {chosen.expect_exit.has_value(), "--expect-exit"},
                                    {!chosen.log_file.empty(), "--log"}}) {
    if (given) return std::string("ctest: option '") + name + "' cannot be used with ctest";
  }
  if (!stress_mode(chosen)) return std::string("ctest: --runs or --duration is needed");
  std::vector<ctest_test> none;
  if (!ctest_supported()) return "ctest: " + parse_ctest_listing("", none).value_or("");
  return std::nullopt;
}

// The library, found beside the command, at a path LD_PRELOAD can carry.
failure find_usable_library(std::string& library) {
  const std::string directory = own_directory();
  const auto found = find_library(directory);
  if (!found) {
    return std::string("cannot find ") + library_file_name + " for the command in " +
           (directory.empty() ? std::string("(unknown directory)") : directory) +
           "; is the installation complete?";
  }
  // The dynamic linker cannot be given such a path in LD_PRELOAD.
  if (found->find_first_of(": ") != std::string::npos)
    return "the library's path " + *found + " contains a colon or a space, which LD_PRELOAD cannot carry";
  library = *found;
  return std::nullopt;
}

// --log: the command run once, its output copied into the log as well.
int run_logged(const options& chosen, const std::string& library, const std::string& command_path) {
  wrapper_plan plan;
  plan.log_file = chosen.log_file;
  plan.library = library;
  plan.command_path = command_path;
  plan.argv = chosen.command;
  plan.line_buffer = chosen.line_buffer;
  if (chosen.line_buffer) plan.libstdbuf = find_libstdbuf();
  return run_wrapped(plan);
}

// What a stress session needs beyond its options: the library and the
// command, the helpers found beside them, and our own command line.
void fill_stress_plan(stress_plan& plan, const options& chosen, const std::string& library,
                      const std::string& command_path, std::vector<std::string> invocation) {
  plan.chosen = chosen;
  plan.library = library;
  plan.command_path = command_path;
  if (chosen.line_buffer) plan.libstdbuf = find_libstdbuf();
  plan.gdb_path = find_on_path("gdb", getenv("PATH")).value_or("");
  // Without gdb there is no one for the catcher to ask.
  if (chosen.crash_stacks && !plan.gdb_path.empty()) {
    if (const auto catcher = find_crash_catcher(library)) {
      plan.crash_catcher = *catcher;
    } else {
      warning(std::string(crash_catcher_file_name) + " not found beside " + library +
              "; runs that crash get no thread stacks");
    }
  }
  plan.invocation = std::move(invocation);
}

}  // namespace

int main(int argc, char** argv) {
  leave_the_library_out_of_ourselves(argv);
  // The first word, git-style; a program named merge or compare is run as
  // `pthreads-tulve -- merge` or `pthreads-tulve ./merge`.
  const bool merge = argc > 1 && strcmp(argv[1], "merge") == 0;
  const bool compare = argc > 1 && strcmp(argv[1], "compare") == 0;
  // What they write goes out whole, or is said to have failed: never
  // ended by a reader that went away.
  if (merge || compare) ignore_broken_pipes();
  if (merge) return run_merge(argc - 1, argv + 1);
  if (compare) return run_compare(argc - 1, argv + 1);
  // `pthreads-tulve ctest [OPTION]... [-- SELECTION...]`: the options read
  // as ever, with ctest and its selection as the command.
  const bool suite = argc > 1 && strcmp(argv[1], "ctest") == 0;
  std::vector<std::string> suite_words;
  if (suite) suite_words = suite_command_line(std::vector<std::string>(argv, argv + argc));
  std::vector<char*> suite_argv = c_strings(suite_words);
  parse_result parsed = suite ? parse_command_line(static_cast<int>(suite_words.size()), suite_argv.data())
                              : parse_command_line(argc, argv);
  switch (parsed.what) {
    case parse_result::action::help:
    case parse_result::action::version:
      std::cout << parsed.text;
      return std::cout.flush() ? 0 : exit_tool_error;
    case parse_result::action::error:
      return error(parsed.text + "\nTry 'pthreads-tulve --help' for more information.");
    case parse_result::action::run:
      break;
  }
  options& chosen = parsed.chosen;
  if (suite) {
    if (const failure refused = refused_by_ctest(chosen)) return error(*refused);
    // Read by merge and compare as series by case.
    chosen.each_test = true;
    chosen.suite = true;
  }
  std::string library;
  if (const failure missing = find_usable_library(library)) return error(*missing);

  // Refused here, a command that cannot run at all fails once, before any
  // run, with the reason exec alone would not give.
  const std::string& name = chosen.command.front();
  const launch_check command = check_launch(name, getenv("PATH"));
  if (!command.reason.empty())
    return error("cannot run " + name + ": " + command.reason, command.exit_status);
  for (const auto& warning : command.warnings) tulve_tool::warning(name + ' ' + warning);

  if (!chosen.log_file.empty()) return run_logged(chosen, library, command.path);
  if (!stress_mode(chosen)) return run_once(chosen, library, command.path);

  if (chosen.shard_count == 0) {
    if (const failure failed = take_bazel_slice(chosen)) return error(*failed);
  }
  stress_plan plan;
  if (chosen.each_test && !suite) {
    if (const failure failed = list_cases(chosen, library, command.path, plan)) return error(*failed);
  }
  fill_stress_plan(plan, chosen, library, command.path, std::vector<std::string>(argv, argv + argc));
  // The summary on standard output may fail; the JUnit and summary files
  // are written all the same.
  ignore_broken_pipes();
  if (suite) return run_suite(plan, command.path);
  return run_stress(plan);
}
