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
  int jobs = 0;                 // 0: one per processor we may run on
  double timeout_seconds = 60;  // 0: no limit
  bool timeout_given = false;   // by --timeout, over a CTest test's own
  std::string keep_directory;   // empty: a new directory under $TMPDIR when a log is kept
  bool keep_all = false;
  bool until_failure = false;
  // Stop rules: no run is started once `duration_seconds` are spent (the
  // runs going then finish), and the session stops at its
  // `max_failures`-th failing run (--until-failure is 1). With both --runs
  // and --duration, the runs are an upper bound.
  std::optional<double> duration_seconds;
  std::string duration_text;  // as given, for people
  std::optional<long long> max_failures;
  std::string junit_file;
  bool line_buffer = true;
  bool compare = false;
  // gdb's stacks of a run killed by a fatal signal, which preloads the
  // crash catcher beside the library.
  bool crash_stacks = true;
  // COMMAND is a GoogleTest program: each of its cases is run --runs
  // times on its own, and judged on its own.
  bool each_test = false;
  // `pthreads-tulve ctest`: COMMAND is ctest with a selection, each series
  // a test of the suite (each_test is set too).
  bool suite = false;
  // A run that waited this long with every thread blocked for good is
  // deadlocked; 0: runs are judged by the timeout alone.
  double deadlock_after_seconds = 1;
  // What a correct run prints and exits with, and the user's own check of
  // a run, a shell command; empty or unset: not checked.
  std::string expect_stdout_file;
  std::optional<int> expect_exit;
  std::string check_command;
  // The K-th (from 1) of N slices of the runs; 0 of 0: all of them.
  int shard_index = 0;
  int shard_count = 0;
  std::string summary_json_file;
  std::string html_file;  // the report for people, in HTML

  // Once, in the foreground: the library's lines go to this file, the
  // program's own output to standard output.
  std::string log_file;
};

// The settings that the summary file records (report/summary_json.h).
struct summary_settings;
summary_settings summary_settings_of(const options& chosen);

// Stress mode: a number of runs, a time budget, or both.
inline bool stress_mode(const options& chosen) { return chosen.runs || chosen.duration_seconds; }

struct parse_result {
  enum class action { run, help, version, error } what = action::error;
  options chosen;
  std::string text;  // the help text, or the error message
};

parse_result parse_command_line(int argc, const char* const* argv);

}  // namespace tulve_tool
