// What the stress runs amount to: their outcomes, the statistics drawn from
// them, the summary for people and the JUnit file for CI.
#pragma once

#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tulve_tool {

enum class outcome { passed, failed, crashed, hung };

struct run_record {
  int index = 0;  // from 1
  outcome result = outcome::passed;
  int exit_status = 0;  // when failed
  int signal = 0;       // when crashed
  double seconds = 0;
  std::string log_stem;  // DIR/run-0001; the logs are stem.out, stem.err, stem.stacks
  bool has_stacks = false;
  bool kept = false;  // whether the logs are still on disk
};

// The runs of one kind: under the library, or native for --compare.
struct series {
  std::string title;        // column heading
  std::string file_prefix;  // log names start with it
  bool preloaded = true;
  int planned = 0;
  bool stopped_early = false;  // --until-failure or an interruption
  std::vector<run_record> runs;
  std::map<std::string, long long> calls;  // "Call to NAME" lines by NAME
  long long spurious_returns = 0;

  int count(outcome which) const;
  int not_passed() const { return static_cast<int>(runs.size()) - count(outcome::passed); }
};

struct interval {
  double low = 0;
  double high = 0;
};

// The 95% Wilson score interval of a proportion: unlike the normal
// approximation it stays inside [0, 1] and is sensible at 0 and N failures.
interval wilson_interval(int failures, int runs);

double median(std::vector<double> values);

// Adds the library's lines in one run's standard output to the totals.
void count_library_lines(std::istream& out, std::map<std::string, long long>& calls, long long& spurious_returns);

std::string describe_outcome(const run_record& run, double timeout_seconds);

struct summary_context {
  std::string command;  // as the user typed it, for the heading
  int jobs = 0;
  double timeout_seconds = 0;
  std::string log_directory;  // empty when nothing was kept
  bool interrupted = false;
  int listed_logs_per_series = 20;
};

std::string format_summary(const std::vector<series>& all, const summary_context& context);

// Text as XML character data: markup escaped, and bytes that XML 1.0 cannot
// carry (control characters, malformed UTF-8) replaced, so that whatever a
// run printed the file stays well-formed.
std::string xml_text(std::string_view text);

// The last `limit` bytes of a file, or "" when it cannot be read.
std::string file_tail(const std::string& path, size_t limit);

void write_junit(std::ostream& out, const std::vector<series>& all, const std::string& suite_name,
                 double timeout_seconds);

}  // namespace tulve_tool
