// What counts as a pass for a CTest test: its exit status, the pass, fail
// and skip expressions on its output, WILL_FAIL and SKIP_RETURN_CODE, in
// CTest's order.
#include "judge/pass_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tulve_tool;

namespace {

using said = rules_verdict::said;

struct rules_case {
  const char* what;
  bool will_fail;
  std::optional<int> skip_code;
  std::vector<std::string> pass, fail, skip;
  int exit_status;
  const char* output;
  said expected;
  bool by_output;
  const char* why;  // part of it
};

pass_rules rules_of(const rules_case& each) {
  pass_rules rules;
  rules.will_fail = each.will_fail;
  rules.skip_return_code = each.skip_code;
  EXPECT_FALSE(compile_expressions(each.pass, "PASS_REGULAR_EXPRESSION", rules.pass));
  EXPECT_FALSE(compile_expressions(each.fail, "FAIL_REGULAR_EXPRESSION", rules.fail));
  EXPECT_FALSE(compile_expressions(each.skip, "SKIP_REGULAR_EXPRESSION", rules.skip));
  return rules;
}

TEST(PassRules, AsCTestJudgesARunThatExited) {
  const rules_case table[] = {
      {"exit 0", false, {}, {}, {}, {}, 0, "", said::pass, false, ""},
      {"exit 1", false, {}, {}, {}, {}, 1, "", said::fail, false, ""},
      {"WILL_FAIL, exit 1", true, {}, {}, {}, {}, 1, "", said::pass, false, ""},
      {"WILL_FAIL, exit 0", true, {}, {}, {}, {}, 0, "", said::fail, false, "WILL_FAIL"},
      // The exit status is ignored once a pass expression is given.
      {"pass found, exit 3", false, {}, {"all ok"}, {}, {}, 3, "x\nall ok\n", said::pass, false, ""},
      {"pass not found, exit 0",
       false,
       {},
       {"all ok"},
       {},
       {},
       0,
       "nope\n",
       said::fail,
       true,
       "'all ok' not found"},
      {"either of two", false, {}, {"first", "sec.nd"}, {}, {}, 0, "second\n", said::pass, false, ""},
      {"fail found, exit 0",
       false,
       {},
       {},
       {"[^a-z]Error"},
       {},
       0,
       "an Error\n",
       said::fail,
       true,
       "FAIL_REGULAR_EXPRESSION '[^a-z]Error' found"},
      {"fail expression not found", false, {}, {}, {"Error"}, {}, 0, "fine\n", said::pass, false, ""},
      {"fail beats pass", false, {}, {"ok"}, {"bad"}, {}, 0, "ok bad\n", said::fail, true, "'bad' found"},
      {"WILL_FAIL turns a fail expression into a pass",
       true,
       {},
       {},
       {"bad"},
       {},
       0,
       "bad\n",
       said::pass,
       false,
       ""},
      {"skip code", false, 77, {}, {}, {}, 77, "", said::skip, false, "SKIP_RETURN_CODE 77"},
      {"skip code, other exit", false, 77, {}, {}, {}, 1, "", said::fail, false, ""},
      {"skip code before WILL_FAIL", true, 77, {}, {}, {}, 77, "", said::skip, false, ""},
      {"skip expression before the rest",
       false,
       {},
       {"never"},
       {"bad"},
       {"\\[  SKIPPED \\]"},
       1,
       "bad [  SKIPPED ] x\n",
       said::skip,
       false,
       "SKIP_REGULAR_EXPRESSION"},
      // '^' is the start of the whole output, as in CTest's expressions.
      {"anchored at the start", false, {}, {"^ok"}, {}, {}, 0, "x\nok\n", said::fail, true, "not found"},
  };
  for (const auto& each : table) {
    SCOPED_TRACE(each.what);
    const rules_verdict verdict = apply_rules(rules_of(each), each.exit_status, each.output);
    EXPECT_EQ(verdict.what, each.expected);
    EXPECT_EQ(verdict.by_output, each.by_output);
    EXPECT_NE(verdict.why.find(each.why), std::string::npos) << verdict.why;
    if (each.expected == said::pass) EXPECT_EQ(verdict.why, "");
  }
}

TEST(PassRules, AnExpressionThatDoesNotCompileIsNamed) {
  std::vector<pass_rules::expression> compiled;
  const failure failed = compile_expressions({"fine", "(unclosed"}, "FAIL_REGULAR_EXPRESSION", compiled);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("FAIL_REGULAR_EXPRESSION '(unclosed'"), std::string::npos) << *failed;
}

}  // namespace
