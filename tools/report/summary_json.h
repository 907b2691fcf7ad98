// The summary file (--summary-json): what a stress session found, for
// programs and for `pthreads-tulve merge`. Written by hand, so that the
// command builds with nothing but the toolchain; its reader is in merge.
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
#include "report/summary.h"

namespace tulve_tool {

inline constexpr std::string_view summary_format_name = "pthreads-tulve summary";
inline constexpr int summary_format_version = 2;
// The oldest version still read: 1 had neither slow nor skipped runs, nor
// the calls of each run.
inline constexpr int summary_oldest_version = 1;

// A JSON number that reads back as the same double.
std::string json_number(double value);

// "library" or "native": how the summary file names a series.
std::string_view series_key(const series& which);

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

// The header of a session starting now on this host, with a random name
// (128 bits in hex).
summary_header this_session(summary_settings chosen, const std::vector<std::string>& invocation, slice share);

}  // namespace tulve_tool
