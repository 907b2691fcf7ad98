// Stress mode: COMMAND many times, a number at a time, each run captured,
// classified, and summed up.
#pragma once

#include <string>
#include <vector>

#include "options.h"

namespace tulve_tool {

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
};

// coreutils' preload helper behind stdbuf(1), where coreutils installs it;
// empty when it is not there.
std::string find_libstdbuf();

// Returns the tool's exit status.
int run_stress(const stress_plan& plan);

}  // namespace tulve_tool
