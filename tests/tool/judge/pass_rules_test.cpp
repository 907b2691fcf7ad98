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

// One run and the verdict expected for it. by_output is true only where an expression made the run
// fail, by being found or by not being found. An empty why asks for nothing, since an empty string
// is found in any text.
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

// Turns a row into compiled rules. compile_expressions gives back a failure that is empty on
// success, hence EXPECT_FALSE. EXPECT is used because ASSERT returns without a value and so cannot
// stand in a function that returns one.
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
  // The rows fix the order. A skip code or skip expression is looked at first, before WILL_FAIL
  // and the other expressions. Then a fail expression beats a pass expression, and the exit status
  // counts only when no pass expression is given. For "ok bad" with pass "ok" and fail "bad" the
  // run fails, although "ok" is there.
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
    // A pass carries no reason at all, which the search above cannot show because it accepts any
    // text when the row's why is empty.
    if (each.expected == said::pass) EXPECT_EQ(verdict.why, "");
  }
}

// CMake's expressions are not ECMAScript's: each finds here what CTest
// finds with it.
TEST(PassRules, ExpressionsReadAsCMakeReadsThem) {
  // Each row would read differently in ECMAScript. There "-3{3}" means a minus and three 3s and
  // would find "-333"; here the braces stand for themselves, so only the literal "-3{3}" is found.
  // In the same way "\d" is the letter d and not a digit.
  const struct {
    const char* expression;
    const char* output;
    bool found;
  } table[] = {
      {"-3{3}", "usage: -3{3}\n", true},  // braces are literal
      {"-3{3}", "-333\n", false},
      {"a{1,2}", "a{1,2}", true},
      {"begin.*end", "begin\nmiddle\nend\n", true},  // '.' matches a newline
      {"\\d+", "d", true},                           // a backslash makes a letter literal
      {"\\d", "7", false},
      {"\\1", "1", true},
      {"\\(x\\)\\.", "(x).", true},
      {"[\\d]", "\\", true},  // a backslash in brackets is itself
      {"[\\d]", "7", false},
      {"[]x]", "]", true},  // ']' and '-' first are literal
      {"[^]x]", "]", false},
      {"[-a]", "-", true},
      {"[a-c]+$", "zzb", true},
      {"^all (ok|fine)$", "all fine", true},
      {"^ok", "not ok", false},
  };
  for (const auto& each : table) {
    SCOPED_TRACE(each.expression);
    std::vector<pass_rules::expression> compiled;
    // An expression that does not compile ends the test here, since the verdict below would then
    // say nothing about matching.
    ASSERT_FALSE(compile_expressions({each.expression}, "PASS_REGULAR_EXPRESSION", compiled));
    pass_rules rules;
    rules.pass = compiled;
    // The exit status is 1 on purpose. With a pass expression it is ignored, so the run passes
    // exactly when the expression is found and cannot pass by its status.
    EXPECT_EQ(apply_rules(rules, 1, each.output).what == said::pass, each.found) << each.output;
  }
}

TEST(PassRules, AnExpressionThatDoesNotCompileIsNamed) {
  std::vector<pass_rules::expression> compiled;
  // The first expression is valid, so the message has to pick out the second by its text and not
  // just name the property.
  const failure failed = compile_expressions({"fine", "(unclosed"}, "FAIL_REGULAR_EXPRESSION", compiled);
  // The failure is dereferenced below, which needs it to hold a message; the assertion stops the
  // test if it is empty.
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("FAIL_REGULAR_EXPRESSION '(unclosed'"), std::string::npos) << *failed;
  // An open bracket and a backslash with nothing after it are refused as well, and not read as
  // literal characters.
  for (const char* refused : {"[unclosed", "trailing\\"})
    EXPECT_TRUE(compile_expressions({refused}, "PASS_REGULAR_EXPRESSION", compiled)) << refused;
}

}  // namespace
