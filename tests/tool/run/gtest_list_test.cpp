// A GoogleTest program's list of cases as --gtest_list_tests prints it,
// and the words and names made from a case.
#include "run/gtest_list.h"

#include <gtest/gtest.h>

#include <set>

#include "base/run_name.h"

using namespace tulve_tool;

namespace {

// The two parts of a parsed case that the table checks. The defaulted comparison lets EXPECT_EQ
// compare whole vectors, so order and number of cases count as well as names.
struct listed {
  std::string name;
  bool disabled;
  bool operator==(const listed&) const = default;
};

// Keeps the parser's order and drops nothing, so a duplicate or stray case that parse_test_list
// let through would show up as a difference.
std::vector<listed> parsed(std::string_view listing) {
  std::vector<listed> out;
  for (const auto& each : parse_test_list(listing)) out.push_back({each.name, each.disabled});
  return out;
}

TEST(TestList, SuitesCasesCommentsAndDisabledNames) {
  struct row {
    const char* what;
    std::string_view listing;
    std::vector<listed> cases;
  };
  // A case's name is the suite line up to its dot joined to a line indented by exactly two spaces:
  // "A." and "  One" give "A.One". Comments go first, so "T/0.  # TypeParam = DISABLED_int" leaves
  // "T/0." and its case is not disabled. A line that is no suite also ends the suite before it:
  // after "\tTab" the well-formed "  Not" has nothing to belong to and is dropped, rather than
  // being credited to "A.".
  const row table[] = {
      {"gtest_main's first line is no suite",
       "Running main() from ./googletest/src/gtest_main.cc\nA.\n  One\n  Two\nB.\n  One\n",
       {{"A.One", false}, {"A.Two", false}, {"B.One", false}}},
      {"typed and type-parameterised suites, their TypeParam a comment",
       "Typed/0.  # TypeParam = int\n  Works\n"
       "Typed/1.  # TypeParam = std::basic_string<char, std::char_traits<char>, std::allocator<char> >\n"
       "  Works\nMy/TP/0.  # TypeParam = char\n  Q\n",
       {{"Typed/0.Works", false}, {"Typed/1.Works", false}, {"My/TP/0.Q", false}}},
      {"value-parameterised cases, their GetParam() a comment that may hold '  # '",
       "Pre/P.\n  Has/0  # GetParam() = \"a\\nb\"\n  Has/1  # GetParam() = \"  # x\"\n",
       {{"Pre/P.Has/0", false}, {"Pre/P.Has/1", false}}},
      {"DISABLED_ at the start of the suite, the case, or a part after '/'",
       "DISABLED_S.\n  X\nC.\n  DISABLED_Y\n  DISABLED_Z/0  # GetParam() = 1\n  Y_DISABLED\n"
       "Pre/DISABLED_P.\n  Has/0  # GetParam() = 2\nT/0.  # TypeParam = DISABLED_int\n  W\n",
       {{"DISABLED_S.X", true},
        {"C.DISABLED_Y", true},
        {"C.DISABLED_Z/0", true},
        {"C.Y_DISABLED", false},
        {"Pre/DISABLED_P.Has/0", true},
        {"T/0.W", false}}},
      {"a case is never taken from below a line that is no suite",
       "A.\n  One\nCall to pthread_mutex_lock\n  Two\nnot a suite.\n  Three\n  \n",
       {{"A.One", false}}},
      {"indented otherwise, or with spaces inside, is no case; a tab starts no case",
       "A.\n   Deeper\n  Two words\n  Fine\n\tTab\n  Not\n",
       {{"A.Fine", false}}},
      {"no list at all", "", {}},
      {"a program's own chatter", "hello world\ncounter = 5\ndone.\n", {}},
      {"the last line without a newline, and CRLF line ends",
       "A.\r\n  One\r\n  Two",
       {{"A.One", false}, {"A.Two", false}}},
      {"a case listed twice is run once", "A.\n  One\nA.\n  One\n", {{"A.One", false}}},
  };
  for (const auto& each : table) EXPECT_EQ(parsed(each.listing), each.cases) << each.what;
}

TEST(TestList, DisabledCasesRunWhenGoogleTestIsToldSo) {
  struct row {
    // The whole command, program name first. That first word is never read as a flag, which the
    // last row checks.
    std::vector<std::string> command;
    // Null stands for an unset variable. It differs from an empty one, which is expected to turn
    // the disabled cases on.
    const char* variable;
    bool runs;
  };
  // GoogleTest reads a flag value starting with 0, f or F as false and other values as true, so
  // "yes" enables and "F" does not. The tool has to agree with the program it starts, or it would
  // plan runs of cases that the program then skips.
  const row table[] = {
      {{"t"}, nullptr, false},
      {{"t", "--gtest_also_run_disabled_tests"}, nullptr, true},
      {{"t", "--gtest_also_run_disabled_tests=1"}, nullptr, true},
      {{"t", "--gtest_also_run_disabled_tests=yes"}, nullptr, true},
      {{"t", "--gtest_also_run_disabled_tests=0"}, nullptr, false},
      {{"t", "--gtest_also_run_disabled_tests=false"}, nullptr, false},
      {{"t", "--gtest_also_run_disabled_tests=F"}, nullptr, false},
      // The last one wins, and a flag wins over the variable.
      {{"t", "--gtest_also_run_disabled_tests", "--gtest_also_run_disabled_tests=0"}, nullptr, false},
      {{"t", "--gtest_also_run_disabled_tests=0"}, "1", false},
      {{"t"}, "1", true},
      {{"t"}, "0", false},
      {{"t"}, "", true},
      // Not the flag: another word, or the program's own name.
      {{"t", "--gtest_also_run_disabled_testsX"}, nullptr, false},
      {{"t", "-gtest_also_run_disabled_tests"}, nullptr, false},
      {{"--gtest_also_run_disabled_tests"}, nullptr, false},
  };
  for (const auto& each : table) {
    std::string words;
    for (const auto& word : each.command) words += word + " ";
    // A null variable is replaced before it is printed, because streaming a null char pointer is
    // undefined.
    EXPECT_EQ(runs_disabled_tests(each.command, each.variable), each.runs)
        << words << "GTEST_ALSO_RUN_DISABLED_TESTS=" << (each.variable ? each.variable : "(unset)");
  }
}

TEST(TestList, OneCaseAloneAndTheNamesOfItsLogs) {
  struct row {
    std::string name;
    std::string filter;
    std::string prefix;
  };
  // In a filter '?' matches any one character, so it can stand in for the '-' that would begin the
  // excluded patterns and the ':' that separates patterns. In a log name '/' becomes '-', so a '-'
  // of the name's own has to be written %2D: otherwise "T/a" and "T-a" would share logs. '%' is
  // escaped as %25 for the same reason, to keep it apart from the escapes themselves.
  const row table[] = {
      {"A.One", "--gtest_filter=A.One", "A.One.run"},
      {"My/TP/0.Q", "--gtest_filter=My/TP/0.Q", "My-TP-0.Q.run"},
      {"Pre/P.Has/0", "--gtest_filter=Pre/P.Has/0", "Pre-P.Has-0.run"},
      // From a name generator of the program's own: a '-' or ':' would
      // split the filter, and must not make two names one.
      {"T/unsigned-int.W", "--gtest_filter=T/unsigned?int.W", "T-unsigned%2Dint.W.run"},
      {"T/a:b.W", "--gtest_filter=T/a?b.W", "T-a%3Ab.W.run"},
      {"T/a b%.W", "--gtest_filter=T/a b%.W", "T-a%20b%25.W.run"},
  };
  for (const auto& each : table) {
    EXPECT_EQ(filter_argument(each.name), each.filter);
    EXPECT_EQ(log_prefix(each.name), each.prefix);
  }

  // With its last letter the name has 6 + 300 + 1 = 307 characters, more than the 255 bytes Linux
  // file systems commonly allow a file name, so the prefix has to be shortened.
  const std::string long_name = "Suite." + std::string(300, 'x');
  std::set<std::string> prefixes;
  // The two names differ only in their last character, which plain cutting would lose. Their logs
  // would then overwrite or mix with each other.
  for (const char last : {'a', 'b'}) {
    const std::string prefix = log_prefix(long_name + last);
    // Room is left for the run's number and the longest ending.
    EXPECT_LE((prefix + "-0000000001.stacks").size(), 255u) << prefix;
    prefixes.insert(prefix);
  }
  EXPECT_EQ(prefixes.size(), 2u);
  // The expected ending is fixed, so the shortened name may depend on nothing but the case's name.
  // Changing how it is computed renames the logs of long-named cases and fails here.
  EXPECT_TRUE(log_prefix(long_name + 'a').ends_with("~5367b7488e313896.run")) << log_prefix(long_name + 'a');
}

// A series' logs are named by what it runs and on which side; the sum of
// every case names the logs of each.
TEST(TestList, TheLogsOfASeriesAreNamedByWhatItRuns) {
  // An empty test stands for the command as a whole, which leaves just the side's word: "run" when
  // preloaded, "native" when not. With of_all_cases set, "*" takes the place of the case's name,
  // giving "*.run".
  struct row {
    std::string test;
    bool preloaded;
    bool of_all_cases;
    std::string prefix;
  };
  const row table[] = {
      {"", true, false, "run"},
      {"", false, false, "native"},
      {"A/B.c", true, false, "A-B.c.run"},
      {"A/B.c", false, false, "A-B.c.native"},
      {"", true, true, "*.run"},
      {"", false, true, "*.native"},
  };
  for (const auto& each : table) {
    series runs;
    runs.test = each.test;
    runs.preloaded = each.preloaded;
    runs.of_all_cases = each.of_all_cases;
    EXPECT_EQ(series_log_prefix(runs), each.prefix) << each.test << ' ' << each.preloaded;
  }
}

// Reduces cases to their names in list order, so the expectations below need not spell out the
// other fields.
std::vector<std::string> names_of(const std::vector<tulve_tool::test_case>& cases) {
  std::vector<std::string> names;
  for (const auto& each : cases) names.push_back(each.name);
  return names;
}

// The other frameworks' lists, as Catch2 and doctest print them, and the
// arguments that select one case as each reads them.
TEST(TestList, Catch2AndDoctestListsAndSelections) {
  // Shows four rules at once: the carriage return of a CRLF ending is removed, an empty line is
  // skipped, the second "plain" is dropped, and quotes come off around a name starting with '#'
  // but stay on "\"quoted\"", where they belong to the name.
  EXPECT_EQ(
      names_of(tulve_tool::parse_catch2_list("plain\nwith, comma [x]\r\n\nplain\n\"#hash\"\n\"quoted\"\n")),
      (std::vector<std::string>{"plain", "with, comma [x]", "#hash", "\"quoted\""}));
  // Names are the lines between the second and third rows of '='. The banner, the heading and the
  // closing count must not be taken for cases.
  const std::string doctest =
      "[doctest] doctest version is \"2.4.9\"\n"
      "[doctest] run with \"--help\" for options\n"
      "===============================================================================\n"
      "[doctest] listing all test case names\n"
      "===============================================================================\n"
      "plain\n"
      "with, comma?\n"
      "===============================================================================\n"
      "[doctest] unskipped test cases passing the current filters: 2\n";
  EXPECT_EQ(names_of(tulve_tool::parse_doctest_list(doctest)),
            (std::vector<std::string>{"plain", "with, comma?"}));
  // Without doctest's own lines around them, plain lines are some other program's output and yield
  // no cases.
  EXPECT_TRUE(tulve_tool::parse_doctest_list("plain\nnames\n").empty());

  // Only the major number is returned: 2.13.10 gives 2 and 3.4.0 gives 3. A program that merely
  // echoes the option gives 0, meaning it was not recognised as Catch2.
  EXPECT_EQ(
      tulve_tool::catch2_version("description:    A Catch2 test executable\ncategory:       testframework\n"
                                 "framework:      Catch Test\nversion:        2.13.10\n"),
      2);
  EXPECT_EQ(tulve_tool::catch2_version("framework: Catch2\nversion: 3.4.0\n"), 3);
  EXPECT_EQ(tulve_tool::catch2_version("--libidentify\n"), 0);

  using tulve_tool::test_framework;
  // Catch2 names are escaped with backslashes where a character has meaning in a test spec, but
  // '-' only at the start: "-a-b" becomes "\\-a-b". A leading "exclude:" has its first letter
  // replaced by '*', while the same word later in a name is left alone. For doctest, ',' and '*'
  // become '?', which matches any one character, so "a, *b?" becomes "a? ?b?". It ignores case by
  // default, hence the second argument, which keeps "Plain" from also selecting "plain".
  const struct {
    test_framework framework;
    std::string name;
    std::vector<std::string> arguments;
  } table[] = {
      {test_framework::gtest, "A.B-c", {"--gtest_filter=A.B?c"}},
      {test_framework::catch2, "plain name", {"plain name"}},
      {test_framework::catch2, "a, [b] *c* \"d\" \\e ~f", {"a\\, \\[b\\] \\*c\\* \\\"d\\\" \\\\e \\~f"}},
      {test_framework::catch2, "-a-b", {"\\-a-b"}},
      {test_framework::catch2, "exclude:a,b", {"*xclude:a\\,b"}},
      {test_framework::catch2, "not exclude:", {"not exclude:"}},
      {test_framework::doctest, "Plain", {"--test-case=Plain", "--case-sensitive=true"}},
      {test_framework::doctest, "a, *b?", {"--test-case=a? ?b?", "--case-sensitive=true"}},
  };
  for (const auto& each : table)
    EXPECT_EQ(tulve_tool::selection_arguments(each.framework, each.name), each.arguments) << each.name;
}

}  // namespace
