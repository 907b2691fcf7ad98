#include "run/gtest_list.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>

#include "base/io.h"
#include "base/text.h"
#include "run/supervisor.h"

namespace tulve_tool {
namespace {

// Far beyond the list of any test program (a case takes a line of a few
// dozen bytes), and a bound on what a program that is no such thing can
// make us hold.
constexpr size_t listing_limit = 64 * 1024 * 1024;

// A suite's or a case's name: one word, as GoogleTest makes them.
bool is_name(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;
  }
  return true;
}

// The line without its comment ("  # TypeParam = int") and the spaces
// before it.
std::string_view without_comment(std::string_view line) {
  line = line.substr(0, line.find("  # "));
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  return line;
}

// GoogleTest's own filter of disabled names: DISABLED_*:*/DISABLED_*.
bool is_disabled(std::string_view name) {
  return name.starts_with("DISABLED_") || name.find("/DISABLED_") != std::string_view::npos;
}

// GoogleTest's reading of a boolean flag's value: false when it starts
// with 0, f or F.
bool flag_value(std::string_view value) {
  return value.empty() || (value.front() != '0' && value.front() != 'f' && value.front() != 'F');
}

}  // namespace

std::vector<test_case> parse_test_list(std::string_view listing) {
  std::vector<test_case> cases;
  std::set<std::string, std::less<>> seen;
  std::optional<std::string> suite;
  while (!listing.empty()) {
    const size_t end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view text = without_comment(line);
    if (text.starts_with("  ")) {
      const std::string_view name = text.substr(2);
      if (!suite || !is_name(name)) continue;
      std::string full = *suite + "." + std::string(name);
      if (seen.contains(full)) continue;
      seen.insert(full);
      cases.push_back({std::move(full), is_disabled(*suite) || is_disabled(name)});
      continue;
    }
    suite.reset();
    if (text.size() > 1 && text.back() == '.' && is_name(text))
      suite = std::string(text.substr(0, text.size() - 1));
  }
  return cases;
}

bool runs_disabled_tests(const std::vector<std::string>& command, const char* variable) {
  constexpr std::string_view flag = "--gtest_also_run_disabled_tests";
  std::optional<bool> given;
  for (size_t i = 1; i < command.size(); ++i) {
    const std::string_view word = command[i];
    if (!word.starts_with(flag)) continue;
    const std::string_view rest = word.substr(flag.size());
    if (rest.empty()) given = true;
    if (rest.starts_with('=')) given = flag_value(rest.substr(1));
  }
  if (given) return *given;
  return variable != nullptr && strcmp(variable, "0") != 0;
}

std::string filter_argument(const std::string& name) {
  std::string pattern = name;
  for (char& c : pattern) {
    if (c == ':' || c == '-') c = '?';
  }
  return "--gtest_filter=" + pattern;
}

namespace {

// The filter the program is given, as GoogleTest takes it: its last
// --gtest_filter= (or -gtest_filter=) argument, else GTEST_FILTER; empty
// when none is.
std::string filter_given(const std::vector<std::string>& command,
                         const std::vector<std::string>& environment) {
  for (auto word = command.rbegin(); word != command.rend() - 1; ++word) {
    for (const char* flag : {"--gtest_filter=", "-gtest_filter="}) {
      if (word->starts_with(flag)) return "'" + *word + "'";
    }
  }
  for (const auto& each : environment) {
    if (each.starts_with("GTEST_FILTER=")) return "'" + each + "'";
  }
  return {};
}

}  // namespace

