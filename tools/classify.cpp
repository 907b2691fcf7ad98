/*
 * Turns a waitpid status into a run's outcome and tallies the library's lines in what the run
 * printed. classify fills in the record's result with the exit status or signal behind it.
 * count_library_lines reads a stream line by line and adds to totals the caller owns, so several
 * runs can share them; a called name counts only if the table sorted at compile time holds it.
 */
#include "classify.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "regular_entry_points.h"

namespace tulve_tool {
namespace {

constexpr std::string_view call_prefix = "Call to ";
constexpr std::string_view spurious_line = "Spurious return from cond_wait";
// Printed by each new thread before its start delay; the number is the
// delay.
constexpr std::string_view new_thread_prefix = "Wrapped worker thread called. Going to sleep for ";

// The library's own table of the functions it logs, and the two it treats
// apart.
#define TULVE_NAME_OF(frame, name, shape, lookup) #name,
constexpr auto interposed_names = [] {
  // Each expansion of the macro ends in a comma, so the two literals can follow it directly.
  std::array names{TULVE_REGULAR_ENTRY_POINTS(TULVE_NAME_OF) "pthread_cond_wait", "pthread_create"};
  std::array<std::string_view, names.size()> sorted{};
  std::copy(names.begin(), names.end(), sorted.begin());
  // The binary search in is_interposed relies on this order.
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}();
#undef TULVE_NAME_OF
static_assert(interposed_names.size() == 40);

bool all_digits(std::string_view text) {
  // all_of is true of an empty range, hence the separate test.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::string_view outcome_name(outcome which) {
  switch (which) {
    case outcome::passed:
      return "passed";
    case outcome::failed:
      return "failed";
    case outcome::crashed:
      return "crashed";
    case outcome::hung:
      return "hung";
    case outcome::deadlocked:
      return "deadlocked";
    case outcome::wrong_output:
      return "wrong output";
  }
  return "";
}

bool is_interposed(std::string_view name) {
  return std::binary_search(interposed_names.begin(), interposed_names.end(), name);
}

void classify(run_record& run, int status, std::optional<outcome> killed_as) {
  // With a verdict of hung, exit status 3 still gives failed and SIGSEGV gives crashed; SIGKILL
  // without a verdict is a crash too.
  if (killed_as && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    run.result = *killed_as;
  } else if (WIFEXITED(status)) {
    run.exit_status = WEXITSTATUS(status);
    run.result = run.exit_status == 0 ? outcome::passed : outcome::failed;
  } else {
    run.signal = WTERMSIG(status);
    run.result = outcome::crashed;
  }
}

void count_library_lines(std::istream& out, std::map<std::string, long long>& calls,
                         long long& spurious_returns) {
  for (std::string line; std::getline(out, line);) {
    const std::string_view text(line);
    if (text.starts_with(call_prefix)) {
      const std::string_view name = text.substr(call_prefix.size());
      // The table holds pthread_create as well, so without this test a new thread could count
      // twice.
      if (name != "pthread_create" && is_interposed(name)) ++calls[std::string(name)];
    } else if (text.starts_with(new_thread_prefix) && all_digits(text.substr(new_thread_prefix.size()))) {
      ++calls["pthread_create"];
    } else if (text == spurious_line) {
      ++spurious_returns;
    }
  }
}

}  // namespace tulve_tool
