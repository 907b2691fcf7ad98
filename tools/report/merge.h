// pthreads-tulve merge: the summary files of many sessions, the slices of
// one total most often, made into the summary and the JUnit file of one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/message.h"
#include "base/series.h"
#include "base/slice.h"
#include "report/html.h"
#include "report/summary.h"

namespace tulve_tool {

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

// Reads the summary at `path`, adding its runs and totals to the series of
// `into` of the same name (made when missing; "library" first), and every
// run's record when `keep_records` (for the JUnit file), and what it says of
// its session to `session`. Nothing is added when it fails, because it
// cannot be read, is not valid JSON, is cut short or is not a summary.
// `any_version`: read a format version other than ours as if it were ours.
failure read_summary(const std::string& path, std::vector<series>& into, bool keep_records, bool any_version,
                     summary_session& session);

// The slices of one total that none of the summaries is, when they are all
// slices of the same total.
std::vector<long long> missing_slices(const std::vector<summary_session>& sessions);
// Those of them, "slices 2, 4 of 4"; nothing when none is missing.
std::string missing_slices_text(const std::vector<summary_session>& sessions);

// Whether this command reads summaries of that format version.
bool readable_version(int version);

// Why `later` may not be joined with `first` (or with an earlier summary of
// the same slice), empty when it may: a format version it cannot read, another
// command, runs judged by other rules, or runs that would count twice.
std::string refusal(const summary_session& first, const summary_session& later,
                    const std::vector<summary_session>& earlier);

// What the HTML report's heading says of the merged sessions, besides what
// their summary says.
html_heading merged_html_heading(const std::vector<summary_session>& sessions);

// argv[0] is "merge". Returns the exit status.
int run_merge(int argc, char** argv);

}  // namespace tulve_tool
