// The ending that a stress session, a merge and a comparison share: the
// summary (or the comparison) on standard output, the JUnit file, the HTML
// report, and what they exit with.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/message.h"
#include "base/series.h"
#include "report/html.h"
#include "report/junit.h"
#include "report/summary.h"

namespace tulve_tool {

// Opens (creates, truncates) the JUnit file before anything else is done,
// so that an unwritable path is found out before the runs or the merge
// rather than after them; not inherited by the runs.
failure open_junit_file(const std::string& path, int& fd);

struct ending {
  int status = 0;    // what the runs (runs_status) or the comparison exit with
  std::string text;  // for standard output
  std::string text_name = "the summary";
  int junit_fd = -1;  // from open_junit_file, or -1 for none; closed here
  std::string junit_file;
  const std::vector<series>* junit_runs = nullptr;
  junit_context junit;
  html_file* html = nullptr;  // opened, or nullptr for none
  // The HTML report, made only when there is one to write.
  std::function<std::string()> page;
};

// The ending of a session or a merge: the summary of `all` that `context`
// tells, and the HTML report whose heading says what `context` says and
// what `page` says of the session or the merge besides.
ending summary_ending_of(const std::vector<series>& all, const summary_context& context, html_heading page);

// Writes the text, the JUnit file and the HTML report, saying what could
// not be written. Returns the status, or exit_tool_error when something
// could not be written.
int write_ending(const ending& what);

}  // namespace tulve_tool
