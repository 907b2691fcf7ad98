// The tests of a CTest build tree (`pthreads-tulve ctest`), as CTest itself
// lists them with `ctest --show-only=json-v1`, the user's selection passed
// to it, and what each test's properties make of its runs: where and with
// what environment it runs, how long it may take, what counts as its pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/message.h"

namespace tulve_tool {

struct ctest_test {
  std::string name;
  // Empty when CTest has none for it (a test of another configuration
  // than -C chose, or an imported target that is not there).
  std::vector<std::string> command;
  std::string working_directory;                      // empty: where ctest was started
  std::vector<std::string> environment;               // ENVIRONMENT: NAME=VALUE
  std::vector<std::string> environment_modification;  // ENVIRONMENT_MODIFICATION: NAME=OP:VALUE
  std::optional<double> timeout;                      // TIMEOUT, seconds
  bool will_fail = false;
  std::optional<int> skip_return_code;
  std::vector<std::string> pass_expressions;  // PASS_REGULAR_EXPRESSION
  std::vector<std::string> fail_expressions;  // FAIL_REGULAR_EXPRESSION
  std::vector<std::string> skip_expressions;  // SKIP_REGULAR_EXPRESSION
  bool disabled = false;
  bool run_serial = false;
  std::vector<std::string> resource_locks;
  int processors = 1;
  std::vector<std::string> required_files;
  std::vector<std::string> fixtures_setup;
  std::vector<std::string> fixtures_cleanup;
  std::vector<std::string> fixtures_required;
  // The properties it has that the command cannot honour, by name: such a
  // test is not run.
  std::vector<std::string> unhonoured;

  bool is_setup_or_cleanup() const { return !fixtures_setup.empty() || !fixtures_cleanup.empty(); }
};

// Whether this build can read CTest's listing (it needs nlohmann-json).
bool ctest_supported();

// The tests in what `ctest --show-only=json-v1` printed, in its order, or
// why it is not such a listing.
failure parse_ctest_listing(std::string_view text, std::vector<ctest_test>& tests);

// Runs `ctest --show-only=json-v1 SELECTION...` natively from our working
// directory and reads its tests. It fails when ctest cannot start, does
// not end within `timeout_seconds` (0: no limit), does not exit 0, or
// prints what is not its listing.
failure list_ctest_tests(const std::string& ctest_path, const std::vector<std::string>& selection,
                         const std::vector<std::string>& environment, double timeout_seconds,
                         std::vector<ctest_test>& tests);

// `base` (NAME=VALUE entries) with the test's ENVIRONMENT set over it and
// then its ENVIRONMENT_MODIFICATION applied, in order, as CTest applies
// them; fails on an operation CTest does not know, as CTest fails the test.
failure test_environment(const std::vector<std::string>& base, const ctest_test& test,
                         std::vector<std::string>& result);

// Why the test cannot run at all, before any run: its command is missing,
// a required file is not there (relative ones from its working directory),
// or a property is not honoured. Nothing when it can.
std::optional<std::string> reason_not_run(const ctest_test& test);

}  // namespace tulve_tool
