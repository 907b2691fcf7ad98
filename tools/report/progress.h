// How far the runs are, on standard error. On a terminal: one line,
// redrawn in place and never wider than the terminal. Elsewhere (a pipe, a
// CI log): a line at the start, then a plain line every 10 s while runs are
// going, so that a log never looks hung even while no run ends, and none
// when nothing changed and nothing is going.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/series.h"

namespace tulve_tool {

// The line for a terminal `width` columns wide, at most width - 1 long (a
// full line would wrap at once on some terminals), shorter forms chosen as
// the width demands.
// With `left`, the seconds the session is thought to have left, when it
// fits.
std::string terminal_progress(const std::vector<series>& all, size_t width,
                              std::optional<long long> left = std::nullopt);

// The runs still going, for the plain line.
struct runs_going {
  size_t count = 0;
  long long oldest_seconds = 0;  // how long the one started first has been going
};

// "40 runs so far, 12 failures, 4 running, the oldest for 9s, 12s", with
// one side for each series with --compare, and "no run has ended yet" in
// place of the sides before the first run ends.
std::string plain_progress(const std::vector<series>& all, long long elapsed_seconds, runs_going going = {},
                           std::optional<long long> left = std::nullopt);

// The seconds the session has left at the pace of the runs ended so far
// (the runs still to end, as many a second as have ended a second), or
// until `deadline_seconds` from now (--duration) when that is sooner;
// nothing before a run has ended or when the runs are not counted out.
std::optional<long long> seconds_left(const std::vector<series>& all, double elapsed_seconds,
                                      std::optional<double> deadline_seconds = std::nullopt);

// "about 40s left", "about 3m12s left", "about 2h05m left".
std::string left_text(long long seconds);

class progress_display {
 public:
  progress_display(int fd, steady::time_point started);

  // `heading` says what runs, for the first line off a terminal.
  void start(const std::string& heading);
  // The runs changed, or time passed: shows them now or when next due.
  // `going` runs are still going, the first of them started at `oldest`.
  void update(const std::vector<series>& all, size_t going = 0, steady::time_point oldest = {});
  // Said first on every line from now on: how many of a suite's tests
  // have run all their runs ("3/12 tests done"). Asked for only when a line
  // is shown.
  void set_prefix(std::function<std::string()> prefix) { prefix_ = std::move(prefix); }
  // When update wants to be called again with nothing new to show what it
  // holds back; steady::time_point::max() when never.
  steady::time_point next_due() const;
  // SIGWINCH.
  void resize();
  // When no run starts any more (--duration), for the time left.
  void set_deadline(steady::time_point deadline) { deadline_ = deadline; }
  // Clears the terminal line (before the summary, or before we stop).
  void clear();

 private:
  void show(const std::vector<series>& all, size_t going, steady::time_point oldest);

  int fd_;
  bool terminal_;
  size_t width_ = 80;
  steady::time_point started_;
  steady::time_point last_shown_;
  long long shown_finished_ = -1;  // runs finished as last shown
  bool pending_ = false;           // a change not shown yet
  bool drawn_ = false;             // a terminal line is on screen
  std::function<std::string()> prefix_;
  std::optional<steady::time_point> deadline_;
};

}  // namespace tulve_tool
