/*
 * Shows how far a session has come, as one line redrawn in place on a terminal or as separate
 * lines elsewhere. The free functions turn the series' counts into text and estimate the time
 * left; progress_display decides when to write it. update() marks that there is something to show,
 * next_due() tells when it may appear, and show() writes it and resets that state. A caller has to
 * keep calling update(), since a change that comes too early waits for a later call.
 */
#include "report/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "base/io.h"
#include "base/text.h"
#include "report/summary.h"

namespace tulve_tool {
namespace {

// A terminal is redrawn at most this often, however fast runs end.
constexpr auto terminal_interval = std::chrono::milliseconds(100);
// Lines in a log stay there, so they come far less often than redraws of a terminal.
constexpr auto plain_interval = std::chrono::seconds(10);

std::string short_title(const series& each) { return each.preloaded ? "lib" : "native"; }

// `side` writes one series, and is told to add a title when there are several to tell apart.
std::string joined(const std::vector<series>& all, const std::string& separator,
                   std::string (*side)(const series&, bool titled)) {
  std::string line;
  for (const auto& each : all) {
    if (!line.empty()) line += separator;
    line += side(each, all.size() > 1);
  }
  return line;
}

// "37/100" where the number of runs is fixed, and "37" alone where it is open, as no plan bounds
// it.
std::string done_of(const series& each) {
  if (each.open_ended) return std::to_string(each.finished());
  return std::to_string(each.finished()) + "/" + std::to_string(each.planned);
}

// Only when they happen: most programs are never checked for them.
std::string rarer_outcomes(const series& each) {
  std::string text;
  for (const outcome result : {outcome::deadlocked, outcome::wrong_output, outcome::slow, outcome::skipped}) {
    if (each.count(result) > 0)
      text += ", " + std::to_string(each.count(result)) + " " + std::string(outcome_name(result));
  }
  return text;
}

// The longest of three forms that terminal_progress() tries in turn: "37/100 runs, 1 failed, 0
// crashed, 2 hung", then "37/100, 3 not passed", then "37/100 x3".
std::string full_side(const series& each, bool titled) {
  return (titled ? series_title(each) + ": " : std::string()) + done_of(each) + " runs, " +
         std::to_string(each.count(outcome::failed)) + " failed, " +
         std::to_string(each.count(outcome::crashed)) + " crashed, " +
         std::to_string(each.count(outcome::hung)) + " hung" + rarer_outcomes(each);
}

std::string medium_side(const series& each, bool titled) {
  return (titled ? short_title(each) + " " : std::string()) + done_of(each) + ", " +
         std::to_string(each.not_passed()) + " not passed";
}

std::string compact_side(const series& each, bool titled) {
  return (titled ? short_title(each) + " " : std::string()) + done_of(each) + " x" +
         std::to_string(each.not_passed());
}

std::string plain_side(const series& each, bool titled) {
  return (titled ? series_title(each) + ": " : std::string()) + counted(each.finished(), "run", "runs") +
         " so far, " + counted(each.not_passed(), "failure", "failures");
}

long long total_finished(const std::vector<series>& all) {
  long long total = 0;
  for (const auto& each : all) total += each.finished();
  return total;
}

}  // namespace

std::string terminal_progress(const std::vector<series>& all, size_t width, std::optional<long long> left) {
  // One column stays free, as a line that fills the last one can make the terminal wrap and the
  // next redraw start a row too low.
  const size_t room = width > 1 ? width - 1 : 0;
  std::string line;
  // The time left goes first when room is short.
  for (const bool with_left : {true, false}) {
    if (with_left && !left) continue;
    const std::string suffix = with_left ? ", " + left_text(*left) : std::string();
    // The first form that fits is taken: all three are tried with the time left, then all three
    // without it.
    for (const auto side : {full_side, medium_side, compact_side}) {
      line = joined(all, " | ", side) + suffix;
      if (line.size() <= room) return line;
    }
  }
  // Nothing fitted, so the shortest form, without the time left, is cut to the room there is.
  return line.substr(0, room);
}

// With one series, nothing ended and one run going for 12 seconds, the line is "no run has ended
// yet, 1 running, the oldest for 12s, 12s"; the last number is the session's own time.
std::string plain_progress(const std::vector<series>& all, long long elapsed_seconds, runs_going going,
                           std::optional<long long> left) {
  std::string line = total_finished(all) == 0 ? "no run has ended yet" : joined(all, "; ", plain_side);
  if (going.count > 0)
    line += (all.size() > 1 ? "; " : ", ") + std::to_string(going.count) + " running, the oldest for " +
            std::to_string(going.oldest_seconds) + "s";
  line += ", " + std::to_string(elapsed_seconds) + "s";
  if (left) line += ", " + left_text(*left);
  return line;
}

std::optional<long long> seconds_left(const std::vector<series>& all, double elapsed_seconds,
                                      std::optional<double> deadline_seconds) {
  std::optional<double> left;
  long long planned = 0, finished = 0;
  bool counted_out = true;
  for (const auto& each : all) {
    counted_out = counted_out && !each.open_ended;
    planned += each.planned;
    finished += each.finished();
  }
  // The pace so far is applied to what remains: 25 of 100 runs in 50 seconds leave 75 * 50 / 25 =
  // 150 seconds. An open-ended series has no remainder to count, which leaves the deadline alone.
  if (counted_out && finished > 0 && elapsed_seconds > 0)
    left = static_cast<double>(std::max(0LL, planned - finished)) * elapsed_seconds /
           static_cast<double>(finished);
  // A deadline in 90 seconds replaces an estimate of 150, but not one of 60.
  if (deadline_seconds && (!left || *deadline_seconds < *left)) left = std::max(0.0, *deadline_seconds);
  // Before the first run ends nothing is said, even with a deadline.
  if (!left || finished == 0) return std::nullopt;
  // Rounded up, so that a fraction of a second still shows as 1 and not 0.
  return static_cast<long long>(std::ceil(*left));
}

// 45 gives "about 45s left", 125 "about 2m05s left" and 3725 "about 1h02m left", the odd seconds
// dropped from an hour on.
std::string left_text(long long seconds) {
  char text[48];
  if (seconds < 60) {
    snprintf(text, sizeof text, "about %llds left", seconds);
  } else if (seconds < 3600) {
    snprintf(text, sizeof text, "about %lldm%02llds left", seconds / 60, seconds % 60);
  } else {
    snprintf(text, sizeof text, "about %lldh%02lldm left", seconds / 3600, seconds / 60 % 60);
  }
  return text;
}

// Counting from the start puts the first plain line ten seconds in, so a short session prints
// none.
progress_display::progress_display(int fd, steady::time_point started)
    : fd_(fd), terminal_(isatty(fd) == 1), started_(started), last_shown_(started) {
  resize();
}

void progress_display::start(const std::string& heading) {
  if (!terminal_) write_all(fd_, "pthreads-tulve: starting " + heading + "\n");
}

// Off a terminal, runs still going are reason enough for a line, so a log shows life even while
// none ends. On one, an unchanged count is not redrawn unless the line was cleared or the window
// resized.
void progress_display::update(const std::vector<series>& all, size_t going, steady::time_point oldest) {
  if (total_finished(all) != shown_finished_ || (terminal_ && !drawn_) || (!terminal_ && going > 0))
    pending_ = true;
  if (pending_ && steady::now() >= next_due()) show(all, going, oldest);
}

steady::time_point progress_display::next_due() const {
  // Nothing waits to be shown, so there is no time to wake up for.
  if (!pending_) return steady::time_point::max();
  if (terminal_) return last_shown_ + terminal_interval;
  return last_shown_ + plain_interval;
}

void progress_display::show(const std::vector<series>& all, size_t going, steady::time_point oldest) {
  const auto now = steady::now();
  const auto seconds = [](steady::duration span) { return std::chrono::duration<double>(span).count(); };
  // A deadline already past is dropped, and the estimate from the pace stands alone.
  const std::optional<long long> left = seconds_left(
      all, seconds(now - started_),
      deadline_ && *deadline_ > now ? std::optional<double>(seconds(*deadline_ - now)) : std::nullopt);
  const std::string prefix = prefix_ ? prefix_() : std::string();
  // Straight to the descriptor: the summary on stdout must not overtake it.
  if (terminal_) {
    // The carriage return goes back over the old line, and the closing sequence erases what a
    // longer one left to the right. The prefix takes its share of the width first; with none left,
    // a width of 1 makes the progress text empty.
    write_all(fd_, "\r" + prefix +
                       terminal_progress(all, width_ > prefix.size() ? width_ - prefix.size() : 1, left) +
                       "\033[K");
    drawn_ = true;
  } else {
    const auto seconds_since = [&](steady::time_point then) {
      return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
    };
    // `oldest` is read just when a run is going, as it has no meaning otherwise.
    const runs_going running{going, going > 0 ? seconds_since(oldest) : 0};
    write_all(fd_, prefix + plain_progress(all, seconds_since(started_), running, left) + "\n");
  }
  last_shown_ = now;
  shown_finished_ = total_finished(all);
  pending_ = false;
}

// Keeps the width it had when the terminal gives none, and marks the line as not drawn so that
// update() redraws it at the new width.
void progress_display::resize() {
  winsize size{};
  if (terminal_ && ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) width_ = size.ws_col;
  drawn_ = false;
}

// Makes way for other output on the terminal; the next update() that is due draws the line again.
void progress_display::clear() {
  if (terminal_ && drawn_) write_all(fd_, "\r\033[K");
  drawn_ = false;
}

}  // namespace tulve_tool
