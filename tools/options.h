// The command line: what the user asked for, or why it cannot be done.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tulve_tool {

struct options {
  std::vector<std::string> command;  // COMMAND [ARG...]

  // Stress mode, when runs is set.
  std::optional<int> runs;
  int jobs = 0;                  // 0: one per processor we may run on
  double timeout_seconds = 60;   // 0: no limit
  std::string keep_directory;    // empty: a new directory under $TMPDIR when a log is kept
  bool keep_all = false;
  bool until_failure = false;
  std::string junit_file;
  bool line_buffer = true;
  bool compare = false;
};

struct parse_result {
  enum class action { run, help, version, error } what = action::error;
  options chosen;
  std::string text;  // the help text, or the error message
};

parse_result parse_command_line(int argc, const char* const* argv);

}  // namespace tulve_tool
