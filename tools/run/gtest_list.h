// A GoogleTest program run case by case (--each-test): its cases, as the
// program lists them itself with --gtest_list_tests, and the words that run
// one of them. The list is made natively, never under the library, whose
// lines on standard output would otherwise read as suites and cases.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "message.h"

namespace tulve_tool {

struct test_case {
  std::string name;  // Suite.Case, as --gtest_filter takes it
  // GoogleTest skips it unless told to run disabled cases too: DISABLED_
  // starts its suite's or its own name, or one of their parts after '/'.
  bool disabled = false;
};

// The cases in what --gtest_list_tests printed, in its order. A suite is a
// line "Suite." with no indentation, its cases the lines below it indented
// by two spaces; a comment from "  # " on (a TypeParam, a GetParam()) is no
// part of a name. Other lines, such as the one that gtest_main prints
// first, are passed over, and a case is never taken from below one of them.
std::vector<test_case> parse_test_list(std::string_view listing);

// Whether GoogleTest will run disabled cases for `command`: as the last
// --gtest_also_run_disabled_tests[=VALUE] among its arguments says, else as
// GTEST_ALSO_RUN_DISABLED_TESTS (`variable`, null when unset) says, else
// not. Both are read as GoogleTest reads them.
bool runs_disabled_tests(const std::vector<std::string>& command, const char* variable);

// The argument, put after the command's own, that runs the case alone.
// A ':' or '-' would split the filter (into patterns, into a negative
// part); '?' stands for each, and matches it.
std::string filter_argument(const std::string& name);

// How the logs of the case's runs are named, "Suite.Case.run" for
// run-NNNN: '/' becomes '-', and any other byte but letters, digits, '_'
// and '.' is written %XX, so that two cases never share a name. A name too
// long for a file name is cut, with a hash of the whole.
std::string log_prefix(const std::string& name);

// GoogleTest's own sharding, which would leave the runs of a case empty on
// all shards but one, is taken out of the environment of the list and of
// the runs.
inline constexpr const char* gtest_shard_variables[] = {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS",
                                                        "GTEST_SHARD_STATUS_FILE"};

// Runs `argv` from `path` natively for a listing: standard input from
// /dev/null, standard error ours, standard output read into `listing`. It
// fails when it cannot start, does not end within `timeout_seconds` (0: no
// limit), does not exit 0 or prints too much to be a list; `question` ends
// those messages ("; is it a GoogleTest program?").
failure run_for_listing(const std::string& path, const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment, double timeout_seconds,
                        const std::string& question, std::string& listing);

// Runs `command --gtest_list_tests` from `path` with `environment` (which
// the caller has cleared of the library), standard input from /dev/null and
// standard error ours, and reads its cases into `cases`. It fails when it
// cannot start, does not end within `timeout_seconds` (0: no limit), does
// not exit 0, prints too much to be a list, or lists no case.
failure list_test_cases(const std::string& path, const std::vector<std::string>& command,
                        const std::vector<std::string>& environment, double timeout_seconds,
                        std::vector<test_case>& cases);

}  // namespace tulve_tool
