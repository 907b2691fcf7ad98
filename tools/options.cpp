#include "options.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "version.h"

namespace tulve_tool {
namespace {

constexpr const char* description =
    "Runs COMMAND with libpthreads-tulve preloaded, which logs its thread calls and\n"
    "perturbs their timing. With --runs, runs it many times in parallel and reports\n"
    "how often and how it failed.";

constexpr const char* footer =
    "Exit status: the command's own when it is run once; in stress mode 0 when every\n"
    "run passed and 1 when any did not; 125 for errors of pthreads-tulve itself, 126\n"
    "when COMMAND cannot be run and 127 when it is not found.\n"
    "See pthreads-tulve(1).";

// Options that only mean something when COMMAND runs many times.
constexpr const char* stress_only[] = {"--jobs",    "--timeout",        "--keep",  "--keep-all",
                                       "--until-failure", "--junit", "--no-line-buffer", "--compare"};

// CLI11 cannot tell from a prefix command that a COMMAND follows.
class formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string) const override {
    return "\nUsage: pthreads-tulve [OPTIONS] [--] COMMAND [ARG...]\n"
           "       pthreads-tulve --runs N [STRESS OPTIONS] [--] COMMAND [ARG...]\n";
  }
};

// A number from `lowest` up, with a message that says what is wanted. Seconds
// stop at a billion, which keeps every deadline within the clock's range.
CLI::Validator at_least(double lowest, bool whole) {
  const double highest = whole ? INT_MAX : 1e9;
  const std::string wanted = std::string(whole ? "a whole number" : "a number") + " from " +
                             std::to_string(static_cast<long long>(lowest)) + " to " +
                             std::to_string(static_cast<long long>(highest));
  return CLI::Validator(
      [=](std::string& input) -> std::string {
        char* end = nullptr;
        errno = 0;
        const double value = whole ? static_cast<double>(std::strtol(input.c_str(), &end, 10))
                                   : std::strtod(input.c_str(), &end);
        const bool valid = !input.empty() && *end == '\0' && errno == 0 && std::isfinite(value) &&
                           value >= lowest && value <= highest;
        return valid ? std::string() : "expects " + wanted + ", not '" + input + "'";
      },
      "", "");
}

}  // namespace

parse_result parse_command_line(int argc, const char* const* argv) {
  parse_result result;
  options& chosen = result.chosen;
  CLI::App app{description, "pthreads-tulve"};
  app.footer(footer);
  app.formatter(std::make_shared<formatter>());
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.set_version_flag("-V,--version", std::string("pthreads-tulve ") + tulve_version);

  int runs = 0;
  app.add_option("-n,--runs", runs, "Run COMMAND N times and report the outcomes (stress mode)")
      ->check(at_least(1, true))
      ->type_name("N");
  app.add_option("-j,--jobs", chosen.jobs, "Run J at a time (default: the number of processors)")
      ->check(at_least(1, true))
      ->type_name("J");
  app.add_option("--timeout", chosen.timeout_seconds,
                 "Count a run as hung after SECONDS; 0 waits for ever (default: 60)")
      ->check(at_least(0, false))
      ->type_name("SECONDS");
  app.add_option("--keep", chosen.keep_directory,
                 "Keep the logs in DIR, which must be empty or new (default: a new directory here)")
      ->type_name("DIR");
  app.add_flag("--keep-all", chosen.keep_all, "Keep the logs of passing runs too");
  app.add_flag("--until-failure", chosen.until_failure, "Stop at the first run that does not pass");
  app.add_option("--junit", chosen.junit_file, "Write one JUnit test case per run to FILE")->type_name("FILE");
  bool no_line_buffer = false;
  app.add_flag("--no-line-buffer", no_line_buffer, "Leave the command's standard output buffered as it chooses");
  app.add_flag("--compare", chosen.compare, "Also run COMMAND N times without the library, and compare");
  // The first word that is not one of our options starts the command, so
  // the command's own options are never taken for ours.
  app.prefix_command();

  try {
    app.parse(argc, const_cast<char**>(argv));
  } catch (const CLI::CallForHelp&) {
    result.what = parse_result::action::help;
    result.text = app.help();
    return result;
  } catch (const CLI::CallForVersion&) {
    result.what = parse_result::action::version;
    result.text = std::string("pthreads-tulve ") + tulve_version + "\n";
    return result;
  } catch (const CLI::ParseError& error) {
    result.text = error.what();
    return result;
  }

  chosen.command = app.remaining();
  // With a prefix command, CLI11 hands on an unknown option as the first
  // remaining word instead of rejecting it.
  if (!chosen.command.empty() && chosen.command.front() == "--") {
    chosen.command.erase(chosen.command.begin());
  } else if (!chosen.command.empty() && chosen.command.front().size() > 1 && chosen.command.front()[0] == '-') {
    result.text = "unknown option " + chosen.command.front() + " (put -- before a command whose name starts with -)";
    return result;
  }
  if (chosen.command.empty()) {
    result.text = "no COMMAND given; see --help";
    return result;
  }
  chosen.line_buffer = !no_line_buffer;
  if (app.count("--runs") > 0) {
    chosen.runs = runs;
  } else {
    for (const char* name : stress_only) {
      if (app.count(name) > 0) {
        result.text = std::string(name) + " needs --runs N";
        return result;
      }
    }
  }
  result.what = parse_result::action::run;
  return result;
}

}  // namespace tulve_tool
