// The summary file (--summary-json): what a stress session found, for
// programs and for `pthreads-tulve merge` and `compare`. Its writer and
// its reader, which share the names of its members (summary_key). Written
// by hand, so that the command builds with nothing but the toolchain; read
// with nlohmann-json, without which it cannot be read.
//
// The file is written whole, through a temporary file renamed into place:
// when the session starts, about every second as runs end, and at the end,
// so that it is valid JSON at all times, a session that is killed leaves
// what it had at its last checkpoint (marked in_progress), and two
// sessions given the same file leave one's whole file rather than a mix.
// The runs' records wait in a nameless file beside it, so that memory does
// not grow with the number of runs; a checkpoint copies them in the
// kernel, and the pause between checkpoints grows with what they cost.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/message.h"
#include "base/series.h"
#include "base/slice.h"
#include "base/stop.h"
#include "report/summary.h"

namespace tulve_tool {

inline constexpr std::string_view summary_format_name = "pthreads-tulve summary";
inline constexpr int summary_format_version = 2;
// The oldest version still read: 1 had neither slow nor skipped runs, nor
// the calls of each run.
inline constexpr int summary_oldest_version = 1;

// The names of the file's members, for the writer and the reader alike.
namespace summary_key {
// Each constant is named as the member it names: runs, settings, ...; a
// name that members of several objects share (runs, check, calls, test,
// series) is one constant.
#define TULVE_SUMMARY_KEY(name) inline constexpr char name[] = #name
// clang-format off
// Of the whole.
TULVE_SUMMARY_KEY(format); TULVE_SUMMARY_KEY(format_version); TULVE_SUMMARY_KEY(version);
TULVE_SUMMARY_KEY(host); TULVE_SUMMARY_KEY(started); TULVE_SUMMARY_KEY(session); TULVE_SUMMARY_KEY(command);
TULVE_SUMMARY_KEY(command_line); TULVE_SUMMARY_KEY(settings); TULVE_SUMMARY_KEY(disabled_tests);
TULVE_SUMMARY_KEY(runs); TULVE_SUMMARY_KEY(series); TULVE_SUMMARY_KEY(interrupted);
TULVE_SUMMARY_KEY(in_progress); TULVE_SUMMARY_KEY(stopped_by); TULVE_SUMMARY_KEY(stopped_by_series);
TULVE_SUMMARY_KEY(elapsed_seconds); TULVE_SUMMARY_KEY(log_directory); TULVE_SUMMARY_KEY(stacks_missing_gdb);
// Of the settings.
TULVE_SUMMARY_KEY(shard); TULVE_SUMMARY_KEY(index); TULVE_SUMMARY_KEY(count); TULVE_SUMMARY_KEY(jobs);
TULVE_SUMMARY_KEY(timeout_seconds); TULVE_SUMMARY_KEY(deadlock_after_seconds); TULVE_SUMMARY_KEY(compare);
TULVE_SUMMARY_KEY(each_test); TULVE_SUMMARY_KEY(ctest); TULVE_SUMMARY_KEY(until_failure);
TULVE_SUMMARY_KEY(max_failures); TULVE_SUMMARY_KEY(duration); TULVE_SUMMARY_KEY(duration_seconds);
TULVE_SUMMARY_KEY(line_buffer); TULVE_SUMMARY_KEY(expect_stdout); TULVE_SUMMARY_KEY(expect_stdout_sha256);
TULVE_SUMMARY_KEY(expect_exit); TULVE_SUMMARY_KEY(check);
// Of a run.
TULVE_SUMMARY_KEY(test); TULVE_SUMMARY_KEY(run); TULVE_SUMMARY_KEY(outcome); TULVE_SUMMARY_KEY(seconds);
TULVE_SUMMARY_KEY(exit_status); TULVE_SUMMARY_KEY(expected_exit); TULVE_SUMMARY_KEY(signal);
TULVE_SUMMARY_KEY(calls); TULVE_SUMMARY_KEY(late_calls); TULVE_SUMMARY_KEY(late_seconds);
TULVE_SUMMARY_KEY(kind); TULVE_SUMMARY_KEY(waits); TULVE_SUMMARY_KEY(processes); TULVE_SUMMARY_KEY(futex);
TULVE_SUMMARY_KEY(children); TULVE_SUMMARY_KEY(wrong_output); TULVE_SUMMARY_KEY(log);
TULVE_SUMMARY_KEY(stacks); TULVE_SUMMARY_KEY(tmp);
// Of a series.
TULVE_SUMMARY_KEY(name); TULVE_SUMMARY_KEY(preloaded); TULVE_SUMMARY_KEY(planned);
TULVE_SUMMARY_KEY(finished); TULVE_SUMMARY_KEY(stopped_early); TULVE_SUMMARY_KEY(counts);
TULVE_SUMMARY_KEY(spurious_returns); TULVE_SUMMARY_KEY(kinds); TULVE_SUMMARY_KEY(id);
TULVE_SUMMARY_KEY(verdict); TULVE_SUMMARY_KEY(signature); TULVE_SUMMARY_KEY(first_run);
TULVE_SUMMARY_KEY(suggested_timeout_seconds); TULVE_SUMMARY_KEY(failures); TULVE_SUMMARY_KEY(failure_rate);
TULVE_SUMMARY_KEY(failure_rate_interval); TULVE_SUMMARY_KEY(method); TULVE_SUMMARY_KEY(confidence);
TULVE_SUMMARY_KEY(low); TULVE_SUMMARY_KEY(high); TULVE_SUMMARY_KEY(first_failure_run);
TULVE_SUMMARY_KEY(no_failure_bound); TULVE_SUMMARY_KEY(rate); TULVE_SUMMARY_KEY(one_run_in);
// clang-format on
#undef TULVE_SUMMARY_KEY
// The names of the two series of a session, under the library and native.
inline constexpr char library_series[] = "library";
inline constexpr char native_series[] = "native";
}  // namespace summary_key

// A JSON number that reads back as the same double.
std::string json_number(double value);

// "library" or "native": how the summary file names a series.
std::string_view series_key(const series& runs);

// What the session was asked to do, as its settings say it.
struct summary_settings {
  std::vector<std::string> command;  // COMMAND [ARG...]
  std::optional<int> runs;           // none: --duration alone
  int jobs = 0;
  double timeout_seconds = 0;
  double deadlock_after_seconds = 0;
  bool compare = false;
  bool each_test = false;
  bool suite = false;  // pthreads-tulve ctest
  bool until_failure = false;
  std::optional<long long> max_failures;
  std::string duration_text;
  std::optional<double> duration_seconds;
  bool line_buffer = true;
  std::string expect_stdout_file;
  std::optional<int> expect_exit;
  std::string check_command;
};

struct summary_header {
  summary_settings chosen;
  std::vector<std::string> invocation;  // the command line of pthreads-tulve itself
  slice share;
  std::string host;
  std::string started;  // UTC, ISO 8601
  std::string session;  // a random name of this session
  // --each-test: the disabled cases, which are not run.
  std::vector<std::string> disabled_tests;
  // Of --expect-stdout's contents, by which merge tells whether slices
  // expected the same output wherever they read it from.
  std::string expect_stdout_sha256;
};

struct summary_ending {
  double elapsed_seconds = 0;
  std::string log_directory;  // empty when nothing was kept
  bool interrupted = false;
  bool stacks_missing_gdb = false;
  session_stop stop;
  bool in_progress = false;  // a checkpoint: the session goes on
};

class summary_file {
 public:
  summary_file() = default;
  ~summary_file();
  summary_file(const summary_file&) = delete;
  summary_file& operator=(const summary_file&) = delete;

