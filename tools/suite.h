// `pthreads-tulve ctest`: the tests of a CTest build tree stressed as one
// session, a series per test. CTest lists them with the user's selection;
// each is set up as CTest would run it; the set-ups of the fixtures they
// need run once, natively, before the first run, and the clean-ups once
// after the last.
#pragma once

#include <string>
#include <vector>

#include "stress.h"

namespace tulve_tool {

// `plan` has all but its tests; `plan.chosen.command` is ctest and the
// selection given to it, `ctest_path` the ctest found. Returns the exit
// status.
int run_suite(stress_plan& plan, const std::string& ctest_path);

// The words of `pthreads-tulve ctest ARGS...` as the ordinary command line
// reads them: the options before "--", then COMMAND as ctest with the
// selection after "--". `words` starts with our own name, then "ctest".
std::vector<std::string> suite_command_line(const std::vector<std::string>& words);

}  // namespace tulve_tool