failure run_for_listing(const std::string& path, const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment, double timeout_seconds,
                        const std::string& question, std::string& listing, int* exit_status) {
  const std::string shown = "'" + shell_words(argv) + "'";
  // A file in memory, which a process that left the group cannot hold
  // open as it would a pipe.
  const int output = memfd_create("pthreads-tulve-listing", MFD_CLOEXEC);
  if (output < 0) return "cannot list the tests: " + std::string(strerror(errno));
  watched_start start;
  start.request.file = path;
  start.request.argv = argv;
  start.request.environment = &environment;
  start.request.name = argv.front();
  start.request.out_fd = output;
  // A probe's complaints are not the user's to read.
  const int quiet = exit_status != nullptr ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  start.request.err_fd = quiet;
  start.logs.out = output;
  start.is_check = true;
  if (timeout_seconds > 0)
    start.timeout =
        std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(timeout_seconds));
  start.output_limit = listing_limit;
  ended_watched ended;
  const failure not_started = run_watched(start, ended);
  if (quiet >= 0) close(quiet);
  listing.clear();
  struct stat status;
  const bool too_long =
      !not_started && fstat(output, &status) == 0 && status.st_size > static_cast<off_t>(listing_limit);
  const int unread =
      !not_started && !too_long ? read_file("/proc/self/fd/" + std::to_string(output), listing) : 0;
  close(output);
  if (not_started) return "cannot start " + shown + ": " + *not_started;
  if (ended.killed_for == kill_reason::timed_out)
    return shown + " did not end within " + duration_text(timeout_seconds) + question;
  if (too_long || ended.killed_for == kill_reason::overflowed)
    return shown + " printed more than a list of tests would" + question;
  if (ended.killed_for == kill_reason::discarded) return shown + " was interrupted";
  if (unread != 0) return "cannot read the listing of " + shown + ": " + strerror(unread);
  if (WIFSIGNALED(ended.status))
    return shown + " was killed by " + signal_name(WTERMSIG(ended.status)) + question;
  if (exit_status != nullptr) {
    *exit_status = WEXITSTATUS(ended.status);
    return std::nullopt;
  }
  if (WEXITSTATUS(ended.status) != 0)
    return shown + " exited with status " + std::to_string(WEXITSTATUS(ended.status)) + question;
  return std::nullopt;
}

const char* framework_name(test_framework framework) {
  switch (framework) {
    case test_framework::gtest:
      return "GoogleTest";
    case test_framework::catch2:
      return "Catch2";
    case test_framework::doctest:
      return "doctest";
  }
  return "";
}

std::vector<std::string> selection_arguments(test_framework framework, const std::string& name) {
  if (framework == test_framework::gtest) return {filter_argument(name)};
  std::string pattern;
  if (framework == test_framework::catch2) {
    // Catch2 reads a name that starts "exclude:" as a negation, escaped or
    // not; a wildcard in place of its first character, which matches the
    // names that end as the rest does, keeps it a name. A '-' first would
    // be read as an option.
    const bool negation = name.starts_with("exclude:");
    if (negation) pattern = "*";
    for (size_t at = negation ? 1 : 0; at < name.size(); ++at) {
      const char c = name[at];
      if (std::string_view("\\,[]*\"~").find(c) != std::string_view::npos || (at == 0 && c == '-'))
        pattern += '\\';
      pattern += c;
    }
    return {pattern};
  }
  for (const char c : name) pattern += c == ',' || c == '*' || c == '?' ? '?' : c;
  return {"--test-case=" + pattern, "--case-sensitive=true"};
}

