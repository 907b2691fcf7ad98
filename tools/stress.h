// Stress mode: COMMAND many times, a number at a time, each run captured,
// classified, and summed up.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "judge/pass_rules.h"
#include "options.h"
#include "run/gtest_list.h"
#include "run/schedule.h"

namespace tulve_tool {

// A test of a CTest suite (`pthreads-tulve ctest`), as CTest would run it.
struct suite_test {
  std::string name;
  std::string path;  // the file exec'd
  std::vector<std::string> argv;
  std::string directory;                 // its WORKING_DIRECTORY
  std::vector<std::string> environment;  // ours with its own, before the library goes in
  // "NAME=" of each variable its ENVIRONMENT or ENVIRONMENT_MODIFICATION
  // names, which the command then leaves as the test made it.
  std::set<std::string> own_variables;
  std::optional<double> timeout;  // its TIMEOUT, unless --timeout was given
  pass_rules rules;
  run_needs needs;
};

struct stress_plan {
  options chosen;
  std::string library;        // absolute path
  std::string command_path;   // resolved COMMAND
  std::string libstdbuf;      // empty: no line buffering
  std::string gdb_path;       // empty: no stack dumps of hung runs
  std::string crash_catcher;  // empty: no stack dumps of crashed runs
  // Our own command line, for the summary file.
  std::vector<std::string> invocation;
  // --each-test: the cases that are run, each as a series of its own, and
  // the disabled ones, which are not.
  std::vector<std::string> test_cases;
  std::vector<std::string> disabled_tests;
  // How a case is selected for a run of it alone.
  test_framework framework = test_framework::gtest;
  // `pthreads-tulve ctest`: the tests stressed, each a series (test_cases
  // holds their names), and those not run with why, for the summary.
  std::vector<suite_test> suite;
  std::vector<std::string> not_run;
};

// coreutils' preload helper behind stdbuf(1), where coreutils installs it;
// empty when it is not there.
std::string find_libstdbuf();

// Returns the tool's exit status.
int run_stress(const stress_plan& plan);

}  // namespace tulve_tool
