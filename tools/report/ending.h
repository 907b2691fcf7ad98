// The ending that a stress session and a merge share: the summary on
// standard output, the JUnit file, and what they exit with.
#pragma once

#include <string>
#include <vector>

#include "base/message.h"
#include "base/series.h"
#include "report/junit.h"
#include "report/summary.h"

namespace tulve_tool {

// Opens (creates, truncates) the JUnit file before anything else is done,
// so that an unwritable path is found out before the runs or the merge
// rather than after them; not inherited by the runs.
failure open_junit_file(const std::string& path, int& fd);

struct ending {
  const std::vector<series>* all = nullptr;
  summary_context summary;
  int junit_fd = -1;  // from open_junit_file, or -1 for none; closed here
  std::string junit_file;
  junit_context junit;
};

// Writes the summary and the JUnit file, saying what could not be
// written. Returns the runs' status (runs_status), or exit_tool_error when
// something could not be written.
int write_ending(const ending& what);

}  // namespace tulve_tool
