// What one finished run was: its outcome from how it ended, and the
// library's lines among what it printed.
#pragma once

#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tulve_tool {

// In the order the summary lists them. A run is deadlocked when every
// thread of its processes waited, with no timeout, on a futex that nothing
// could wake; hung when it did not end within the timeout for any other
// reason; of wrong output when it ended as expected but what it printed,
// or the user's check of it, said otherwise.
enum class outcome { passed, failed, crashed, hung, deadlocked, wrong_output };
constexpr int outcome_count = 6;

// Its name in the summary, the JUnit file and the summary file: "passed",
// "wrong output".
std::string_view outcome_name(outcome which);

struct run_record {
  long long index = 0;  // from 1
  outcome result = outcome::passed;
  int exit_status = 0;  // when failed
  int signal = 0;       // when crashed
  double seconds = 0;
  std::string log_stem;  // DIR/run-0001; the logs are stem.out, stem.err, stem.stacks
  bool has_stacks = false;
  bool kept = false;         // whether the logs are on disk
  std::string wrong_output;  // when of wrong output: what differed, for people
};

// Sets the outcome from a waitpid status. `killed_as`: the verdict we
// killed the run for (hung after its timeout, or deadlocked), if we did. A
// run that ended on its own meanwhile (while its stacks were taken) is
// classified by what it did.
void classify(run_record& run, int status, std::optional<outcome> killed_as);

// Adds the library's lines in one run's standard output to the totals: a
// "Call to NAME" line for one of the functions the library stands in for
// (a pthread_create is seen in the line its new thread prints), and
// "Spurious return from cond_wait". Lines of the same look from the
// program itself, for functions of its own, are not counted.
void count_library_lines(std::istream& out, std::map<std::string, long long>& calls,
                         long long& spurious_returns);

// Whether the library stands in for the function of that name.
bool is_interposed(std::string_view name);

}  // namespace tulve_tool
