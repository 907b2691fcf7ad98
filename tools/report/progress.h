// How far the runs are, on standard error. On a terminal: one line,
// redrawn in place and never wider than the terminal. Elsewhere (a pipe, a
// CI log): a line at the start, then a plain line at most every 10 s and
// only when something changed.
#pragma once

#include <string>
#include <vector>

#include "judge/series.h"
#include "run/process_group.h"

namespace tulve_tool {

// The line for a terminal `width` columns wide, at most width - 1 long (a
// full line would wrap at once on some terminals), shorter forms chosen as
// the width demands.
std::string terminal_progress(const std::vector<series>& all, size_t width);

// "40 runs so far, 12 failures, 12s", and the same for each series with
// --compare.
std::string plain_progress(const std::vector<series>& all, long long elapsed_seconds);

class progress_display {
 public:
  progress_display(int fd, steady::time_point started);

  // `heading` says what runs, for the first line off a terminal.
  void start(const std::string& heading);
  // The runs changed: shows them now or when next due.
  void update(const std::vector<series>& all);
  // When update wants to be called again with nothing new to show what it
  // holds back; steady::time_point::max() when never.
  steady::time_point next_due() const;
  // SIGWINCH.
  void resize();
  // Clears the terminal line (before the summary, or before we stop).
  void clear();

 private:
  void show(const std::vector<series>& all);

  int fd_;
  bool terminal_;
  size_t width_ = 80;
  steady::time_point started_;
  steady::time_point last_shown_;
  long long shown_finished_ = -1;  // runs finished as last shown
  bool pending_ = false;           // a change not shown yet
  bool drawn_ = false;             // a terminal line is on screen
};

}  // namespace tulve_tool
