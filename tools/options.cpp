#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "report/summary_json.h"
#include "version.h"

namespace tulve_tool {
namespace {

constexpr const char* help_text =
    "Usage: pthreads-tulve [OPTION]... [--] COMMAND [ARG]...\n"
    "  or:  pthreads-tulve --runs N [STRESS OPTION]... [--] COMMAND [ARG]...\n"
    "  or:  pthreads-tulve --duration TIME [STRESS OPTION]... [--] COMMAND [ARG]...\n"
    "  or:  pthreads-tulve ctest --runs N [STRESS OPTION]... [-- CTEST-SELECTION...]\n"
    "  or:  pthreads-tulve merge [--force] [--junit=FILE] SUMMARY...\n"
    "  or:  pthreads-tulve compare [--alpha=P] [--force] BEFORE... [--] AFTER...\n"
    "Run COMMAND with libpthreads-tulve preloaded, which logs its thread calls and\n"
    "perturbs their timing. With --runs, run it N times in parallel and report how\n"
    "often and how it failed.\n"
    "\n"
    "  -n, --runs=N           run COMMAND N times and report the outcomes\n"
    "                           (stress mode)\n"
    "      --duration=TIME    start runs until TIME is spent (90s, 10m, 2h, 1d, a\n"
    "                           decimal number; seconds without a unit), then\n"
    "                           let the runs going finish (stress mode; at most\n"
    "                           N runs with --runs)\n"
    "      --log=FILE         write the library's lines to FILE and only COMMAND's\n"
    "                           own output to standard output, which COMMAND then\n"
    "                           sees as a pipe (not in stress mode)\n"
    "  -h, --help             display this help and exit\n"
    "  -V, --version          output version information and exit\n"
    "\n"
    "Stress options (they need --runs or --duration):\n"
    "  -j, --jobs=J           run J at a time (default: the number of processors)\n"
    "      --timeout=TIME     end a run after TIME (a time as for --duration:\n"
    "                           30, 30s, 1m), as slow when still making calls,\n"
    "                           else as hung; 0 waits for ever (default: 60)\n"
    "      --keep=DIR         keep the logs in DIR, which must be empty or new\n"
    "                           (default: a new directory under $TMPDIR, made\n"
    "                           only when a log is kept)\n"
    "      --keep-all         keep the logs of passing runs too\n"
    "      --until-failure    stop at the first run that does not pass\n"
    "      --max-failures=K   stop at the K-th run that does not pass\n"
    "      --junit=FILE       write one JUnit test case per run to FILE\n"
    "      --no-line-buffer   leave COMMAND's standard output buffered as it chooses\n"
    "                           (also with --log)\n"
    "      --no-crash-stacks  take no thread stacks of runs that crash, and preload\n"
    "                           nothing but the library\n"
    "      --compare          also run COMMAND N times without the library, and\n"
    "                           show both failure rates\n"
    "      --each-test        COMMAND is a GoogleTest, Catch2 or doctest program:\n"
    "                           list its cases (natively) and run each of them N\n"
    "                           times on its own, most failing first\n"
    "      --deadlock-after=TIME\n"
    "                         count a run as deadlocked once every thread has\n"
    "                           waited TIME on a futex with no timeout and no\n"
    "                           CPU was used; 0 turns this off (default: 1)\n"
    "      --expect-stdout=FILE\n"
    "                         a run passes only if its own output, without the\n"
    "                           library's lines, is FILE byte for byte\n"
    "      --expect-exit=N    a run passes only if it exits with status N\n"
    "                           (default: 0)\n"
    "      --check=COMMAND    after each run, run COMMAND with sh -c, the run's own\n"
    "                           output on its standard input; a run passes only\n"
    "                           if COMMAND exits 0\n"
    "      --shard=K/N        run only the K-th of N slices of the runs: K, K+N,\n"
    "                           K+2N, ... (default: from Bazel's TEST_SHARD_INDEX\n"
    "                           and TEST_TOTAL_SHARDS when set)\n"
    "      --summary-json=FILE\n"
    "                         write a summary for pthreads-tulve merge to FILE\n"
    "      --html=FILE        write a self-contained HTML report of the session to\n"
    "                           FILE\n"
    "\n"
    "Options end at COMMAND: the words after it are its own. Put -- before a\n"
    "COMMAND whose name starts with '-'.\n"
    "\n"
    "Exit status: COMMAND's own when it is run once; in stress mode 0 when every\n"
    "run passed, 1 when any did not, and 128 + the signal's number when\n"
    "interrupted; 125 for errors of pthreads-tulve itself, 126 when COMMAND\n"
    "cannot be run and 127 when it is not found.\n"
    "See pthreads-tulve(1).\n";

// Values of the options that have no short form.
enum : int {
  timeout_option = 256,
  keep_option,
  keep_all_option,
  until_failure_option,
  junit_option,
  no_line_buffer_option,
  compare_option,
  each_test_option,
  deadlock_after_option,
  expect_stdout_option,
  expect_exit_option,
  check_option,
  shard_option,
  summary_json_option,
  log_option,
  duration_option,
  max_failures_option,
  no_crash_stacks_option,
  html_option,
};

constexpr option long_options[] = {
    {"runs", required_argument, nullptr, 'n'},
    {"jobs", required_argument, nullptr, 'j'},
    {"timeout", required_argument, nullptr, timeout_option},
    {"keep", required_argument, nullptr, keep_option},
    {"keep-all", no_argument, nullptr, keep_all_option},
    {"until-failure", no_argument, nullptr, until_failure_option},
    {"junit", required_argument, nullptr, junit_option},
    {"no-line-buffer", no_argument, nullptr, no_line_buffer_option},
    {"compare", no_argument, nullptr, compare_option},
    {"each-test", no_argument, nullptr, each_test_option},
    {"deadlock-after", required_argument, nullptr, deadlock_after_option},
    {"expect-stdout", required_argument, nullptr, expect_stdout_option},
    {"expect-exit", required_argument, nullptr, expect_exit_option},
    {"check", required_argument, nullptr, check_option},
    {"shard", required_argument, nullptr, shard_option},
    {"summary-json", required_argument, nullptr, summary_json_option},
    {"log", required_argument, nullptr, log_option},
    {"duration", required_argument, nullptr, duration_option},
    {"max-failures", required_argument, nullptr, max_failures_option},
    {"no-crash-stacks", no_argument, nullptr, no_crash_stacks_option},
    {"html", required_argument, nullptr, html_option},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// "+": the first word that is not one of our options starts COMMAND, so its
// own options are never taken for ours, whatever POSIXLY_CORRECT says.
// ":": getopt reports a missing argument apart from an unknown option, and
// stays silent, so that every message has one wording.
constexpr const char* short_options = "+:n:j:hV";

std::string long_name(int value) {
  for (const option& each : long_options) {
    if (each.name != nullptr && each.val == value) return std::string("--") + each.name;
  }
  return {};
}

bool is_known(int value) { return value != 0 && !long_name(value).empty(); }

// What getopt rejected, in glibc's own wording but without the program path
// that glibc would put first. `value` is getopt's optopt: 0 for an unknown or
// ambiguous long option, the option's value for a known one, the letter for
// an unknown short one. `word` is the last word getopt took, which is the
// rejected one unless an unknown letter sits inside a cluster of short
// options; the letter says enough then.
std::string rejected_option(const std::string& word, int value, bool missing_argument) {
  const bool is_long = word.rfind("--", 0) == 0;
  if (missing_argument) {
    if (is_long) return "option '" + long_name(value) + "' requires an argument";
    return "option requires an argument -- '" + std::string(1, static_cast<char>(value)) + "'";
  }
  // Only a long option can carry an argument it does not take.
  if (is_known(value)) return "option '" + long_name(value) + "' doesn't allow an argument";
  if (value != 0) return "invalid option -- '" + std::string(1, static_cast<char>(value)) + "'";
  const std::string name = word.substr(0, word.find('='));
  std::string candidates;
  int matches = 0;
  for (const option& each : long_options) {
    if (each.name != nullptr && std::strncmp(each.name, name.c_str() + 2, name.size() - 2) == 0) {
      candidates += std::string(" '--") + each.name + "'";
      ++matches;
    }
  }
  if (matches > 1) return "option '" + name + "' is ambiguous; possibilities:" + candidates;
  return "unrecognized option '" + name + "'";
}

// Digits with a decimal point or without, as timeout(1) reads seconds:
// neither strtod's exponents, hexadecimal nor "inf".
bool is_decimal(const char* text) {
  bool digits = false, point = false;
  for (const char* at = text; *at != '\0'; ++at) {
    if (*at >= '0' && *at <= '9') {
      digits = true;
    } else if (*at == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digits;
}

// A number within [lowest, highest]: whole, or a decimal one.
bool parse_number(const char* text, bool whole, double lowest, double highest, double& value) {
  if (!whole && !is_decimal(text)) return false;
  char* end = nullptr;
  errno = 0;
  value = whole ? static_cast<double>(std::strtol(text, &end, 10)) : std::strtod(text, &end);
  return end != text && *end == '\0' && errno == 0 && std::isfinite(value) && value >= lowest &&
         value <= highest;
}

std::string quoted(const char* text) { return std::string("'") + text + "'"; }

// K/N with 1 <= K <= N.
bool parse_shard(const char* text, int& index, int& count) {
  const char* slash = std::strchr(text, '/');
  if (slash == nullptr) return false;
  const std::string first(text, slash);
  double k = 0, n = 0;
  if (!parse_number(first.c_str(), true, 1, INT_MAX, k) || !parse_number(slash + 1, true, 1, INT_MAX, n) ||
      k > n)
    return false;
  index = static_cast<int>(k);
  count = static_cast<int>(n);
  return true;
}

// A time, as timeout(1) reads one: a decimal number, with s, m, h or d
// after it, or none for seconds: 30, .5s, 10m, 1.5h, 2d. Neither exponents
// nor hexadecimal, which strtod would take: "1e3" is more likely a slip
// than a thousand seconds. The same forms for --timeout, --deadlock-after
// and --duration, within [0, most_seconds].
bool parse_time(const char* text, double most_seconds, double& seconds) {
  std::string number = text;
  double unit = 1;
  if (!number.empty()) {
    const char last = number.back();
    if (last == 's' || last == 'm' || last == 'h' || last == 'd') {
      unit = last == 's' ? 1 : last == 'm' ? 60 : last == 'h' ? 3600 : 86400;
      number.pop_back();
    }
  }
  if (!is_decimal(number.c_str())) return false;
  seconds = std::strtod(number.c_str(), nullptr) * unit;
  return std::isfinite(seconds) && seconds >= 0 && seconds <= most_seconds;
}

// Seconds stop at a billion, which keeps every deadline within the clock's
// range.
constexpr double most_seconds = 1e9;

// Numbers say what they are not already; an empty name or check, from an
// unset shell variable, must not turn a check or an output off.
bool takes_text(int found) {
  return found == keep_option || found == junit_option || found == expect_stdout_option ||
         found == check_option || found == summary_json_option || found == log_option || found == html_option;
}

// An option of a number, taken into `chosen`, or why its value is refused.
failure take_number(int found, const char* value, options& chosen) {
  double number = 0;
  switch (found) {
    case 'n':
      if (!parse_number(value, true, 1, INT_MAX, number)) return "invalid number of runs: " + quoted(value);
      chosen.runs = static_cast<int>(number);
      break;
    case 'j':
      if (!parse_number(value, true, 1, INT_MAX, number)) return "invalid number of jobs: " + quoted(value);
      chosen.jobs = static_cast<int>(number);
      break;
    case timeout_option:
    case deadlock_after_option:
      if (!parse_time(value, most_seconds, number)) return "invalid time interval: " + quoted(value);
      (found == timeout_option ? chosen.timeout_seconds : chosen.deadlock_after_seconds) = number;
      if (found == timeout_option) chosen.timeout_given = true;
      break;
    case duration_option:
      if (!parse_time(value, most_seconds, number) || number == 0)
        return "invalid duration: " + quoted(value) + " (a decimal number and s, m, h or d: 90s, 10m, 2h)";
      chosen.duration_seconds = number;
      chosen.duration_text = value;
      break;
    case max_failures_option:
      if (!parse_number(value, true, 1, INT_MAX, number))
        return "invalid number of failures: " + quoted(value);
      chosen.max_failures = static_cast<long long>(number);
      break;
    case expect_exit_option:
      if (!parse_number(value, true, 0, 255, number))
        return "invalid exit status: " + quoted(value) + " (0 to 255)";
      chosen.expect_exit = static_cast<int>(number);
      break;
    case shard_option:
      if (!parse_shard(value, chosen.shard_index, chosen.shard_count))
        return "invalid shard: " + quoted(value) + " (K/N, with 1 <= K <= N)";
      break;
  }
  return {};
}

// An option of a name or a switch, taken into `chosen`; false for one
// that is neither.
bool take_name_or_switch(int found, const char* value, options& chosen) {
  switch (found) {
    case keep_option:
      chosen.keep_directory = value;
      break;
    case keep_all_option:
      chosen.keep_all = true;
      break;
    case until_failure_option:
      chosen.until_failure = true;
      break;
    case junit_option:
      chosen.junit_file = value;
      break;
    case no_line_buffer_option:
      chosen.line_buffer = false;
      break;
    case compare_option:
      chosen.compare = true;
      break;
    case each_test_option:
      chosen.each_test = true;
      break;
    case expect_stdout_option:
      chosen.expect_stdout_file = value;
      break;
    case check_option:
      chosen.check_command = value;
      break;
    case summary_json_option:
      chosen.summary_json_file = value;
      break;
    case html_option:
      chosen.html_file = value;
      break;
    case log_option:
      chosen.log_file = value;
      break;
    case no_crash_stacks_option:
      chosen.crash_stacks = false;
      break;
    default:
      return false;
  }
  return true;
}

failure take_option(int found, const char* value, options& chosen) {
  if (take_name_or_switch(found, value, chosen)) return {};
  return take_number(found, value, chosen);
}

// What the options rule out together, once all are read; `stress_option`
// is the first given that only a stress session uses.
failure refused_together(const options& chosen, const std::string& stress_option) {
  if (!stress_mode(chosen) && !stress_option.empty())
    return "option '" + stress_option + "' needs --runs or --duration";
  // Run once without --log, the command is exec'd with our own output.
  if (!stress_mode(chosen) && chosen.log_file.empty() && !chosen.line_buffer)
    return std::string("option '--no-line-buffer' needs --runs, --duration or --log");
  // A stress session keeps each run's log already.
  if (stress_mode(chosen) && !chosen.log_file.empty())
    return std::string("option '--log' cannot be used with ") + (chosen.runs ? "--runs" : "--duration");
  // One rule, said once: --until-failure is --max-failures=1.
  if (chosen.until_failure && chosen.max_failures)
    return std::string("options '--until-failure' and '--max-failures' cannot be used together");
  // Each case has an output of its own, and a row of its own in the
  // summary, where --compare would need two.
  if (chosen.each_test && (chosen.compare || !chosen.expect_stdout_file.empty()))
    return std::string("option '--each-test' cannot be used with ") +
           (chosen.compare ? "--compare" : "--expect-stdout");
  return {};
}

}  // namespace

parse_result parse_command_line(int argc, const char* const* argv) {
  parse_result result;
  options& chosen = result.chosen;
  std::string stress_option;  // the first one given, for the error without --runs

  // glibc's getopt keeps its state in globals; 0 makes it start afresh.
  optind = 0;
  opterr = 0;
  char* const* words = const_cast<char* const*>(argv);
  for (int found; (found = getopt_long(argc, words, short_options, long_options, nullptr)) != -1;) {
    if (found == 'h' || found == 'V') {
      result.what = found == 'h' ? parse_result::action::help : parse_result::action::version;
      result.text = found == 'h' ? help_text : std::string("pthreads-tulve ") + tulve_version + "\n";
      return result;
    }
    if (takes_text(found) && *optarg == '\0') {
      result.text = "option '" + long_name(found) + "' has an empty value";
      return result;
    }
    if (found == '?' || found == ':') {
      result.text = rejected_option(argv[optind - 1], optopt, found == ':');
      return result;
    }
    if (const failure refused = take_option(found, optarg, chosen)) {
      result.text = *refused;
      return result;
    }
    if (found != 'n' && found != duration_option && found != log_option && found != no_line_buffer_option &&
        stress_option.empty())
      stress_option = long_name(found);
  }

  if (optind >= argc) {
    result.text = "missing COMMAND";
    return result;
  }
  chosen.command.assign(argv + optind, argv + argc);
  if (const failure refused = refused_together(chosen, stress_option)) {
    result.text = *refused;
    return result;
  }
  if (chosen.until_failure) chosen.max_failures = 1;
  result.what = parse_result::action::run;
  return result;
}

summary_settings summary_settings_of(const options& chosen) {
  summary_settings settings;
  settings.command = chosen.command;
  settings.runs = chosen.runs;
  settings.jobs = chosen.jobs;
  settings.timeout_seconds = chosen.timeout_seconds;
  settings.deadlock_after_seconds = chosen.deadlock_after_seconds;
  settings.compare = chosen.compare;
  settings.each_test = chosen.each_test;
  settings.suite = chosen.suite;
  settings.until_failure = chosen.until_failure;
  settings.max_failures = chosen.max_failures;
  settings.duration_text = chosen.duration_text;
  settings.duration_seconds = chosen.duration_seconds;
  settings.line_buffer = chosen.line_buffer;
  settings.expect_stdout_file = chosen.expect_stdout_file;
  settings.expect_exit = chosen.expect_exit;
  settings.check_command = chosen.check_command;
  return settings;
}

}  // namespace tulve_tool
