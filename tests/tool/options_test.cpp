// The command line: where the command starts, the stress options, and the
// wording of errors, help and version.
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tulve_tool;

namespace {

// Checks the command-line parser on its own, without starting a process. A helper puts the
// command's name in front of the given words and hands them to the parser, whose result says what
// to do, carries the chosen options, and holds a text for errors and help. Most tests walk a table
// of word lists and compare that result with the expected one. Together they settle where the
// options end and the program's words begin, which forms of number and time are accepted, which
// options exclude or need one another, and the exact wording of refusals.
parse_result parse(std::vector<const char*> args) {
  args.insert(args.begin(), "pthreads-tulve");
  return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, TheCommandStartsAtTheFirstWordThatIsNotOurs) {
  struct row {
    std::vector<const char*> args;
    std::vector<std::string> command;
    // Empty where --runs was not given, which the comparison below tells apart from any number.
    std::optional<int> runs;
  };
  // Parsing stops at the first word that is neither an option nor an option's value. In "--runs 3
  // prog --runs 9" the 3 is taken and the second --runs stays with prog. One "--" ends the options
  // and is dropped, while a later one is the program's. "--ru" is enough where a single option
  // starts so, and a lone "-" counts as a program's name.
  const row table[] = {
      {{"ls", "-l"}, {"ls", "-l"}, std::nullopt},
      {{"--", "--runs", "3"}, {"--runs", "3"}, std::nullopt},
      {{"--runs", "3", "prog", "--runs", "9"}, {"prog", "--runs", "9"}, 3},
      {{"--runs=4", "--", "prog", "--"}, {"prog", "--"}, 4},
      {{"-n", "2", "-j", "1", "prog"}, {"prog"}, 2},
      {{"-n3", "prog", "-j", "2"}, {"prog", "-j", "2"}, 3},
      {{"--ru", "5", "-", "x"}, {"-", "x"}, 5},
  };
  for (const auto& each : table) {
    const parse_result result = parse(each.args);
    // Fatal, since the chosen options mean nothing after a refusal; the parser's text then says
    // why.
    ASSERT_EQ(result.what, parse_result::action::run) << result.text;
    EXPECT_EQ(result.chosen.command, each.command);
    EXPECT_EQ(result.chosen.runs, each.runs);
  }
}

TEST(CommandLine, StressOptionsAndDefaults) {
  const parse_result defaults = parse({"--runs", "5", "prog"});
  ASSERT_EQ(defaults.what, parse_result::action::run) << defaults.text;
  // 0 stands for no --jobs given. It cannot be confused with a request, because "-j 0" is refused.
  EXPECT_EQ(defaults.chosen.jobs, 0);
  EXPECT_EQ(defaults.chosen.timeout_seconds, 60);
  EXPECT_TRUE(defaults.chosen.line_buffer);
  EXPECT_FALSE(defaults.chosen.compare || defaults.chosen.keep_all || defaults.chosen.until_failure);

  const parse_result all =
      parse({"--runs", "5", "--jobs", "3", "--timeout", "0.5", "--keep", "logs", "--keep-all",
             "--until-failure", "--junit", "r.xml", "--no-line-buffer", "--compare", "prog"});
  ASSERT_EQ(all.what, parse_result::action::run) << all.text;
  EXPECT_EQ(all.chosen.jobs, 3);
  EXPECT_EQ(all.chosen.timeout_seconds, 0.5);
  // Digits may be missing on one side of the point, but not on both: "." is refused in the table
  // of errors. 0 is a valid value here. The expected numbers are exact in binary, so plain
  // equality will do.
  for (const auto& [text, seconds] : {std::pair{"10", 10.0}, {"2.", 2.0}, {".25", 0.25}, {"0", 0.0}}) {
    const parse_result decimal = parse({"--runs", "1", "--deadlock-after", text, "prog"});
    ASSERT_EQ(decimal.what, parse_result::action::run) << decimal.text;
    EXPECT_EQ(decimal.chosen.deadlock_after_seconds, seconds) << text;
  }
  EXPECT_EQ(all.chosen.keep_directory, "logs");
  EXPECT_EQ(all.chosen.junit_file, "r.xml");
  EXPECT_FALSE(all.chosen.line_buffer);
  EXPECT_TRUE(all.chosen.compare && all.chosen.keep_all && all.chosen.until_failure);
}

// --timeout, --deadlock-after and --duration read a time alike, as
// timeout(1) does; only --duration refuses 0.
TEST(CommandLine, EveryTimeOptionTakesTheSameForms) {
  // A bare number is in seconds; the letters multiply by 1, 60, 3600 and 86400. So "1.5h" is 1.5 *
  // 3600 = 5400 and "2d" is 2 * 86400 = 172800.
  const struct {
    const char* given;
    double seconds;
  } times[] = {
      {"30", 30}, {"30s", 30}, {"1m", 60}, {"1.5h", 5400}, {"2d", 172800}, {".5s", 0.5}, {"5.", 5}, {"0s", 0},
  };
  for (const char* option : {"--timeout", "--deadlock-after", "--duration"}) {
    for (const auto& each : times) {
      // --runs 1 is there because --timeout and --deadlock-after belong to stress mode. With
      // --duration it also shows that both limits may be given together.
      const parse_result result = parse({"--runs", "1", option, each.given, "prog"});
      // A time of zero is accepted by the other two options, so "0s" expects an error for
      // --duration alone.
      if (each.seconds == 0 && std::string(option) == "--duration") {
        EXPECT_EQ(result.what, parse_result::action::error) << option << " " << each.given;
        continue;
      }
      ASSERT_EQ(result.what, parse_result::action::run) << option << " " << each.given << ": " << result.text;
      const std::string name = option;
      // The duration is optional and is dereferenced without a test. That holds because this
      // branch is reached for --duration only, after the parse has succeeded.
      const double found = name == "--timeout"          ? result.chosen.timeout_seconds
                           : name == "--deadlock-after" ? result.chosen.deadlock_after_seconds
                                                        : *result.chosen.duration_seconds;
      EXPECT_EQ(found, each.seconds) << option << " " << each.given;
    }
    // Most of these break the form: a wrong unit, no digits, a space, a sign or an exponent.
    // "12000000d" is well formed and refused for its size, 12000000 * 86400 being more than 10^12
    // seconds.
    for (const char* refused : {"5x", "m", "1ms", "5 s", "-1m", "1e2s", "inf", "12000000d"}) {
      EXPECT_EQ(parse({"--runs", "1", option, refused, "prog"}).what, parse_result::action::error)
          << option << " " << refused;
    }
  }
}

TEST(CommandLine, StopRules) {
  const struct {
    const char* given;
    // Zero can serve as the mark for a refusal because a duration of zero is itself refused, so no
    // accepted row needs it.
    double seconds;  // 0: refused
  } durations[] = {
      {"90s", 90},   {"10m", 600},   {"2h", 7200}, {"1.5h", 5400}, {"45", 45},        {".5s", 0.5},
      {"", 0},       {"s", 0},       {"0", 0},     {"0s", 0},      {"-1s", 0},        {"1e3", 0},
      {"0x10", 0},   {"inf", 0},     {"nan", 0},   {"10 m", 0},    {"10mm", 0},       {"10min", 0},
      {"1.2.3s", 0}, {"2d", 172800}, {".", 0},     {"1e9h", 0},    {"999999999h", 0},
  };
  for (const auto& each : durations) {
    const parse_result result = parse({"--duration", each.given, "prog"});
    if (each.seconds == 0) {
      EXPECT_EQ(result.what, parse_result::action::error) << each.given;
      // The text is quoted as it was given, so an empty argument shows as ''. The same message
      // covers bad syntax, zero and values too large, such as "999999999h", which is about 3.6 *
      // 10^12 seconds.
      EXPECT_EQ(result.text, "invalid duration: '" + std::string(each.given) +
                                 "' (a decimal number and s, m, h or d: 90s, 10m, 2h)");
      continue;
    }
    ASSERT_EQ(result.what, parse_result::action::run) << each.given << ": " << result.text;
    // The option must be set as well as equal: an empty optional compares unequal to any number.
    EXPECT_EQ(result.chosen.duration_seconds, each.seconds) << each.given;
    // The spelling is kept beside the value, so "1.5h" remains "1.5h" and does not become 5400.
    EXPECT_EQ(result.chosen.duration_text, each.given);
    // A time budget alone is stress mode, with no bound on the runs.
    EXPECT_FALSE(result.chosen.runs);
  }

  // --until-failure is a limit of one failure, stored in the same field as --max-failures. That is
  // why the two are refused together below.
  EXPECT_EQ(parse({"--runs", "5", "--until-failure", "prog"}).chosen.max_failures, 1);
  EXPECT_EQ(parse({"--duration", "1m", "--max-failures", "3", "--jobs", "2", "prog"}).chosen.max_failures, 3);
  // The limit must be a whole number of at least 1, and it needs stress mode, which either --runs
  // or --duration turns on.
  const std::pair<std::vector<const char*>, std::string> refused[] = {
      {{"--runs", "5", "--max-failures", "0", "prog"}, "invalid number of failures: '0'"},
      {{"--runs", "5", "--max-failures", "x", "prog"}, "invalid number of failures: 'x'"},
      {{"--runs", "5", "--max-failures", "1.5", "prog"}, "invalid number of failures: '1.5'"},
      {{"--runs", "5", "--max-failures", "2", "--until-failure", "prog"},
       "options '--until-failure' and '--max-failures' cannot be used together"},
      {{"--max-failures", "2", "prog"}, "option '--max-failures' needs --runs or --duration"},
      {{"--duration", "1m", "--log", "f", "prog"}, "option '--log' cannot be used with --duration"},
  };
  for (const auto& [args, message] : refused) {
    const parse_result result = parse(args);
    EXPECT_EQ(result.what, parse_result::action::error) << message;
    EXPECT_EQ(result.text, message);
  }
}

TEST(CommandLine, ErrorsInTheWordingOfCoreutils) {
  struct row {
    std::vector<const char*> args;
    // The whole text without the "pthreads-tulve: " that the command puts in front when it prints
    // it.
    std::string message;
  };
  // An abbreviation is reported by its full name: "--ru" complains about --runs. 2147483648 is
  // 2^31, one more than an int holds. In "-nx" the x is the value of -n, so the number is at
  // fault, whereas in "-xV" the x is itself the unknown option. "--ke" fits two options and is
  // refused, although --keep written out is accepted despite being the start of --keep-all. The
  // --each-test conflicts read the same whichever of the two options comes first.
  const row table[] = {
      {{}, "missing COMMAND"},
      {{"--runs", "2"}, "missing COMMAND"},
      {{"--runs"}, "option '--runs' requires an argument"},
      {{"--ru"}, "option '--runs' requires an argument"},
      {{"-n"}, "option requires an argument -- 'n'"},
      {{"--runs", "0", "prog"}, "invalid number of runs: '0'"},
      {{"--runs", "2147483648", "prog"}, "invalid number of runs: '2147483648'"},
      {{"--runs", "many", "prog"}, "invalid number of runs: 'many'"},
      {{"--runs", "2.5", "prog"}, "invalid number of runs: '2.5'"},
      {{"--runs=", "prog"}, "invalid number of runs: ''"},
      {{"-n", "1", "-j", "0", "prog"}, "invalid number of jobs: '0'"},
      {{"--runs", "1", "--timeout", "-1", "prog"}, "invalid time interval: '-1'"},
      {{"--runs", "1", "--timeout", "1e300", "prog"}, "invalid time interval: '1e300'"},
      {{"--runs", "1", "--timeout", "nan", "prog"}, "invalid time interval: 'nan'"},
      // Decimal seconds only, as timeout(1) takes them.
      {{"--runs", "1", "--deadlock-after", "0x10", "prog"}, "invalid time interval: '0x10'"},
      {{"--runs", "1", "--timeout", "1e2", "prog"}, "invalid time interval: '1e2'"},
      {{"--runs", "1", "--timeout", "inf", "prog"}, "invalid time interval: 'inf'"},
      {{"--runs", "1", "--timeout", " 5", "prog"}, "invalid time interval: ' 5'"},
      {{"--runs", "1", "--timeout", ".", "prog"}, "invalid time interval: '.'"},
      {{"--runs", "1", "--timeout", "1.2.3", "prog"}, "invalid time interval: '1.2.3'"},
      // What an unset shell variable gives.
      {{"--runs", "1", "--check", "", "prog"}, "option '--check' has an empty value"},
      {{"--runs", "1", "--keep=", "prog"}, "option '--keep' has an empty value"},
      {{"--runs", "1", "--junit", "", "prog"}, "option '--junit' has an empty value"},
      {{"--runs", "1", "--expect-stdout", "", "prog"}, "option '--expect-stdout' has an empty value"},
      {{"--runs", "1", "--summary-json", "", "prog"}, "option '--summary-json' has an empty value"},
      {{"--log", "", "prog"}, "option '--log' has an empty value"},
      {{"--jobs", "2", "prog"}, "option '--jobs' needs --runs or --duration"},
      {{"--compare", "prog"}, "option '--compare' needs --runs or --duration"},
      {{"--each-test", "prog"}, "option '--each-test' needs --runs or --duration"},
      {{"-n", "2", "--each-test", "--compare", "prog"}, "option '--each-test' cannot be used with --compare"},
      {{"-n", "2", "--expect-stdout", "f", "--each-test", "prog"},
       "option '--each-test' cannot be used with --expect-stdout"},
      {{"--bogus", "prog"}, "unrecognized option '--bogus'"},
      {{"--bogus=1", "prog"}, "unrecognized option '--bogus'"},
      {{"-x", "prog"}, "invalid option -- 'x'"},
      // An unknown letter inside a cluster, after a long option.
      {{"--keep-all", "-xV", "prog"}, "invalid option -- 'x'"},
      {{"--keep-all", "-nx", "prog"}, "invalid number of runs: 'x'"},
      {{"--keep-all=yes", "prog"}, "option '--keep-all' doesn't allow an argument"},
      {{"--ke", "logs", "prog"}, "option '--ke' is ambiguous; possibilities: '--keep' '--keep-all'"},
  };
  for (const auto& each : table) {
    const parse_result result = parse(each.args);
    // Not fatal, so one wrong message does not hide the rows after it.
    EXPECT_EQ(result.what, parse_result::action::error) << each.message;
    EXPECT_EQ(result.text, each.message);
  }
}

TEST(CommandLine, HelpAndVersion) {
  const parse_result help = parse({"--help"});
  EXPECT_EQ(help.what, parse_result::action::help);
  EXPECT_NE(help.text.find("COMMAND [ARG]..."), std::string::npos);
  // Looked for one by one, which leaves the layout of the help free to change. The name of an
  // option's argument is part of what must be found.
  for (const char* option : {"--runs=N", "--jobs=J", "--timeout=TIME", "--keep=DIR", "--keep-all",
                             "--until-failure", "--junit=FILE", "--no-line-buffer", "--compare", "--help",
                             "--version", "--duration=TIME", "--max-failures=K"}) {
    EXPECT_NE(help.text.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(parse({"--version"}).what, parse_result::action::version);
  // After the command, --help is the command's.
  EXPECT_EQ(parse({"prog", "--help"}).what, parse_result::action::run);
}

}  // namespace