namespace {

// Its lines, with a Windows line end taken off too.
std::vector<std::string_view> lines_in(std::string_view text) {
  std::vector<std::string_view> lines = lines_of(text);
  for (std::string_view& line : lines) {
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return lines;
}

void add_unique(std::vector<test_case>& cases, std::set<std::string, std::less<>>& seen,
                std::string_view name) {
  if (name.empty() || seen.contains(name)) return;
  seen.insert(std::string(name));
  cases.push_back({std::string(name), false});
}

}  // namespace

std::vector<test_case> parse_catch2_list(std::string_view listing) {
  std::vector<test_case> cases;
  std::set<std::string, std::less<>> seen;
  for (auto line : lines_in(listing)) {
    // A name that starts with '#' is listed in quotes, since a '#' line of
    // an --input-file is a comment.
    if (line.size() >= 3 && line.starts_with("\"#") && line.ends_with('"'))
      line = line.substr(1, line.size() - 2);
    add_unique(cases, seen, line);
  }
  return cases;
}

std::vector<test_case> parse_doctest_list(std::string_view listing) {
  std::vector<test_case> cases;
  std::set<std::string, std::less<>> seen;
  enum { before, heading, names } at = before;
  for (const auto line : lines_in(listing)) {
    const bool rule = line.size() >= 10 && line.find_first_not_of('=') == std::string_view::npos;
    if (at == before && line == "[doctest] listing all test case names")
      at = heading;
    else if (at == heading && rule)
      at = names;
    else if (at == names && rule)
      break;
    else if (at == names)
      add_unique(cases, seen, line);
  }
  return cases;
}

int catch2_version(std::string_view identity) {
  bool catch_framework = false;
  int version = 0;
  for (const auto line : lines_in(identity)) {
    if (line.starts_with("framework:") && line.find("Catch") != std::string_view::npos)
      catch_framework = true;
    if (line.starts_with("version:")) {
      const std::string_view rest = line.substr(line.find_first_not_of(" \t", 8) == std::string_view::npos
                                                    ? line.size()
                                                    : line.find_first_not_of(" \t", 8));
      version = atoi(std::string(rest).c_str());
    }
  }
  return catch_framework ? std::max(version, 1) : 0;
}

failure list_test_cases(const std::string& path, const std::vector<std::string>& command,
                        const std::vector<std::string>& environment, double timeout_seconds,
                        std::vector<test_case>& cases, test_framework* framework) {
  test_framework found = test_framework::gtest;
  std::vector<std::string> argv = command;
  argv.push_back("--gtest_list_tests");
  argv.push_back("--list-test-cases");
  const std::string question = "; is it a GoogleTest, Catch2 or doctest program?";
  std::string listing;
  // Its standard error too is passed over: Catch2 complains there of the
  // flags it does not know.
  int first_status = 0;
  failure first = run_for_listing(path, argv, environment, timeout_seconds, question, listing, &first_status);
  if (!first && first_status != 0)
    first = "'" + shell_words(argv) + "' exited with status " + std::to_string(first_status) + question;
  if (!first && listing.find("[doctest] ") != std::string::npos) {
    cases = parse_doctest_list(listing);
    found = test_framework::doctest;
  } else if (!first) {
    cases = parse_test_list(listing);
  }
  // Catch2 refuses the flags of the others; it names itself.
  const bool ended_on_its_own = !first || first->find(" exited with status ") != std::string::npos;
  if (cases.empty() && ended_on_its_own) {
    std::string identity;
    int status = 0;
    std::vector<std::string> identify = command;
    identify.push_back("--libidentify");
    if (!run_for_listing(path, identify, environment, timeout_seconds, question, identity, &status) &&
        status == 0) {
      if (const int version = catch2_version(identity); version > 0) {
        argv = command;
        if (version >= 3) {
          argv.insert(argv.end(), {"--list-tests", "--verbosity", "quiet"});
        } else {
          argv.push_back("--list-test-names-only");
        }
        // Catch2 2 exits with the number of cases it listed.
        if (const failure failed =
                run_for_listing(path, argv, environment, timeout_seconds, question, listing, &status))
          return failed;
        cases = parse_catch2_list(listing);
        if (cases.empty()) return "'" + shell_words(argv) + "' listed no test case";
        if (framework != nullptr) *framework = test_framework::catch2;
        return std::nullopt;
      }
    }
  }
  if (first) return first;
  if (framework != nullptr) *framework = found;
  if (cases.empty()) {
    // A filter of the user's that matches nothing lists nothing, however
    // much a GoogleTest program it is.
    if (const std::string filter = filter_given(command, environment); !filter.empty())
      return "'" + shell_words(argv) + "'" + " listed no test case: " + filter + " matches none of its cases";
    return "'" + shell_words(argv) + "'" + " listed no test case" + question;
  }
  return std::nullopt;
}

}  // namespace tulve_tool
