// What the stress runs amount to: their outcomes, the statistics drawn from
// them, the summary for people and the JUnit file for CI.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "judge/classify.h"

namespace tulve_tool {

// The run times of a series, for the median: exact up to a number of runs,
// then in a histogram of logarithmic bins, so that memory stays bounded
// however many runs there are.
class run_times {
 public:
  static constexpr size_t exact_limit = 10000;
  // Consecutive bins differ by this factor; the median taken from them is
  // within half of that (0.25%) of the exact one.
  static constexpr double bin_ratio = 1.005;

  void add(double seconds);
  // Another series' times, as if added one by one.
  void absorb(const run_times& other);
  bool empty() const { return count_ == 0; }
  bool approximate() const { return !bins_.empty(); }
  double median() const;

 private:
  void to_bins();

  long long count_ = 0;
  std::vector<double> exact_;
  std::vector<long long> bins_;
};

// The runs of one kind, under the library or native for --compare: what
// the summary and the JUnit file need of them, and no more.
struct series {
  static constexpr size_t listed_limit = 20;  // kept logs named in the summary

  std::string title;        // column heading
  std::string file_prefix;  // log names start with it
  bool preloaded = true;
  long long planned = 0;
  bool stopped_early = false;            // --until-failure or an interruption
  bool keeps_records = false;            // every run's record, for the JUnit file
  long long counts[outcome_count] = {};  // by outcome
  run_times times;
  std::vector<run_record> listed;  // the first runs with kept logs
  long long unlisted = 0;          // and how many more there are
  std::vector<run_record> records;
  std::optional<run_record> first_wrong_output;  // of the lowest run number
  std::map<std::string, long long> calls;        // library lines by function
  long long spurious_returns = 0;

  void add(const run_record& run);
  // Another's runs (counts, times, logs, records) as if added one by one.
  void absorb(const series& other);
  long long count(outcome which) const { return counts[static_cast<int>(which)]; }
  long long finished() const;
  long long not_passed() const { return finished() - count(outcome::passed); }
};

struct interval {
  double low = 0;
  double high = 0;
};

// The 95% Wilson score interval of a proportion: unlike the normal
// approximation it stays inside [0, 1] and is sensible at 0 and N failures.
interval wilson_interval(long long failures, long long runs);

double median(std::vector<double> values);

// A duration for people: "0.4 ms", "12 ms", "2.5 s", "90 s".
std::string duration_text(double seconds);

// The command as a shell would take it back: words quoted where needed.
std::string shell_words(const std::vector<std::string>& command);

// "1 run", "2 runs".
std::string counted(long long count, const std::string& singular, const std::string& plural);

// "signal 11 (SIGSEGV), Segmentation fault"
std::string signal_name(int number);

std::string describe_outcome(const run_record& run, double timeout_seconds);

struct summary_context {
  std::string command;  // the heading: what was run, how
  double timeout_seconds = 0;
  std::string log_directory;  // empty when nothing was kept
  // In place of "logs kept in DIR:", and lines for the end.
  std::string logs_heading;
  std::vector<std::string> notes;
  bool interrupted = false;
  bool stacks_missing_gdb = false;  // a run hung and gdb is not installed
};

std::string format_summary(const std::vector<series>& all, const summary_context& context);

// Decodes one UTF-8 sequence at `text[at]`; returns its length, or 0 when it
// is malformed, overlong, a surrogate or beyond U+10FFFF.
size_t decode_utf8(std::string_view text, size_t at, char32_t& c);
void append_utf8(std::string& out, char32_t c);

// Text as XML character data: markup escaped, and bytes that XML 1.0 cannot
// carry (control characters, malformed UTF-8) replaced, so that whatever a
// run printed the file stays well-formed.
std::string xml_text(std::string_view text);

// The last `limit` bytes of a file, or "" when it cannot be read.
std::string file_tail(const std::string& path, size_t limit);

struct junit_context {
  std::string suite_name;
  double timeout_seconds = 0;
  double elapsed_seconds = 0;  // of the whole session
  bool interrupted = false;
};

// Needs the series' records (keeps_records).
void write_junit(std::ostream& out, const std::vector<series>& all, const junit_context& context);
// The same into `fd`, which it closes; returns 0 or the errno of a failure.
int write_junit_file(int fd, const std::vector<series>& all, const junit_context& context);

// What a session or a merge exits with for its runs: 0 when every run of
// every series passed, 1 otherwise.
int runs_status(const std::vector<series>& all);

}  // namespace tulve_tool
