// The summary file (--summary-json): what a stress session found, for
// programs and for `pthreads-tulve merge`. Written by hand, so that the
// command builds with nothing but the toolchain; its reader is in merge.
//
// The header goes out before the first run, each run's record as it
// finishes, and the totals at the end, so that memory does not grow with
// the number of runs. A session that is killed leaves a file that is not
// valid JSON, which merge refuses, rather than one that looks complete.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "judge/series.h"
#include "message.h"
#include "options.h"
#include "report/summary.h"
#include "run/schedule.h"

namespace tulve_tool {

inline constexpr std::string_view summary_format_name = "pthreads-tulve summary";
inline constexpr int summary_format_version = 2;
// The oldest version still read: 1 had neither slow nor skipped runs, nor
// the calls of each run.
inline constexpr int summary_oldest_version = 1;

// A JSON string: quoted, escaped, and valid UTF-8 whatever the bytes given
// (a malformed sequence becomes U+FFFD).
std::string json_string(std::string_view text);
// A JSON number that reads back as the same double.
std::string json_number(double value);

// "library" or "native": how the summary file names a series.
std::string_view series_key(const series& which);

struct summary_header {
  const options* chosen = nullptr;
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
};

class summary_file {
 public:
  summary_file() = default;
  ~summary_file();
  summary_file(const summary_file&) = delete;
  summary_file& operator=(const summary_file&) = delete;

  // Creates the file and writes the header.
  failure open(const std::string& path, const summary_header& header);
  bool is_open() const { return fd_ >= 0; }
  void add_run(const series& target, const run_record& run);
  // The totals; closes the file.
  failure finish(const std::vector<series>& all, const summary_ending& ending);

 private:
  void write(const std::string& text);
  void flush();

  std::string path_;
  int fd_ = -1;
  double timeout_seconds_ = 0;
  int error_ = 0;  // the first errno of a failed write
  bool first_run_ = true;
  std::string buffer_;
};

// The header of a session starting now on this host, with a random name
// (128 bits in hex).
summary_header this_session(const options& chosen, const std::vector<std::string>& invocation, slice share);

}  // namespace tulve_tool
