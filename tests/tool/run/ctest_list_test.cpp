// CTest's own list of a suite's tests (ctest --show-only=json-v1) read into
// what each run needs, and a test's environment as CTest makes it.
#include "run/ctest_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tulve_tool;

namespace {

// A listing as ctest 3.25 prints it, cut to what is read.
std::string listing_of(const std::string& tests) {
  // The caller passes the test objects alone, separated by commas and without the enclosing
  // brackets. The kind and the major version written here are the ones the parser accepts, so a
  // row built with this can only be refused for its tests.
  return R"({"backtraceGraph": {"commands": [], "files": [], "nodes": []}, "kind": "ctestInfo",
             "tests": [)" +
         tests + R"(], "version": {"major": 1, "minor": 0}})";
}

// One listing of six tests goes through the parser, and the results are checked by index, so the
// parser has to keep the listing's order and keep tests that cannot be run as well.
TEST(CTestListing, EveryPropertyThatChangesARun) {
  if (!ctest_supported()) GTEST_SKIP() << "built without nlohmann-json";
  // The test "plain" sets a single property, which leaves the defaults of the other fields to be
  // checked. The test "all" gives each field a value that differs from its default. The last three
  // hold a disabled test, one without a command and one with properties that the run cannot
  // follow.
  const std::string text = listing_of(R"(
    {"name": "plain", "command": ["/bin/true"], "backtrace": 1,
     "properties": [{"name": "WORKING_DIRECTORY", "value": "/build"}]},
    {"name": "all", "command": ["/usr/bin/sh", "-c", "echo hi"],
     "properties": [
       {"name": "DEPENDS", "value": ["setup"]}, {"name": "LABELS", "value": ["a", "b"]},
       {"name": "ENVIRONMENT", "value": ["A=1", "B=2"]},
       {"name": "ENVIRONMENT_MODIFICATION", "value": ["P=path_list_append:/x"]},
       {"name": "FAIL_REGULAR_EXPRESSION", "value": ["bad"]},
       {"name": "FIXTURES_REQUIRED", "value": ["fx"]},
       {"name": "PASS_REGULAR_EXPRESSION", "value": ["hi", "ho"]},
       {"name": "PROCESSORS", "value": 3},
       {"name": "REQUIRED_FILES", "value": ["f"]},
       {"name": "RESOURCE_LOCK", "value": ["x", "y"]},
       {"name": "RUN_SERIAL", "value": true},
       {"name": "SKIP_REGULAR_EXPRESSION", "value": ["skip"]},
       {"name": "SKIP_RETURN_CODE", "value": 77},
       {"name": "TIMEOUT", "value": 7.5},
       {"name": "WILL_FAIL", "value": true},
       {"name": "WORKING_DIRECTORY", "value": "/tmp"}]},
    {"name": "fixture", "command": ["/bin/true"],
     "properties": [{"name": "FIXTURES_SETUP", "value": ["fx"]}, {"name": "FIXTURES_CLEANUP", "value": ["fy"]}]},
    {"name": "off", "command": ["/bin/true"], "properties": [{"name": "DISABLED", "value": true}]},
    {"name": "no command", "properties": []},
    {"name": "groups", "command": ["/bin/true"],
     "properties": [{"name": "RESOURCE_GROUPS", "value": ["2,gpus:1"]}, {"name": "TIMEOUT_AFTER_MATCH", "value": ["1", "x"]},
                    {"name": "COST", "value": 2.0}]})");
  std::vector<ctest_test> tests;
  // A failure is true when something went wrong and then holds the message, so false means that
  // the text was read.
  ASSERT_FALSE(parse_ctest_listing(text, tests));
  // The test without a command is counted too: it is kept here and turned down later by
  // reason_not_run. ASSERT is needed because the indexing below would run past a shorter vector.
  ASSERT_EQ(tests.size(), 6u);

  const ctest_test& plain = tests[0];
  EXPECT_EQ(plain.name, "plain");
  EXPECT_EQ(plain.command, std::vector<std::string>{"/bin/true"});
  EXPECT_EQ(plain.working_directory, "/build");
  // No TIMEOUT property leaves the timeout unset, which is different from a timeout of zero.
  EXPECT_FALSE(plain.timeout);
  EXPECT_EQ(plain.processors, 1);
  EXPECT_TRUE(plain.unhonoured.empty());
  EXPECT_FALSE(plain.is_setup_or_cleanup());

  const ctest_test& all = tests[1];
  EXPECT_EQ(all.command, (std::vector<std::string>{"/usr/bin/sh", "-c", "echo hi"}));
  EXPECT_EQ(all.working_directory, "/tmp");
  EXPECT_EQ(all.environment, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(all.environment_modification, std::vector<std::string>{"P=path_list_append:/x"});
  EXPECT_EQ(all.fail_expressions, std::vector<std::string>{"bad"});
  EXPECT_EQ(all.pass_expressions, (std::vector<std::string>{"hi", "ho"}));
  EXPECT_EQ(all.skip_expressions, std::vector<std::string>{"skip"});
  EXPECT_EQ(all.fixtures_required, std::vector<std::string>{"fx"});
  EXPECT_EQ(all.processors, 3);
  EXPECT_EQ(all.required_files, std::vector<std::string>{"f"});
  EXPECT_EQ(all.resource_locks, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(all.run_serial);
  EXPECT_EQ(all.skip_return_code, 77);
  // The fraction has to survive: reading the value as an integer would give 7.
  EXPECT_EQ(all.timeout, 7.5);
  EXPECT_TRUE(all.will_fail);
  // DEPENDS and LABELS change nothing in a run.
  EXPECT_TRUE(all.unhonoured.empty());

  EXPECT_EQ(tests[2].fixtures_setup, std::vector<std::string>{"fx"});
  EXPECT_EQ(tests[2].fixtures_cleanup, std::vector<std::string>{"fy"});
  EXPECT_TRUE(tests[2].is_setup_or_cleanup());
  EXPECT_TRUE(tests[3].disabled);

  const auto no_command = reason_not_run(tests[4]);
  ASSERT_TRUE(no_command);
  EXPECT_NE(no_command->find("no command"), std::string::npos) << *no_command;
  // COST is in the same listing entry but is not reported, as it does not alter what a run does.
  // Only properties whose neglect could change the outcome belong in this list.
  EXPECT_EQ(tests[5].unhonoured, (std::vector<std::string>{"RESOURCE_GROUPS", "TIMEOUT_AFTER_MATCH"}));
  const auto groups = reason_not_run(tests[5]);
  ASSERT_TRUE(groups);
  EXPECT_NE(groups->find("RESOURCE_GROUPS, TIMEOUT_AFTER_MATCH"), std::string::npos) << *groups;
}

// Each row has text that must be refused and a piece of the message that tells its cause from the
// others. An empty text is no JSON and "[]" is valid JSON of the wrong type, yet both get the same
// message. An error inside a test has to name the test or the property at fault.
TEST(CTestListing, WhatIsNoListingIsRefused) {
  if (!ctest_supported()) GTEST_SKIP() << "built without nlohmann-json";
  const struct {
    std::string text;
    const char* why;  // part of the message
  } table[] = {
      {"", "not a JSON object"},
      {"[]", "not a JSON object"},
      {R"({"kind": "codemodel", "version": {"major": 1}, "tests": []})", "kind"},
      {R"({"kind": "ctestInfo", "version": {"major": 2}, "tests": []})", "version 1"},
      {R"({"kind": "ctestInfo", "version": {"major": 1}})", "no list of tests"},
      {listing_of(R"({"command": ["/bin/true"]})"), "no name"},
      {listing_of(
           R"({"name": "t", "command": "/bin/true", "properties": [{"name": "TIMEOUT", "value": "soon"}]})"),
       "test 't': property TIMEOUT"},
      {listing_of(R"({"name": "t", "properties": [{"name": "ENVIRONMENT", "value": [1]}]})"),
       "ENVIRONMENT is not a list"},
  };
  // The vector is new for each row, so nothing read from one text can reach the next.
  for (const auto& each : table) {
    std::vector<ctest_test> tests;
    const failure failed = parse_ctest_listing(each.text, tests);
    ASSERT_TRUE(failed) << each.text;
    EXPECT_NE(failed->find(each.why), std::string::npos) << *failed;
  }
}

// A relative name is looked up below the working directory, so "bin" means /bin, while the
// absolute "/" stands for itself. Both exist, so there is no reason against running until a
// missing name is added.
TEST(CTestListing, RequiredFilesFromTheWorkingDirectory) {
  ctest_test test;
  test.name = "t";
  test.command = {"/bin/true"};
  test.working_directory = "/";
  test.required_files = {"bin", "/"};
  EXPECT_FALSE(reason_not_run(test));
  test.required_files.push_back("surely-not-here");
  const auto why = reason_not_run(test);
  ASSERT_TRUE(why);
  // The message gives the joined path and not the bare name, with a single slash although the
  // working directory itself ends in one.
  EXPECT_NE(why->find("required file /surely-not-here is missing"), std::string::npos) << *why;
}

TEST(CTestEnvironment, EnvironmentThenItsModificationsInOrder) {
  const std::vector<std::string> ours = {"HOME=/home/u", "PATH=/bin", "KEEP=1", "GONE=x"};
  // A variable set again keeps its place in the list and a new one goes to the end. Only the first
  // '=' splits name from value, so NEW gets the value a=b.
  const struct {
    // In the third row PATH goes from /bin to /a:/bin and then /a:/bin:/z, L from x to w;x, and S
    // from 1 to 01. E had no value, so its first element gets no separator. In the last row KEEP
    // returns to the 2 from ENVIRONMENT, not to our 1, and PATH takes all of a:b because only the
    // first colon ends the operation.
    std::vector<std::string> environment, modification, expected;
  } table[] = {
      {{}, {}, ours},
      {{"PATH=/opt", "NEW=a=b"}, {}, {"HOME=/home/u", "PATH=/opt", "KEEP=1", "GONE=x", "NEW=a=b"}},
      {{},
       {"PATH=path_list_prepend:/a", "PATH=path_list_append:/z", "GONE=unset:", "L=cmake_list_append:x",
        "L=cmake_list_prepend:w", "S=string_append:1", "S=string_prepend:0", "E=path_list_append:/only"},
       {"HOME=/home/u", "PATH=/a:/bin:/z", "KEEP=1", "L=w;x", "S=01", "E=/only"}},
      // reset goes back to what ENVIRONMENT made, or ours.
      {{"KEEP=2"},
       {"KEEP=set:3", "KEEP=reset:", "HOME=set:/x", "HOME=reset:", "PATH=set:a:b"},
       {"HOME=/home/u", "PATH=a:b", "KEEP=2", "GONE=x"}},
  };
  for (const auto& each : table) {
    ctest_test test;
    test.environment = each.environment;
    test.environment_modification = each.modification;
    std::vector<std::string> result;
    ASSERT_FALSE(test_environment(ours, test, result));
    // The vectors are compared whole, so the order of the variables counts as well as their
    // values.
    EXPECT_EQ(result, each.expected);
  }
  // An operation that is not known is an error and is not passed over, and the message quotes the
  // whole entry so that it can be found in the test's properties.
  ctest_test unknown;
  unknown.environment_modification = {"A=frobnicate:1"};
  std::vector<std::string> result;
  const failure failed = test_environment(ours, unknown, result);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("'A=frobnicate:1'"), std::string::npos) << *failed;
}

}  // namespace
