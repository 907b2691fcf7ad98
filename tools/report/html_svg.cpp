/*
 * Each public function builds its picture as one string and keeps nothing between calls. Labels
 * and titles are escaped where they are written, but colours, anchors and class names go in raw,
 * so those must stay fixed words from the code. A histogram is worked out in steps that each need
 * the one before: the occupied bins, the marks that widen them, the joining into bars, then a
 * layout that turns seconds into x. A deadlock takes two calls: cycles_in_stacks() reads text into
 * waits, and cycle_svg() draws one cycle of them.
 */
#include "report/html_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/text.h"
#include "report/html_text.h"

namespace tulve_tool {
namespace {

// SVG takes only a point as the decimal mark, which "%.1f" writes as long as the process keeps the
// C numeric locale.
std::string number(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Takes a fraction, not a percentage: 0.031 gives "3.1%".
std::string percent_text(double fraction) {
  char text[32];
  snprintf(text, sizeof text, "%.1f%%", fraction * 100);
  return text;
}

// A title has to be a child element for the browser to show it as a tooltip, so the element is
// closed at once only when there is none.
std::string rect(double x, double y, double width, double height, std::string_view fill,
                 const std::string& title = {}) {
  std::string text = "<rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" + number(width) +
                     "\" height=\"" + number(height) + "\" fill=\"" + std::string(fill) + "\"";
  if (title.empty()) return text + "/>";
  return text + "><title>" + html_escape(title) + "</title></rect>";
}

// `y` is the text's baseline, not its top. With the anchor "end", `x` is the right edge, and with
// "middle" the centre.
std::string svg_text(double x, double y, const std::string& text, std::string_view anchor = "start",
                     std::string_view css_class = "") {
  return "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\" text-anchor=\"" + std::string(anchor) + "\"" +
         (css_class.empty() ? "" : " class=\"" + std::string(css_class) + "\"") + ">" + html_escape(text) +
         "</text>";
}

}  // namespace

// Matched by id rather than by enum value, so reordering the enum leaves the named colours alone.
// The view returned points at static text and outlives the call.
std::string_view outcome_colour(outcome result) {
  const std::string id = outcome_id(result);
  static constexpr std::pair<std::string_view, std::string_view> named[] = {
      {"passed", "#4f9d69"},     {"failed", "#e08a1e"},       {"crashed", "#c0392b"}, {"hung", "#7d3c98"},
      {"deadlocked", "#2e6eb5"}, {"wrong_output", "#b7950b"}, {"slow", "#17a2a2"},    {"skipped", "#95a5a6"},
  };
  for (const auto& [name, colour] : named) {
    if (name == id) return colour;
  }
  // For an id missing above: an enum value of 8 gives 8 % 5 = 3, the fourth colour. Two such
  // verdicts whose values differ by 5 share one.
  static constexpr std::string_view others[] = {"#d35400", "#8e44ad", "#16a085", "#2c3e50", "#a04000"};
  return others[static_cast<size_t>(result) % std::size(others)];
}

std::string verdict_bar(const series& runs) {
  const long long total = runs.finished();
  std::string svg =
      "<svg class=\"bar\" viewBox=\"0 0 1000 16\" preserveAspectRatio=\"none\" role=\"img\" "
      "aria-label=\"verdicts\">";
  // Returned early because the widths below divide by `total`.
  if (total == 0) return svg + rect(0, 0, 1000, 16, "#e5e5e5", "no runs") + "</svg>";
  double x = 0;
  for (int i = 0; i < outcome_count; ++i) {
    const auto result = static_cast<outcome>(i);
    const long long count = runs.count(result);
    if (count == 0) continue;
    // In units of the viewBox, which is 1000 wide and stretched to the page: 3 runs of 12 take
    // 250. The pieces fill the bar as long as the counts add up to finished().
    const double width = 1000.0 * static_cast<double>(count) / static_cast<double>(total);
    svg += rect(x, 0, width, 16, outcome_colour(result),
                std::string(outcome_name(result)) + ": " + std::to_string(count));
    x += width;
  }
  return svg + "</svg>";
}

// A rate of 0.03 gets an axis to 0.05, and one above 0.5 the full axis. Bars to be compared by eye
// need one scale, taken from the highest value among them.
double rate_scale(double highest) {
  for (const double end : {0.01, 0.02, 0.05, 0.1, 0.2, 0.5}) {
    if (highest <= end) return end;
  }
  return 1;
}

std::string rate_bar(double rate, double low, double high, double scale) {
  // Clamped, so a bound beyond the axis stops at its edge: 0.03 on a scale of 0.05 is at 600, and
  // 0.08 at 1000. `scale` must be above 0.
  const auto at = [&](double fraction) { return 1000.0 * std::clamp(fraction / scale, 0.0, 1.0); };
  std::string svg =
      "<svg class=\"bar\" viewBox=\"0 0 1000 16\" preserveAspectRatio=\"none\" role=\"img\" "
      "aria-label=\"failure rate\">" +
      rect(0, 0, 1000, 16, "#eeeeee") + rect(0, 3, at(rate), 10, "#c0392b");
  // The interval as a whisker.
  svg += rect(at(low), 7, std::max(1.0, at(high) - at(low)), 2, "#333333") +
         rect(at(low), 3, 2, 10, "#333333") + rect(std::max(0.0, at(high) - 2), 3, 2, 10, "#333333");
  // A child of the svg itself, not of one rect, so the figures show wherever the pointer is on the
  // bar.
  svg += "<title>" +
         html_escape(percent_text(rate) + " (95% CI " + percent_text(low) + "-" + percent_text(high) + ")") +
         "</title>";
  return svg + "</svg>";
}

namespace {

// A line across the time axis: the timeout, or when a run counts as
// deadlocked.
struct time_mark {
  double seconds;
  std::string label;
};

// The bins a histogram draws, first to last, as bars of `joined` bins each.
struct histogram_frame {
  // Starts out inverted, `first` past the last bin and `last` before bin 0, so the first occupied
  // bin found sets both through min and max.
  int first = time_histogram::bin_count;
  int last = -1;
  int joined = 1;
  int bars = 0;
};

// The bins that hold runs; `last` stays -1 when none does.
histogram_frame occupied_bins(const time_histogram& times) {
  histogram_frame frame;
  for (int bin = 0; bin < time_histogram::bin_count; ++bin) {
    for (int i = 0; i < outcome_count; ++i) {
      if (times.at(bin, static_cast<outcome>(i)) == 0) continue;
      frame.first = std::min(frame.first, bin);
      frame.last = std::max(frame.last, bin);
    }
  }
  return frame;
}

// A mark within a decade of the runs widens the picture to it and is
// drawn; the labels of those further away are returned, to be only named.
std::vector<std::string> take_in_marks(histogram_frame& frame, const std::vector<time_mark>& marks,
                                       std::vector<const time_mark*>& drawn) {
  std::vector<std::string> beyond;
  for (const time_mark& each : marks) {
    // Compared in bins, not seconds, as the bins are even on the logarithmic scale. The frame
    // grows as marks are taken, so a mark can come within reach through the one before it, and
    // their order matters.
    const int bin = time_histogram::bin_of(each.seconds);
    if (bin >= frame.first - time_histogram::bins_per_decade &&
        bin <= frame.last + time_histogram::bins_per_decade) {
      frame.first = std::min(frame.first, bin);
      frame.last = std::max(frame.last, bin);
      // A pointer into `marks`, which must therefore stay unchanged for as long as `drawn` is
      // used.
      drawn.push_back(&each);
    } else {
      beyond.push_back(each.label);
    }
  }
  return beyond;
}

// At least half a decade wide, and at most 80 bars, bins joined evenly.
void fit_bars(histogram_frame& frame) {
  const int least = time_histogram::bins_per_decade / 2;
  if (frame.last - frame.first + 1 < least) {
    // The missing bins are shared between both sides. `last` is then counted from the clamped
    // `first`, so what bin 0 cuts off on the left is added on the right.
    const int widen = least - (frame.last - frame.first + 1);
    frame.first = std::max(0, frame.first - widen / 2);
    frame.last = std::min(time_histogram::bin_count - 1, frame.first + least - 1);
  }
  constexpr int most_bars = 80;
  // Both divisions round up. 80 bins give 1 per bar; 81 give (80 + 80) / 80 = 2 per bar and (80 +
  // 2) / 2 = 41 bars, the last of them half beyond `last`.
  frame.joined = (frame.last - frame.first + most_bars) / most_bars;
  frame.bars = (frame.last - frame.first + frame.joined) / frame.joined;
}

// Each bar's runs of each verdict.
std::vector<std::vector<long long>> bar_heights(const time_histogram& times, const histogram_frame& frame) {
  std::vector<std::vector<long long>> heights(static_cast<size_t>(frame.bars),
                                              std::vector<long long>(outcome_count));
  for (int bar = 0; bar < frame.bars; ++bar) {
    const int from = frame.first + bar * frame.joined;
    // The last bar may reach past the frame when the bins don't divide evenly, hence the second
    // condition.
    for (int bin = from; bin < from + frame.joined && bin <= frame.last; ++bin) {
      for (int i = 0; i < outcome_count; ++i) heights[bar][i] += times.at(bin, static_cast<outcome>(i));
    }
  }
  return heights;
}

// Where the picture's parts go: the run time's axis, on a logarithmic
// scale, from `left` to `right`, and the bars' height from `top` to `bottom`.
struct histogram_layout {
  // In units of the 800 by 214 viewBox. The room left of 50 is for the height labels, that below
  // 180 for the ticks and the caption.
  static constexpr double left = 50, right = 790, top = 24, bottom = 180;
  histogram_frame frame;
  double start;  // log10 of the first bar's start
  double end;    // and of the last bar's end

