// A GoogleTest program run case by case (--each-test): its cases, as the
// program lists them itself with --gtest_list_tests, and the words that run
// one of them. The list is made natively, never under the library, whose
// lines on standard output would otherwise read as suites and cases.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/message.h"

namespace tulve_tool {

// The test frameworks whose cases --each-test runs one at a time.
enum class test_framework { gtest, catch2, doctest };

// "GoogleTest", "Catch2", "doctest".
const char* framework_name(test_framework framework);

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

// The arguments, put after the command's own, that run the case alone as
// its framework selects it: GoogleTest's filter above; for Catch2 the name
// as a test-name filter, with a backslash before each character that such
// a filter reads otherwise (\ , [ ] * " ~, and a '-' first), and a '*' for
// the first character of one that starts "exclude:"; for doctest
// --test-case= with ',', '*' and '?' given as '?', which matches each, and
// --case-sensitive=true, since doctest would match "Plain" for "plain".
std::vector<std::string> selection_arguments(test_framework framework, const std::string& name);

// Catch2's --list-test-names-only (version 2), or --list-tests --verbosity
// quiet (version 3): a name a line, in quotes when it starts with '#'.
// doctest's --list-test-cases: the names between the rules after
// "[doctest] listing all test case names". Both list only the cases that a
// run without a filter would run: hidden Catch2 cases ([.], [!hide], ./)
// and skipped doctest ones are not listed.
std::vector<test_case> parse_catch2_list(std::string_view listing);
std::vector<test_case> parse_doctest_list(std::string_view listing);

// The major version in Catch2's --libidentify, 0 when it is not Catch2's.
int catch2_version(std::string_view identity);

// GoogleTest's own sharding, which would leave the runs of a case empty on
// all shards but one, is taken out of the environment of the list and of
// the runs.
inline constexpr const char* gtest_shard_variables[] = {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS",
                                                        "GTEST_SHARD_STATUS_FILE"};

// Runs `argv` from `path` natively for a listing: standard input from
// /dev/null, standard error ours, standard output read into `listing`. It
// fails when it cannot start, does not end within `timeout_seconds` (0: no
// limit), does not exit 0 or prints too much to be a list; `question` ends
// those messages ("; is it a GoogleTest program?"). With `exit_status`, a
// probe: any exit status is taken and given there, and the program's
// standard error goes to /dev/null.
failure run_for_listing(const std::string& path, const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment, double timeout_seconds,
                        const std::string& question, std::string& listing, int* exit_status = nullptr);

// Tells the framework from the program's own listing and reads its cases
// into `cases` (and the framework into `framework`): first `command
// --gtest_list_tests --list-test-cases`, which GoogleTest and doctest each
// answer with their own list, each passing over the other's flag; else
// `command --libidentify`, with which Catch2 names itself and its version,
// then Catch2's list (its standard error, and the exit status of both,
// left out). Each runs from `path` with `environment` (which the caller
// has cleared of the library), standard input from /dev/null and standard
// error ours. It fails when the first cannot start, does not end within
// `timeout_seconds` (0: no limit), or when neither lists a case.
failure list_test_cases(const std::string& path, const std::vector<std::string>& command,
                        const std::vector<std::string>& environment, double timeout_seconds,
                        std::vector<test_case>& cases, test_framework* framework = nullptr);

}  // namespace tulve_tool