  // Makes ready to write it, and finds out whether it can be: nothing is
  // written yet.
  failure open(const std::string& path, const summary_header& header);
  bool is_open() const { return records_fd_ >= 0; }
  void add_run(const series& target, const run_record& run);
  // Writes the file as it stands, when a checkpoint is due or `now`.
  void checkpoint(const std::vector<series>& all, const summary_ending& ending, bool now = false);
  // Writes it the last time; says the first error of any writing.
  failure finish(const std::vector<series>& all, const summary_ending& ending);

 private:
  void write_whole(const std::vector<series>& all, const summary_ending& ending);
  void flush_records();

  std::string path_;
  std::string header_;
  int records_fd_ = -1;
  // Not a regular file (/dev/null, a pipe): written once, at the end,
  // through the name itself; nothing is renamed over it.
  bool in_place_ = false;
  off_t records_size_ = 0;
  mode_t mode_ = 0644;
  double timeout_seconds_ = 0;
  int error_ = 0;  // the first errno of a failed write
  bool first_run_ = true;
  std::string buffer_;
  std::chrono::steady_clock::time_point next_checkpoint_;
};

// Whether this build can read summary files (it needs nlohmann-json).
bool merge_supported();

// What a summary file says about its session, besides its series.
struct summary_session {
  std::string path;
  int format_version = 0;
  std::string version;
  std::string host;
  std::string started;  // UTC, ISO 8601; empty from a writer that gave none
  std::vector<std::string> command;
  std::string session;       // its random name: the same summary given twice
  long long total_runs = 0;  // 0: no --runs, a --duration alone
  slice share;
  // What a verdict depends on: summaries that differ here judged their
  // runs by other rules.
  double timeout_seconds = 0;
  double deadlock_after_seconds = 0;
  bool compare = false;
  bool each_test = false;
  bool suite = false;                       // `pthreads-tulve ctest`: each series a CTest test
  std::vector<std::string> disabled_tests;  // not run, with each_test
  std::optional<long long> expect_exit;
  std::string expect_stdout;
  std::string expect_stdout_sha256;  // empty from a writer that gave none
  std::string check;

  bool interrupted = false;
  // Written at a checkpoint of a session that had not ended then: one
  // still going, or killed.
  bool in_progress = false;
  bool stacks_missing_gdb = false;
  session_stop stop;
  double elapsed_seconds = 0;
  std::string log_directory;
};

// Whether this command reads summaries of that format version.
bool readable_version(int version);

// Reads the summary at `path`, adding its runs and totals to the series of
// `into` of the same name (made when missing; "library" first), and every
// run's record when `keep_records` (for the JUnit file), and what it says of
// its session to `session`. Nothing is added when it fails, because it
// cannot be read, is not valid JSON, is cut short or is not a summary.
// `any_version`: read a format version other than ours as if it were ours.
failure read_summary(const std::string& path, std::vector<series>& into, bool keep_records, bool any_version,
                     summary_session& session);

// The header of a session starting now on this host, with a random name
// (128 bits in hex).
summary_header this_session(summary_settings chosen, const std::vector<std::string>& invocation, slice share);

}  // namespace tulve_tool
