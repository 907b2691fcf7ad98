// The HTML report (--html): one page for the person who was not there,
// made from the finished runs alone, as the summary is. Self-contained:
// its styles and pictures are inline, it runs no script and loads nothing
// (its Content-Security-Policy forbids both), so it opens from a CI
// artifact or a mail with no network. Everything a program gave (output,
// stacks, names, paths) is escaped text. Its size is bounded whatever the
// number of runs: times in bins, lists cut with "and N more".
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/message.h"
#include "base/series.h"

namespace tulve_tool {

// What the report's heading says of the session, or of the sessions merged.
struct html_heading {
  std::string title;                      // as the summary's heading
  std::vector<std::string> command_line;  // of pthreads-tulve itself
  std::string host;
  std::string version;  // of the command and the library, which are built together
  std::string library;  // the library's path, when known
  std::string started;  // UTC, ISO 8601
  double elapsed_seconds = 0;
  std::vector<std::pair<std::string, std::string>> settings;
  double timeout_seconds = 0;
  double deadlock_after_seconds = 0;
  std::vector<std::string> stop_lines;  // how it stopped, when it says more than the counts
  std::vector<std::string> notes;
  bool interrupted = false;
  std::string case_word = "case";  // what a row of --each-test is: a case, or a suite's test
  // Of a comparison: its verdict over the whole, and the exit status it
  // gives.
  std::string verdict;
  int verdict_status = 1;
  std::vector<std::string> sources;  // the summaries merged, a line each
  // Where the report goes: links to kept logs are relative to it, and
  // made only to the logs found there.
  std::string report_path;
};

// Bounds that keep the page small at any number of runs.
struct html_limits {
  static constexpr size_t series_rows = 200;      // --each-test's cases in the table
  static constexpr size_t kinds_per_series = 20;  // failure kinds shown in full
  static constexpr size_t kinds_shown = 60;       // and of all the series
  static constexpr size_t logs_listed = 200;      // kept runs whose logs are linked
  static constexpr size_t stacks_shown = 12;      // kinds whose stacks are included
  static constexpr size_t stacks_bytes = 48 * 1024;
  static constexpr size_t signature_bytes = 4 * 1024;
  static constexpr size_t sources = 50;  // summaries named in a merge's heading
};

std::string format_html_report(const std::vector<series>& all, const html_heading& heading);

// Both sides of `pthreads-tulve compare`, series by series and kind by
// kind, tested at `alpha`.
std::string format_html_comparison(const std::vector<series>& before, const std::vector<series>& after,
                                   double alpha, const html_heading& heading);

// The report's file, written whole or not at all: made as a temporary file
// beside it when opened, so that an unwritable place is found out before
// the runs, and renamed into place once written; beside the file a
// symbolic link points to, which stays a link. A device or a pipe is
// written to directly.
class html_file {
 public:
  html_file() = default;
  ~html_file();
  html_file(const html_file&) = delete;
  html_file& operator=(const html_file&) = delete;

  failure open(const std::string& path);
  bool is_open() const { return fd_ >= 0; }
  failure commit(const std::string& contents);

 private:
  std::string path_;
  std::string temporary_;   // empty: writing to path_ itself
  std::string renamed_to_;  // path_, or where its link points
  int fd_ = -1;
};

}  // namespace tulve_tool