  // Takes a copy of the frame, so the frame must be final by now. `end` is where the last whole
  // bar ends, not `last`, which keeps the bars equally wide on the axis.
  explicit histogram_layout(const histogram_frame& drawn)
      : frame(drawn),
        start(std::log10(time_histogram::bin_start(drawn.first))),
        end(std::log10(time_histogram::bin_start(drawn.first + drawn.bars * drawn.joined))) {}
  double x_of(double seconds) const {
    // `seconds` must be above 0 for the logarithm. `start` maps to 50 and `end` to 790.
    return left + (right - left) * (std::log10(seconds) - start) / (end - start);
  }
  double bar_width() const { return (right - left) / frame.bars; }
};

// The bars, each a stack of its verdicts, with the height of the tallest
// written beside the axis.
std::string histogram_bars(const std::vector<std::vector<long long>>& heights, const histogram_layout& at) {
  // At least 1 once a bin is occupied, since the frame takes in every occupied bin; the heights
  // below are divided by it.
  long long tallest = 0;
  for (const auto& bar : heights) {
    long long sum = 0;
    for (const long long count : bar) sum += count;
    tallest = std::max(tallest, sum);
  }
  std::string svg = svg_text(at.left - 6, at.top + 4, std::to_string(tallest), "end", "small");
  svg += svg_text(at.left - 6, at.bottom, "0", "end", "small");
  for (int bar = 0; bar < at.frame.bars; ++bar) {
    // SVG's y grows downwards, so each stack starts at the axis and `y` is lowered by a piece's
    // height before that piece is drawn.
    double y = at.bottom;
    const double from = time_histogram::bin_start(at.frame.first + bar * at.frame.joined);
    const double to = time_histogram::bin_start(at.frame.first + (bar + 1) * at.frame.joined);
    for (int i = 0; i < outcome_count; ++i) {
      const long long count = heights[bar][i];
      if (count == 0) continue;
      // The tallest bar fills all 156 units: with a tallest of 12, 3 runs are 39 high.
      const double height = (at.bottom - at.top) * static_cast<double>(count) / static_cast<double>(tallest);
      y -= height;
      const auto result = static_cast<outcome>(i);
      // Half a unit is left free on each side, so neighbouring bars don't touch.
      svg += rect(at.left + bar * at.bar_width() + 0.5, y, std::max(0.5, at.bar_width() - 1), height,
                  outcome_colour(result),
                  std::string(outcome_name(result)) + ": " + counted(count, "run", "runs") + ", " +
                      duration_text(from) + " to " + duration_text(to));
    }
  }
  return svg;
}

// The decades along the axis (1 ms, 10 ms, 100 ms, 1 s), and within fewer
// than two of them 2 and 5 of each as well.
std::string axis_ticks(const histogram_layout& at) {
  std::string svg;
  // Starts at the decade below the axis, whose 2 and 5 may still be on it: from 3 ms to 40 ms the
  // ticks are 5, 10 and 20 ms. The 1e-9 keeps a tick that rounding puts just outside an end.
  for (double decade = std::floor(at.start); decade <= at.end + 1e-9; decade += 1) {
    for (const double step : {1.0, 2.0, 5.0}) {
      if (step != 1 && at.end - at.start >= 2) continue;
      const double log_seconds = decade + std::log10(step);
      if (log_seconds < at.start - 1e-9 || log_seconds > at.end + 1e-9) continue;
      const double seconds = std::pow(10.0, log_seconds);
      const double x = at.x_of(seconds);
      svg += "<line x1=\"" + number(x) + "\" y1=\"" + number(at.bottom) + "\" x2=\"" + number(x) +
             "\" y2=\"" + number(at.bottom + 5) + "\" class=\"axis\"/>";
      svg += svg_text(x, at.bottom + 18, duration_text(seconds), "middle", "small");
    }
  }
  return svg;
}

std::string mark_lines(const std::vector<const time_mark*>& drawn, const histogram_layout& at) {
  std::string svg;
  // Each further label goes 12 units lower, so the labels of two marks close together don't
  // overlap.
  double label_y = at.top - 8;
  for (const time_mark* each : drawn) {
    const double x = at.x_of(each->seconds);
    svg += "<line x1=\"" + number(x) + "\" y1=\"" + number(at.top - 4) + "\" x2=\"" + number(x) + "\" y2=\"" +
           number(at.bottom) + "\" class=\"mark\"/>";
    // Past x = 600 the label goes to the left of its line, as it could otherwise run out of the
    // picture on the right.
    svg += svg_text(x > 600 ? x - 4 : x + 4, label_y, each->label, x > 600 ? "end" : "start", "small");
    label_y += 12;
  }
  return svg;
}

}  // namespace

std::string time_histogram_svg(const time_histogram& times, double timeout_seconds,
                               double deadlock_after_seconds) {
  if (times.empty()) return {};
  histogram_frame frame = occupied_bins(times);
  // With no occupied bin the frame is still inverted and has nothing to lay out.
  if (frame.last < 0) return {};
  std::vector<time_mark> marks;
  if (timeout_seconds > 0) marks.push_back({timeout_seconds, "timeout " + duration_text(timeout_seconds)});
  if (deadlock_after_seconds > 0)
    marks.push_back({deadlock_after_seconds, "deadlock after " + duration_text(deadlock_after_seconds)});
  std::vector<const time_mark*> drawn;
  // Must come before fit_bars(), as a mark taken in changes how many bins there are to join.
  const std::vector<std::string> beyond = take_in_marks(frame, marks, drawn);
  fit_bars(frame);
  const histogram_layout at(frame);

  std::string svg =
      "<svg class=\"histogram\" viewBox=\"0 0 800 214\" role=\"img\" aria-label=\"run times by verdict\">";
  svg += "<line x1=\"" + number(at.left) + "\" y1=\"" + number(at.bottom) + "\" x2=\"" + number(at.right) +
         "\" y2=\"" + number(at.bottom) + "\" class=\"axis\"/>";
  // SVG paints in the order written, so the marks come last to lie over the bars.
  svg += histogram_bars(bar_heights(times, frame), at) + axis_ticks(at) + mark_lines(drawn, at);
  svg += svg_text(at.left, at.bottom + 30, "run time, on a logarithmic scale", "start", "small");
  svg += "</svg>";
  // Follows the closing tag, so the result can be two elements, a picture and a paragraph.
  if (!beyond.empty()) {
    std::string names;
    for (const auto& each : beyond) names += (names.empty() ? "" : "; ") + each;
    svg += "<p class=\"note\">" + html_escape(names) + ": far from every run's time, not drawn</p>";
  }
  return svg;
}

namespace {

// "thread 26612 (one) waits for mutex b (0x4c6f60), held by thread 26615"
// as the thread, the object, and the holder's id.
bool read_cycle_line(std::string_view line, cycle_wait& wait, std::string& holder) {
  // On false, `wait` may already hold the thread, so the results count only on true.
  if (!line.starts_with("thread ")) return false;
  const size_t waits = line.find(") waits ");
  if (waits == std::string_view::npos) return false;
  // Keeps the closing bracket: "thread 26612 (one)". The 8 skipped next are the length of ") waits
  // ".
  wait.thread = std::string(line.substr(0, waits + 1));
  std::string_view rest = line.substr(waits + 8);
  for (const std::string_view lead : {"for ", "on ", "at "}) {
    if (rest.starts_with(lead)) {
      rest.remove_prefix(lead.size());
      break;
    }
  }
  for (const std::string_view by : {", held by thread ", ", write-locked by thread "}) {
    if (const size_t at = rest.find(by); at != std::string_view::npos) {
      // The object is all that stands before the phrase, "mutex b (0x4c6f60)", and the holder only
      // the digits after it, so trailing words are dropped.
      wait.object = std::string(rest.substr(0, at));
      holder = std::string(rest.substr(at + by.size()));
      holder = holder.substr(0, holder.find_first_not_of("0123456789"));
      return true;
    }
  }
  // pthread_join: "for thread U to end (pthread_join)"
  if (rest.starts_with("thread ") && rest.find(" to end") != std::string_view::npos) {
    // "for " is gone by now, so the id starts at 7, after "thread ", and runs to the next space.
    holder = std::string(rest.substr(7, rest.find(' ', 7) - 7));
    wait.object = "the end of thread " + holder + " (join)";
    return true;
  }
  return false;
}

}  // namespace

std::vector<std::vector<cycle_wait>> cycles_in_stacks(std::string_view stacks) {
  std::vector<std::vector<cycle_wait>> cycles;
  bool in_cycle = false;
  for (size_t at = 0; at < stacks.size();) {
    // A last line without a newline ends at the text's end; `at` then passes the size and the loop
    // stops.
    const size_t end = std::min(stacks.find('\n', at), stacks.size());
    const std::string_view line = stacks.substr(at, end - at);
    at = end + 1;
    // Each such heading opens a new cycle, and the indented lines under it are its waits. Lines
    // ahead of the first heading are passed over.
    if (line.starts_with("deadlock ") && line.ends_with(":")) {
      cycles.emplace_back();
      in_cycle = true;
      continue;
    }
    if (!in_cycle || !line.starts_with("  ")) {
      // The description ends where its cycles do.
      if (in_cycle) in_cycle = false;
      // Once a cycle was seen, a line starting with "thread " is skipped and the search goes on
      // for another heading; anything else ends it, so the stacks proper aren't read.
      if (!cycles.empty() && !line.starts_with("thread ")) break;
      continue;
    }
    cycle_wait wait;
    std::string holder;
    // A line that can't be read is left out, and the rest of its cycle is kept.
    if (read_cycle_line(line.substr(2), wait, holder)) cycles.back().push_back(wait);
  }
  // A heading with no readable wait under it would otherwise count as a cycle with nothing to
  // draw.
  cycles.erase(std::remove_if(cycles.begin(), cycles.end(), [](const auto& each) { return each.empty(); }),
               cycles.end());
  return cycles;
}

namespace {

std::string shortened(const std::string& text) {
  constexpr size_t most = 34;
  if (text.size() <= most) return text;
  // The limit is in bytes, so the cut moves back to the start of a UTF-8 character instead of
  // splitting one.
  size_t cut = most;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

// A box with a label, centred at (x, y).
std::string node(double x, double y, const std::string& label, std::string_view css_class,
                 const std::string& title) {
  const std::string shown = shortened(label);
  // Estimated at 6.6 units a byte plus 16 of padding, as the real text width isn't known here: the
  // 18 bytes of "thread 26612 (one)" give 134.8.
  const double width = 16 + 6.6 * static_cast<double>(shown.size());
  return "<g class=\"" + std::string(css_class) + "\"><title>" + html_escape(title) + "</title><rect x=\"" +
         number(x - width / 2) + "\" y=\"" + number(y - 13) + "\" width=\"" + number(width) +
         "\" height=\"26\" rx=\"" + (css_class == "thread" ? "13" : "3") + "\"/>" +
         svg_text(x, y + 4, shown, "middle") + "</g>";
}

std::string arrow(double x1, double y1, double x2, double y2, std::string_view css_class) {
  // Stopped short of the boxes at both ends.
  const double dx = x2 - x1, dy = y2 - y1, length = std::max(1.0, std::hypot(dx, dy));
  // As shares of the length: at 200 units, 0.15 and 0.17 take off 30 and 34. The cap of 0.3 leaves
  // at least 40% of a short arrow. The length is at least 1, so equal ends don't divide by zero.
  const double trim_start = std::min(0.3, 30 / length), trim_end = std::min(0.3, 34 / length);
  return "<line x1=\"" + number(x1 + dx * trim_start) + "\" y1=\"" + number(y1 + dy * trim_start) +
         "\" x2=\"" + number(x2 - dx * trim_end) + "\" y2=\"" + number(y2 - dy * trim_end) + "\" class=\"" +
         std::string(css_class) + "\" marker-end=\"url(#head)\"/>";
}

}  // namespace

std::string cycle_svg(const std::vector<cycle_wait>& cycle) {
  if (cycle.empty()) return {};
  const size_t count = std::min(cycle.size(), cycle_drawn_limit);
  constexpr double pi = 3.14159265358979323846;
  constexpr double width = 640, centre_x = 320;
  // Grows with the threads to keep the boxes apart: 3 threads give 144, and 12 give 216.
  const double radius = count == 1 ? 70 : count == 2 ? 90 : 120 + 8.0 * static_cast<double>(count);
  const double height = 2 * radius + 70, centre_y = height / 2;
  // Around the ring: thread 0, its object, thread 1, its object, ...
  const auto place = [&](double step, double& x, double& y) {
    // A full turn has 2 * count steps, from the top and clockwise. With two threads, thread 0 is
    // at the top, its object right, thread 1 at the bottom and its object left.
    const double angle = pi * step / static_cast<double>(count) - pi / 2;
    x = centre_x + radius * 1.6 * std::cos(angle);
    y = centre_y + radius * std::sin(angle);
  };
  std::string svg = "<svg class=\"graph\" viewBox=\"0 0 " + number(width) + " " + number(height) +
                    "\" role=\"img\" aria-label=\"who waits for whom\">"
                    "<defs><marker id=\"head\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"7\" "
                    "markerHeight=\"7\" orient=\"auto-start-reverse\"><path d=\"M0,0 L10,5 L0,10 z\"/>"
                    "</marker></defs>";
  // Kept apart and added after the arrows, so the boxes are painted over the lines.
  std::string nodes;
  for (size_t i = 0; i < count; ++i) {
    double tx, ty, ox, oy, nx, ny;
    place(2.0 * static_cast<double>(i), tx, ty);
    place(2.0 * static_cast<double>(i) + 1, ox, oy);
    // The remainder closes the ring. A thread waiting for what it holds itself has count 1, and
    // the second arrow returns to it.
    place(2.0 * static_cast<double>((i + 1) % count), nx, ny);
    svg += arrow(tx, ty, ox, oy, "waits");
    svg += arrow(ox, oy, nx, ny, "held");
    nodes += node(tx, ty, cycle[i].thread, "thread", cycle[i].thread + " waits for " + cycle[i].object);
    // The holder is looked up in the whole cycle, not the drawn part: with 15 waits and 12 drawn,
    // the last object's title names the thread of wait 12, counted from 0.
    nodes += node(ox, oy, cycle[i].object, "object",
                  cycle[i].object + ", held by " + cycle[(i + 1) % cycle.size()].thread);
  }
  return svg + nodes + "</svg>";
}

}  // namespace tulve_tool
