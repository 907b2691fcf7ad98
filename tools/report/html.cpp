/*
 * Renders a session, a merge or a before-and-after comparison as one self-contained HTML page, and
 * puts that page on disk. A page is one string grown from top to bottom: page_start, heading_html,
 * the sections, page_end. Plain text is escaped as it is joined in, while helpers that return
 * markup are joined as they are. The report first settles which series are rows and which are
 * totals, and its later sections draw on those two lists. The output file is opened first and
 * committed once with the finished page; destroying it uncommitted drops the temporary file.
 */
#include "report/html.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "base/io.h"
#include "base/run_name.h"
#include "base/text.h"
#include "judge/significance.h"
#include "report/case_table.h"
#include "report/html_svg.h"
#include "report/html_text.h"
#include "report/summary.h"

namespace tulve_tool {
namespace {

namespace fs = std::filesystem;

// The page's look: plain, legible in a narrow window and on paper.
constexpr const char* style = R"(
:root { color-scheme: light; }
body { font: 15px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; color: #1d1d1d; background: #fff;
  margin: 0 auto; padding: 1rem; max-width: 72rem; }
h1 { font-size: 1.35rem; margin: 0 0 .25rem; }
h2 { font-size: 1.1rem; margin: 1.6rem 0 .5rem; border-bottom: 1px solid #ddd; padding-bottom: .2rem; }
h3 { font-size: 1rem; margin: 1rem 0 .4rem; }
p { margin: .4rem 0; }
code, pre, .mono { font-family: ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace; font-size: .86rem; }
code, .mono, .facts td { overflow-wrap: anywhere; }
pre { white-space: pre-wrap; overflow-wrap: anywhere; background: #f6f6f6; border: 1px solid #e2e2e2;
  padding: .5rem .6rem; margin: .4rem 0; }
.wide { overflow-x: auto; }
table { border-collapse: collapse; margin: .3rem 0; }
th, td { text-align: left; padding: .2rem .6rem .2rem 0; vertical-align: top; }
th { font-weight: 600; border-bottom: 1px solid #ccc; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
.nowrap, td.label { white-space: nowrap; }
tr + tr td { border-top: 1px solid #eee; }
.facts th { border: 0; font-weight: normal; color: #555; padding-right: 1rem; white-space: nowrap; }
.verdict { font-size: 1.1rem; font-weight: 600; margin: .6rem 0; }
.bad { color: #a8251a; }
.good { color: #2d6e3e; }
.note { color: #555; font-size: .9rem; }
.swatch { display: inline-block; width: .8em; height: .8em; border-radius: 2px; margin: 0 .25em 0 .6em;
  vertical-align: -.05em; }
.legend { font-size: .9rem; margin: .2rem 0 .6rem; }
svg { display: block; }
svg.bar { width: 100%; min-width: 8rem; height: 14px; margin: 1px 0 3px; }
svg.histogram { width: 100%; max-width: 50rem; height: auto; }
svg.graph { width: 100%; max-width: 40rem; height: auto; }
svg text { font: 12px system-ui, sans-serif; fill: #1d1d1d; }
svg text.small { font-size: 11px; fill: #444; }
svg .axis { stroke: #888; stroke-width: 1; }
svg .mark { stroke: #a8251a; stroke-width: 1.5; stroke-dasharray: 5 3; }
svg .thread rect { fill: #eaf1fb; stroke: #2e6eb5; stroke-width: 1.5; }
svg .object rect { fill: #fdf2e3; stroke: #c77c11; stroke-width: 1.5; }
svg line.waits { stroke: #2e6eb5; stroke-width: 1.5; stroke-dasharray: 6 3; }
svg line.held { stroke: #c77c11; stroke-width: 1.5; }
svg marker path { fill: #555; }
details { border: 1px solid #e2e2e2; border-radius: 4px; padding: .3rem .6rem; margin: .4rem 0; }
details > summary { cursor: pointer; }
details[open] > summary { margin-bottom: .3rem; }
.kind { border-left: 4px solid #c0392b; padding-left: .6rem; margin: .8rem 0; }
.kind .count { font-weight: 600; }
ul.logs { padding-left: 1.2rem; margin: .3rem 0; }
ul.logs a { margin-right: .5rem; }
@media (max-width: 40rem) { body { padding: .5rem; font-size: 14px; } th, td { padding-right: .35rem; } }
@media print { body { max-width: none; } details { break-inside: avoid; } a { color: inherit; } }
)";

// For plain text on its way into the page, once: text that already holds tags or entities would
// show them literally if it came through here again.
std::string escape(std::string_view text) { return html_escape(text); }

// A failure rate whose interval goes to the next line as a whole, if at all.
std::string rate_cell(const series& runs) {
  const std::string text = failure_rate_text(runs);
  // Splits at the first " (", so that the plain space written between the two spans is the one
  // place where the line can break. A text without an interval stays in one piece.
  const size_t interval = text.find(" (");
  if (interval == std::string::npos) return escape(text);
  return "<span class=\"nowrap\">" + escape(text.substr(0, interval)) + "</span> <span class=\"nowrap\">" +
         escape(text.substr(interval + 1)) + "</span>";
}

// The end of a rate's axis: "1%", "50%", "100%".
std::string scale_text(double scale) { return std::to_string(static_cast<int>(scale * 100 + 0.5)) + "%"; }

// Without any time there is no median to ask for, so an empty set gives "-".
std::string median_text(const series& runs) {
  if (runs.times.empty()) return "-";
  return duration_text(runs.times.median()) + (runs.times.approximate() ? " (approximate)" : "");
}

// With 98 of 100 planned runs finished this gives "98 of 100"; when the two numbers agree, just
// "100".
std::string runs_text(const series& each) {
  std::string text = std::to_string(each.finished());
  if (each.finished() != each.planned) text += " of " + std::to_string(each.planned);
  return text;
}

// A test's name goes before the series' title. A series without a test is named only when there
// are several to tell apart, so the result can be empty and callers add their separators under the
// same `several`.
std::string series_label(const series& each, bool several) {
  if (!each.test.empty()) return each.test + (each.preloaded ? "" : " (native)");
  return several ? series_title(each) : "";
}

// A row of the verdicts or a histogram's heading: the sum of every case
// is "all tests", its native runs' "all tests, native".
std::string row_label(const series& each, bool several, const std::string& noun) {
  // Asked before series_label, because a total is named by the noun: with "test" it is "all
  // tests", and "all tests, native" when it is not preloaded.
  if (each.of_all_cases) return "all " + noun + "s" + (each.preloaded ? "" : ", native");
  return series_label(each, several);
}

// The policy in the head lets a browser load nothing but inline styles and data: images. Whatever
// is added to the page must therefore be inline too: a script, a web font or a linked style sheet
// would be refused. The title is escaped, but the style sheet goes in raw, as its quotes and >
// signs must reach the browser unchanged.
std::string page_start(const std::string& title) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
         "'unsafe-inline'; img-src data:\">\n"
         "<title>" +
         escape(title) + "</title>\n<style>" + style + "</style>\n</head>\n<body>\n";
}

constexpr const char* page_end = "</body>\n</html>\n";

// Uses the same outcome_colour as the border of a kind, so that a colour means one verdict
// throughout the page.
std::string legend(const std::vector<outcome>& shown) {
  std::string text = "<p class=\"legend\">";
  for (const outcome result : shown) {
    text += "<span class=\"swatch\" style=\"background:" + std::string(outcome_colour(result)) +
            "\"></span>" + escape(outcome_name(result));
  }
  return text + "</p>\n";
}

// The verdicts that any of the series has, in the enum's order.
std::vector<outcome> outcomes_seen(const std::vector<const series*>& all) {
  // Counts through the enum by number, which needs its values to run from 0 to outcome_count - 1
  // without a gap. The fixed order gives the table's columns and the legends the same sequence
  // whatever the order of the series.
  std::vector<outcome> seen;
  for (int i = 0; i < outcome_count; ++i) {
    const auto result = static_cast<outcome>(i);
    if (std::any_of(all.begin(), all.end(), [&](const series* each) { return each->count(result) > 0; }))
      seen.push_back(result);
  }
  return seen;
}

// `what` is more than a word in the title: the value "report" also brings the "stopped" row, which
// a comparison does not get.
std::string heading_html(const html_heading& heading, const std::string& what) {
  std::string text = "<header>\n<h1>pthreads-tulve " + escape(what) + "</h1>\n<p class=\"mono\">" +
                     escape(heading.title) + "</p>\n<div class=\"wide\"><table class=\"facts\">\n";
  // The value is taken as markup, because some rows hold <code> or <br>; the caller has to escape
  // the text inside it. An empty value leaves out the whole row, which is how facts that are not
  // known disappear.
  const auto fact = [&](const std::string& name, const std::string& value) {
    if (!value.empty()) text += "<tr><th>" + escape(name) + "</th><td>" + value + "</td></tr>\n";
  };
  fact("command line", heading.command_line.empty()
                           ? std::string()
                           : "<code>" + escape(shell_words(heading.command_line)) + "</code>");
  fact("host", escape(heading.host));
  fact("version", escape(heading.version));
  fact("library", heading.library.empty() ? std::string() : "<code>" + escape(heading.library) + "</code>");
  fact("started", escape(heading.started));
  fact("took", heading.elapsed_seconds > 0 ? escape(duration_text(heading.elapsed_seconds)) : std::string());
  std::string stopped;
  // Each line is escaped by itself and the <br> is put between them afterwards, as escaping the
  // joined text would turn the breaks into visible text.
  for (const auto& line : heading.stop_lines) stopped += (stopped.empty() ? "" : "<br>") + escape(line);
  if (heading.interrupted)
    stopped += (stopped.empty() ? "" : "<br>") +
               escape("interrupted: the runs still going were ended and are not counted");
  // With no stop line and no interruption the row still appears, and says that every run asked for
  // ended.
  if (what == "report") fact("stopped", stopped.empty() ? escape("every run asked for ended") : stopped);
  std::string notes;
  for (const auto& line : heading.notes) notes += (notes.empty() ? "" : "<br>") + escape(line);
  fact("notes", notes);
  text += "</table></div>\n";
  if (!heading.settings.empty()) {
    text += "<details><summary>settings</summary><table class=\"facts\">\n";
    for (const auto& [name, value] : heading.settings)
      text += "<tr><th>" + escape(name) + "</th><td class=\"mono\">" + escape(value) + "</td></tr>\n";
    text += "</table></details>\n";
  }
  if (!heading.sources.empty()) {
    text += "<details><summary>" +
            escape(counted(static_cast<long long>(heading.sources.size()), "summary", "summaries")) +
            "</summary><ul>\n";
    // Lists at most html_limits::sources names, though the summary line above counts them all. The
    // test after the loop also guards the unsigned subtraction, which would wrap round to a huge
    // number if there were fewer sources than the limit.
    for (size_t i = 0; i < heading.sources.size() && i < html_limits::sources; ++i)
      text += "<li class=\"mono\">" + escape(heading.sources[i]) + "</li>\n";
    if (heading.sources.size() > html_limits::sources)
      text += "<li>" +
              escape(and_more(static_cast<long long>(heading.sources.size() - html_limits::sources),
                              "summary", "summaries")) +
              "</li>\n";
    text += "</ul></details>\n";
  }
  return text + "</header>\n";
}

// A kept log's link, relative to the report, when it is where the report
// can reach it; its name alone otherwise.
std::string log_link(const std::string& path, const std::string& report_path) {
  // Takes the last part of the path for display; the directories show only in the link's target.
  const std::string name = fs::path(path).filename().string();
  std::error_code failed;
  // The overload with an error code is used so that a path that cannot be examined is reported as
  // no regular file instead of throwing. Without a report path there is no directory to make the
  // link relative to.
  if (report_path.empty() || !fs::is_regular_file(path, failed))
    return "<span class=\"mono\">" + escape(name) + "</span>";
  // Both paths are made absolute first, since lexically_relative compares them as text and gives
  // an empty path for an absolute one against a relative one. With the report at /a/r/report.html,
  // the log /a/logs/x.out is linked as ../logs/x.out, which still holds when /a is moved as a
  // whole.
  const fs::path directory = fs::absolute(fs::path(report_path), failed).parent_path();
  const fs::path relative = fs::absolute(path, failed).lexically_relative(directory);
  if (failed || relative.empty()) return "<span class=\"mono\">" + escape(name) + "</span>";
  // Two encodings in this order: href_path for the link's target, then escape for the attribute
  // that holds it.
  return "<a class=\"mono\" href=\"" + escape(href_path(relative.string())) + "\">" + escape(name) + "</a>";
}

// A crash's stacks with the thread that took the signal first, after the
// heading that names it.
std::string crashing_thread_first(const std::string& stacks) {
  // The text is moved about only when it opens with this heading. Whenever a landmark is missing,
  // as when the thread's block was cut off, the stacks are returned unchanged, so callers can pass
  // in stacks of other verdicts too.
  const std::string heading_start = "crashed: thread ";
  if (!stacks.starts_with(heading_start)) return stacks;
  const std::string tid =
      stacks.substr(heading_start.size(),
                    stacks.find_first_not_of("0123456789", heading_start.size()) - heading_start.size());
  // Finds the thread by its number in the form "(LWP 4242)"; the closing parenthesis keeps 4242
  // from matching 42421.
  const size_t block = stacks.find("(LWP " + tid + ")");
  if (tid.empty() || block == std::string::npos) return stacks;
  // Walks back from the number to the newline before that block's "Thread " line, so begin, like
  // first and end below, points at a newline and not at the T.
  const size_t begin = stacks.rfind("\nThread ", block);
  if (begin == std::string::npos) return stacks;
  size_t end = stacks.find("\nThread ", block);
  const size_t process = stacks.find("\n--- process", block);
  // The block ends at the next thread, the next process section or the end of the text, whichever
  // comes first. A missing process section is npos, the largest value, so min passes over it; a
  // missing next thread is turned into the size beforehand.
  end = std::min(end == std::string::npos ? stacks.size() : end, process);
  const size_t first = stacks.find("\nThread ");
  if (first == begin) return stacks;
  // Each moved piece takes along the newline that follows it. With a heading H and the blocks A, B
  // and C, of which B crashed, the result is H, B, A, C. When B was the last block and the text
  // ends without a newline after it, one is added so that A does not run on from its last line.
  // The min keeps the last substr from starting past the end, which would throw.
  return stacks.substr(0, first + 1) + stacks.substr(begin + 1, end - begin) +
         (stacks.substr(end).starts_with("\n") ? "" : "\n") + stacks.substr(first + 1, begin - first) +
         stacks.substr(std::min(stacks.size(), end + 1));
}

// The lowest-numbered kept run of a kind.
const run_record* first_kept(const series& runs, const std::string& kind) {
  // Compares indexes because the list is not assumed to be in order. The result points into
  // runs.listed and is null when no run of the kind is listed, so callers must test it.
  const run_record* first = nullptr;
  for (const auto& run : runs.listed) {
    if (run.kind == kind && (first == nullptr || run.index < first->index)) first = &run;
  }
  return first;
}

// What is left of the page's limits, shared by all the series of one report: each kind written and
// each stacks file read lowers it for those after. The rows are visited in table order, so the
// upper ones use it first.
struct report_state {
  const html_heading& heading;
  size_t stacks_left = html_limits::stacks_shown;
  size_t kinds_left = html_limits::kinds_shown;
};

// Writes one kind: its count and rate, its signature, and, while the page has room for them, the
// stacks of its lowest-numbered listed run. Lowers stacks_left itself, but leaves kinds_left to
// kinds_html.
std::string kind_html(const series& runs, const failure_kind& kind, report_state& state) {
  std::string text = "<div class=\"kind\" style=\"border-color:" + std::string(outcome_colour(kind.verdict)) +
                     "\">\n<p><span class=\"count\">" + escape(counted(kind.runs, "run", "runs")) +
                     "</span>, " + escape(failure_rate_text(kind.runs, runs.finished())) + ", " +
                     escape(outcome_name(kind.verdict)) + ", first " + escape(kind.first_name) +
                     " <span class=\"note mono\">kind " + escape(kind.id) + "</span></p>\n";
  bool cut = false;
  // Cut before it is escaped, so the limit counts the bytes of the signature itself and the cut
  // cannot fall inside an entity such as &lt;.
  const std::string signature = bounded_text(kind.signature, html_limits::signature_bytes, cut);
  text += "<pre>" + escape(signature) + (cut ? "\n[cut]" : "") + "</pre>\n";

  const run_record* first = first_kept(runs, kind.id);
  std::string stacks;
  bool stacks_cut = false;
  // The stacks are left out without a word when no run of the kind is listed, when it has none or
  // when the page's allowance is spent. The allowance is lowered only after a successful read, so
  // a file that cannot be read does not cost a later kind its stacks.
  if (first != nullptr && first->has_stacks && state.stacks_left > 0) {
    std::string contents;
    if (read_file(first->log_stem + ".stacks", contents, html_limits::stacks_bytes, false, &stacks_cut) ==
        0) {
      --state.stacks_left;
      bool cut_here = false;
      // The text can be shortened twice, by the read and by bounded_text; either one sets
      // stacks_cut, which brings the note with the link to the whole file.
      stacks = bounded_text(contents, html_limits::stacks_bytes, cut_here);
      stacks_cut = stacks_cut || cut_here;
    }
  }
  // The cycles are sought in the text as loaded, so what lies beyond the cut cannot be drawn.
  // Non-empty stacks also mean that `first` is not null, which is why it is used below without a
  // test.
  if (kind.verdict == outcome::deadlocked && !stacks.empty()) {
    const auto cycles = cycles_in_stacks(stacks);
    for (const auto& cycle : cycles) {
      text += "<p class=\"note\">who waits for whom in " +
              escape(fs::path(first->log_stem).filename().string()) +
              ": each thread waits for the object beside it, which the next thread holds" +
              (cycle.size() > cycle_drawn_limit
                   ? escape("; " +
                            and_more(static_cast<long long>(cycle.size() - cycle_drawn_limit), "thread",
                                     "threads") +
                            " not drawn")
                   : std::string()) +
              "</p>\n" + cycle_svg(cycle) + "\n";
    }
  }
  if (!stacks.empty()) {
    text += "<details><summary>stacks of " + escape(fs::path(first->log_stem).filename().string()) +
            (kind.verdict == outcome::crashed ? ", the crashing thread first" : "") + "</summary>\n<pre>" +
            escape(crashing_thread_first(stacks)) + "</pre>" +
            (stacks_cut ? "<p class=\"note\">cut at " + std::to_string(html_limits::stacks_bytes / 1024) +
                              " KiB; the whole file: " +
                              log_link(first->log_stem + ".stacks", state.heading.report_path) + "</p>"
                        : std::string()) +
            "\n</details>\n";
  }
  return text + "</div>\n";
}

// The kinds of failure, or with `slow` of the slow runs, which are no
// failure and are apart.
std::string kinds_html(const series& runs, bool several, bool slow, report_state& state) {
  // The list comes sorted and remove_if keeps the order of what stays, so no second sort is needed
  // after the slow kinds, or the others, are taken out.
  std::vector<const failure_kind*> kinds = runs.kinds_by_frequency();
  kinds.erase(
      std::remove_if(kinds.begin(), kinds.end(),
                     [slow](const failure_kind* kind) { return (kind->verdict == outcome::slow) != slow; }),
      kinds.end());
  if (kinds.empty()) return {};
  std::string text = std::string(slow ? "<h3>slow runs by kind" : "<h3>failures by kind") +
                     (several ? ", " + escape(series_label(runs, several)) : "") +
                     ", most frequent first</h3>\n";
  long long more_runs = 0, more = 0;
  for (size_t i = 0; i < kinds.size(); ++i) {
    // Two limits hold at once, one for this series and one for the whole page. What is past either
    // is only added up: if two of five kinds with 40, 9, 3, 2 and 1 runs fit, the note tells of 3
    // more kinds, of 6 runs.
    if (i < html_limits::kinds_per_series && state.kinds_left > 0) {
      text += kind_html(runs, *kinds[i], state);
      --state.kinds_left;
    } else {
      more_runs += kinds[i]->runs;
      ++more;
    }
  }
  if (more > 0)
    text += "<p class=\"note\">" +
            escape(and_more(more, "kind", "kinds") + ", of " + counted(more_runs, "run", "runs")) + "</p>\n";
  return text;
}

// Lays out one row per series given. `hidden` is the number of cases the caller left out; here it
// only feeds the note below the table.
std::string verdict_table(const std::vector<const series*>& shown, size_t hidden, bool several,
                          const std::string& noun) {
  std::vector<outcome> columns = outcomes_seen(shown);
  // When no series has a run with a verdict, a column for passed still stands there, so that the
  // table and its legend are not left without any.
  if (columns.empty()) columns.push_back(outcome::passed);
  // The scale is taken from the highest upper end of any row's interval, not from the highest
  // rate, so that the interval fits on the axis. It is one scale for all rows, which is what makes
  // their bars comparable by eye. Rows without a judged run have no rate and are passed over.
  double highest = 0;
  for (const series* each : shown) {
    if (each->judged() > 0)
      highest = std::max(highest, wilson_interval(each->not_passed(), each->judged()).high);
  }
  const double scale = rate_scale(highest);
  std::string text = "<div class=\"wide\"><table class=\"verdicts\">\n<tr><th></th><th class=\"n\">runs</th>";
  for (const outcome result : columns) text += "<th class=\"n\">" + escape(outcome_name(result)) + "</th>";
  text +=
      "<th>failure rate</th><th class=\"n\">first failure</th><th class=\"n\">median run time</th>"
      "<th style=\"min-width:8rem\">verdicts; rate, 0 to " +
      scale_text(scale) + "</th></tr>\n";
  for (const series* each : shown) {
    text += "<tr><td class=\"mono label\">" + escape(row_label(*each, several, noun)) +
            "</td><td class=\"n\">" + escape(runs_text(*each)) + "</td>";
    for (const outcome result : columns)
      text += "<td class=\"n\">" + std::to_string(each->count(result)) + "</td>";
    const long long total = each->judged();
    // The last cell holds two bars, one above the other: first the shares of the verdicts, then,
    // if there is a rate, the rate with its interval.
    text += "<td>" + rate_cell(*each) + "</td><td class=\"n\">" +
            (each->first_failure ? "run " + std::to_string(*each->first_failure) : std::string("-")) +
            "</td><td class=\"n\">" + escape(median_text(*each)) + "</td><td>" + verdict_bar(*each);
    // Guards the division below: a series in which nothing was judged gets no rate bar.
    if (total > 0) {
      const interval range = wilson_interval(each->not_passed(), total);
      text += rate_bar(static_cast<double>(each->not_passed()) / static_cast<double>(total), range.low,
                       range.high, scale);
    }
    text += "</td></tr>\n";
  }
  text += "</table></div>\n";
  if (hidden > 0)
    text += "<p class=\"note\">" + escape(and_more(static_cast<long long>(hidden), noun, noun + "s")) +
            ", failing less often, not listed</p>\n";
  return text + legend(columns);
}

std::string calls_html(const series& runs, bool several) {
  std::string text =
      "<h3>calls across the runs" + (several ? ", " + escape(series_label(runs, several)) : "") + "</h3>\n";
  if (runs.calls.empty()) return text + "<p>none (is COMMAND dynamically linked and threaded?)</p>\n";
  // Starts at 1 and not at 0, so that totals that are all 0 give bars of no width and not a
  // division by zero.
  long long most = 1;
  for (const auto& [name, total] : runs.calls) most = std::max(most, total);
  text +=
      "<div class=\"wide\"><table>\n<tr><th>function</th><th class=\"n\">calls</th><th "
      "style=\"min-width:8rem\"></th></tr>\n";
  for (const auto& [name, total] : runs.calls) {
    char width[32];
    // The widths are in units of the 1000-wide viewBox, which the browser stretches to the cell.
    // If the busiest function has 2000 calls, it gets 1000.0 and one with 500 calls gets 250.0.
    snprintf(width, sizeof width, "%.1f", 1000.0 * static_cast<double>(total) / static_cast<double>(most));
    text += "<tr><td class=\"mono\">" + escape(name) + "</td><td class=\"n\">" + std::to_string(total) +
            "</td><td><svg class=\"bar\" viewBox=\"0 0 1000 16\" preserveAspectRatio=\"none\"><rect x=\"0\" "
            "y=\"3\" height=\"10\" width=\"" +
            width + "\" fill=\"#7f8c8d\"/></svg></td></tr>\n";
  }
  return text +
         "</table></div>\n<p>spurious condition-wait returns: " + std::to_string(runs.spurious_returns) +
         "</p>\n";
}

// Links the logs of the listed runs series by series, under one limit for the whole page.
std::string logs_html(const std::vector<const series*>& shown, const html_heading& heading) {
  std::string text;
  size_t left = html_limits::logs_listed;
  long long more = 0;
  for (const series* each : shown) {
    // Sorts a copy, as the series are const and are shared with the other sections.
    std::vector<run_record> listed = each->listed;
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    for (const auto& run : listed) {
      // Past the limit the loop goes on for the sake of the count, so that the closing line tells
      // the true number of runs left out.
      if (left == 0) {
        ++more;
        continue;
      }
      --left;
      text += "<li>";
      for (const std::string& suffix : {std::string(".out"), std::string(".err")})
        text += log_link(run.log_stem + suffix, heading.report_path) + " ";
      // The .out and .err names are shown for each run listed, but stacks and check logs only
      // where the run says it has them. A name whose file is not there comes back from log_link as
      // plain text.
      if (run.has_stacks) text += log_link(run.log_stem + ".stacks", heading.report_path) + " ";
      if (run.has_check) text += log_link(run.log_stem + ".check", heading.report_path) + " ";
      text +=
          "<span class=\"note\">" + escape(describe_outcome(run, heading.timeout_seconds)) + "</span></li>\n";
    }
    // Runs that have logs but are not listed one by one get a single line with their common
    // prefix, which takes one place of the limit. Without room for it they join the closing count;
    // a series with none adds 0 there.
    if (each->unlisted > 0 && left > 0) {
      --left;
      text += "<li>" +
              escape("and the logs of " + counted(each->unlisted, "more run", "more runs") + " (" +
                     series_log_prefix(*each) + "-*)") +
              "</li>\n";
    } else {
      more += each->unlisted;
    }
  }
  if (more > 0)
    text += "<li>" + escape("and the logs of " + counted(more, "more run", "more runs")) + "</li>\n";
  // Tested after the closing line was added, so "no logs kept" cannot appear when logs exist that
  // merely were not listed.
  if (text.empty()) return "<h2>logs</h2>\n<p>no logs kept</p>\n";
  return "<h2>logs</h2>\n<ul class=\"logs\">\n" + text + "</ul>\n";
}

// The one line at the top: how many runs did not pass, or what a clean
// session rules out.
std::string glance(const std::vector<const series*>& all) {
  if (all.size() > 1) {
    // Under the library and native, each for itself.
    std::string text;
    for (const series* each : all) {
      const std::string of_side = each->preloaded ? " under the library" : " native";
      // A side with nothing judged is told apart from one without failures: 0 failures of 0 runs
      // would otherwise read as a good result.
      if (each->judged() == 0) {
        text += "<p class=\"verdict\">no run" + escape(of_side) + " ended with a verdict</p>\n";
      } else if (each->not_passed() == 0) {
        text += "<p class=\"verdict good\">" +
                escape(each->preloaded ? no_failure_sentence(each->judged(), "", "under the library")
                                       : no_failure_sentence(each->judged(), "native")) +
                "</p>\n";
      } else {
        text += "<p class=\"verdict bad\">" +
                escape(std::to_string(each->not_passed()) + " of " + std::to_string(each->judged()) +
                       (each->preloaded ? " runs under the library" : " native runs") + " did not pass") +
                "</p>\n";
      }
    }
    return text;
  }
  // Reached with one series or none. The loop covers both, since an empty list leaves the sums at
  // 0 and falls into the "no run ended" case.
  long long runs = 0, failures = 0;
  for (const series* each : all) {
    runs += each->judged();
    failures += each->not_passed();
  }
  if (runs == 0) return "<p class=\"verdict\">no run ended with a verdict, so none is claimed</p>\n";
  if (failures == 0) return "<p class=\"verdict good\">" + escape(no_failure_sentence(runs)) + "</p>\n";
  return "<p class=\"verdict bad\">" +
         escape(std::to_string(failures) + " of " + counted(runs, "run", "runs") + " did not pass") +
         "</p>\n";
}

}  // namespace

// Works in two steps: it settles `rows`, the series shown one by one, and `whole`, the totals, and
// then writes the sections from them. The wrong outputs, the kinds and the logs go through the
// rows; the histograms and the calls go through the totals.
std::string format_html_report(const std::vector<series>& all, const html_heading& heading) {
  const bool each_test =
      std::any_of(all.begin(), all.end(), [](const series& each) { return !each.test.empty(); });
  const bool several = all.size() > 1;
  std::string page = page_start("pthreads-tulve: " + heading.title) + heading_html(heading, "report");

  // The table's rows: --each-test's cases most failing first, cut, then
  // their total.
  // Of `ctest --compare`, each test's native runs in the row after its own.
  std::vector<const series*> rows;
  size_t hidden = 0;
  // Declared at this level because `whole` and the table keep pointers to them until the page is
  // finished; inside the branch below they would be gone too early.
  series total, native_total;
  std::vector<const series*> whole;
  const std::string& noun = heading.case_word;
  if (each_test) {
    const case_sides sides = split_sides(all);
    std::map<const series*, const series*> native_of;
    std::vector<const series*> natives;
    for (size_t i = 0; i < sides.library.size(); ++i) {
      // split_sides lines the two lists up by index: native[i] belongs to library[i], and is null
      // for a test without native runs.
      native_of[sides.library[i]] = sides.native[i];
      if (sides.native[i] != nullptr) natives.push_back(sides.native[i]);
    }
    const std::vector<const series*> order = most_failing_first(sides.library);
    for (size_t i = 0; i < order.size(); ++i) {
      // The limit counts tests, not table rows: with a limit of 3 and native runs beside them, up
      // to 6 rows appear. A hidden test takes its native row with it.
      if (i < html_limits::series_rows) {
        rows.push_back(order[i]);
        if (native_of[order[i]] != nullptr) rows.push_back(native_of[order[i]]);
      } else {
        ++hidden;
      }
    }
    // Made from all the library's cases, hidden ones included, so the totals do not depend on how
    // many rows are shown.
    total = all_cases(sides.library);
    whole = {&total};
    if (sides.compared) {
      native_total = all_cases(natives);
      whole.push_back(&native_total);
    }
  } else {
    // Without tests there is nothing to add up, and the same series serve as the rows and as the
    // totals.
    for (const auto& each : all) rows.push_back(&each);
    whole = rows;
  }
  page += glance(each_test ? whole : rows);
  page += "<h2>verdicts</h2>\n";
  std::vector<const series*> table = rows;
  // The totals go last. As the table takes its columns from the series it shows, they also bring
  // in a verdict that only a hidden case had.
  if (each_test) table.insert(table.end(), whole.begin(), whole.end());
  page += verdict_table(table, hidden, several, noun);

  // What each clean series rules out, when the line at the top does not
  // say it of them all.
  for (const series* each : rows.size() > 1 && !each_test ? rows : std::vector<const series*>()) {
    // A series with failures, or with nothing judged, rules nothing out and gets no sentence.
    if (each->judged() == 0 || each->not_passed() > 0) continue;
    page += "<p class=\"good\">" +
            escape(!several          ? no_failure_sentence(each->judged())
                   : each_test       ? no_failure_sentence(each->judged(), "", "of all the " + noun + "s")
                   : each->preloaded ? no_failure_sentence(each->judged(), "", "under the library")
                                     : no_failure_sentence(each->judged(), "native")) +
            "</p>\n";
  }
  for (const series* each : rows) {
    // Only the series shown as rows are looked at; a test beyond the limit has its wrong output
    // left out here.
    if (!each->first_wrong_output) continue;
    const run_record& first = *each->first_wrong_output;
    page += "<p>first wrong output" + (several ? ", " + escape(series_label(*each, several)) : "") + ", " +
            escape(fs::path(first.log_stem).filename().string()) + ":</p>\n<pre>" +
            escape(first.wrong_output) + "</pre>\n";
  }

  // Made once, before the loop, so that the limits on kinds and stacks hold for the page and not
  // anew for each series.
  report_state state{heading};
  std::string kinds;
  for (const series* each : rows) {
    // For each series the failures come before the slow runs, and both draw on the same limits.
    for (const bool slow : {false, true}) kinds += kinds_html(*each, several, slow, state);
  }
  // The sections are collected first so that the heading can be left out when there is nothing
  // under it.
  if (!kinds.empty()) page += "<h2>failures</h2>\n" + kinds;

  page += "<h2>run times</h2>\n";
  bool any_times = false;
  for (const series* each : whole) {
    const std::string svg =
        time_histogram_svg(each->histogram, heading.timeout_seconds, heading.deadlock_after_seconds);
    // An empty drawing means that there is nothing to plot; if that is so for every total, one
    // sentence stands in for the histograms.
    if (svg.empty()) continue;
    any_times = true;
    if (whole.size() > 1) page += "<h3>" + escape(row_label(*each, several, noun)) + "</h3>\n";
    page += svg + "\n" + legend(outcomes_seen({each}));
  }
  if (!any_times) page += "<p>no run ended</p>\n";

  std::string calls;
  for (const series* each : whole) {
    // Native series are left out of this section, and so are those without a finished run. With
    // tests the label is left off, because only the library's total gets this far.
    if (each->preloaded && each->finished() > 0) calls += calls_html(*each, several && !each_test);
  }
  if (!calls.empty()) page += "<h2>the library's calls</h2>\n" + calls;

  // Given the rows and not the totals, because the label and the files belong to single series;
  // the logs of hidden tests are not listed.
  page += logs_html(rows, heading);
  return page + page_end;
}

namespace {

// A series of either side, found by what it runs.
const series* counterpart(const std::vector<series>& side, const series& runs) {
  // Two series belong together when both the test and the side, library or native, agree. The
  // first match is taken, and null means that the other list has none.
  for (const auto& each : side) {
    if (each.preloaded == runs.preloaded && each.test == runs.test) return &each;
  }
  return nullptr;
}

// Gives three cells in either case, so that a row whose series is missing on one side stays in
// line with the header's columns.
std::string side_cells(const series* runs) {
  if (runs == nullptr) return "<td class=\"n\">-</td><td class=\"n\">-</td><td>-</td>";
  return "<td class=\"n\">" + std::to_string(runs->judged()) + "</td><td class=\"n\">" +
         std::to_string(runs->not_passed()) + "</td><td class=\"rate\">" + escape(failure_rate_text(*runs)) +
         "</td>";
}

// The two early returns keep cases without anything to test away from compare_rates: a side with
// no runs, and no failures at all, such as 0 of 300 against 0 of 50. Fewer failures after are
// coloured good and more bad; any other finding gets no colour.
std::string test_cell(long long failures_before, long long runs_before, long long failures_after,
                      long long runs_after, double alpha) {
  if (runs_before == 0 || runs_after == 0) return "<td>nothing to compare</td>";
  if (failures_before == 0 && failures_after == 0) return "<td>no failure on either side</td>";
  const comparison tested = compare_rates(failures_before, runs_before, failures_after, runs_after, alpha);
  const char* tone = tested.found == change::fewer ? "good" : tested.found == change::more ? "bad" : "";
  return "<td class=\"" + std::string(tone) + "\">" + escape(verdict_text(tested, alpha)) + "</td>";
}

std::string rate_pair(const series* before, const series* after, double scale) {
  std::string text = "<td>";
  for (const series* each : {before, after}) {
    if (each == nullptr || each->judged() == 0) {
      // An empty drawing of the same class holds the place of the missing bar. Without it a lone
      // "after" bar would move up and be read as the one for "before".
      text += "<svg class=\"bar\" viewBox=\"0 0 1000 16\"></svg>";
      continue;
    }
    const interval range = wilson_interval(each->not_passed(), each->judged());
    text += rate_bar(static_cast<double>(each->not_passed()) / static_cast<double>(each->judged()), range.low,
                     range.high, scale);
  }
  return text + "</td>";
}

std::string compare_kinds(const series* before, const series* after, double alpha) {
  // Joins the kinds of both sides by id. A new entry in the map starts with two null pointers, so
  // a kind found on one side only keeps null for the other, which counts as 0 runs below.
  std::map<std::string, std::pair<const failure_kind*, const failure_kind*>> joined;
  if (before != nullptr)
    for (const auto& [id, kind] : before->kinds) joined[id].first = &kind;
  if (after != nullptr)
    for (const auto& [id, kind] : after->kinds) joined[id].second = &kind;
  if (joined.empty()) return {};
  struct row {
    // The kind whose id and signature are printed: the one from before if there is one, else the
    // one from after.
    const failure_kind* named;
    long long before, after;
  };
  std::vector<row> rows;
  for (const auto& [id, pair] : joined)
    rows.push_back({pair.first != nullptr ? pair.first : pair.second, pair.first ? pair.first->runs : 0,
                    pair.second ? pair.second->runs : 0});
  // Sorted by the runs of both sides together, so a kind with 4 before and 1 after goes ahead of
  // one with 0 and 4. The sort is stable, which leaves equal sums in the map's order of ids and
  // the page the same each time.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const row& a, const row& b) { return a.before + a.after > b.before + b.after; });
  // A missing side counts 0 runs, which test_cell answers with "nothing to compare".
  const long long runs_before = before ? before->judged() : 0, runs_after = after ? after->judged() : 0;
  std::string text =
      "<div class=\"wide\"><table>\n<tr><th>kind</th><th class=\"n\">before</th><th "
      "class=\"n\">after</th><th>test</th></tr>\n";
  long long more = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i >= html_limits::kinds_per_series) {
      ++more;
      continue;
    }
    const row& each = rows[i];
    bool cut = false;
    const std::string signature = bounded_text(each.named->signature, html_limits::signature_bytes, cut);
    // Only the first line goes into the summary, the whole signature into the part that opens.
    // Without a newline, find gives npos and substr takes all of it.
    const size_t line_end = signature.find('\n');
    text += "<tr><td><details><summary><span class=\"mono\">" + escape(each.named->id) + "</span> " +
            escape(signature.substr(0, line_end)) + "</summary><pre>" + escape(signature) +
            (cut ? "\n[cut]" : "") + "</pre></details></td><td class=\"n\">" + std::to_string(each.before) +
            " of " + std::to_string(runs_before) + "</td><td class=\"n\">" + std::to_string(each.after) +
            " of " + std::to_string(runs_after) + "</td>" +
            test_cell(each.before, runs_before, each.after, runs_after, alpha) + "</tr>\n";
  }
  text += "</table></div>\n";
  if (more > 0) text += "<p class=\"note\">" + escape(and_more(more, "kind", "kinds")) + "</p>\n";
  return text;
}

}  // namespace

// Pairs the series of both sides, then writes one table row per pair, the sentences on what clean
// series rule out, and a table of kinds per pair.
std::string format_html_comparison(const std::vector<series>& before, const std::vector<series>& after,
                                   double alpha, const html_heading& heading) {
  std::string page = page_start("pthreads-tulve: " + heading.title) + heading_html(heading, "comparison");
  // The colour follows verdict_status: 0 is good, 2 is bad, and any other value leaves the line
  // uncoloured.
  if (!heading.verdict.empty())
    page += "<p class=\"verdict " +
            std::string(heading.verdict_status == 0   ? "good"
                        : heading.verdict_status == 2 ? "bad"
                                                      : "") +
            "\">" + escape(heading.verdict) + "</p>\n";
  // Every series of either side, before's order first.
  std::vector<std::pair<const series*, const series*>> pairs;
  // With a and b before and b and c after, the pairs are a with none, b with b, and none with c.
  // At least one side of a pair is thus set, and the code below relies on it.
  for (const auto& each : before) pairs.push_back({&each, counterpart(after, each)});
  for (const auto& each : after) {
    if (counterpart(before, each) == nullptr) pairs.push_back({nullptr, &each});
  }
  const bool several = pairs.size() > 1;
  // Taken over all pairs, even those past the row limit, so the scale in the header does not
  // depend on where the table is cut.
  double highest = 0;
  for (const auto& [b, a] : pairs) {
    for (const series* each : {b, a}) {
      if (each != nullptr && each->judged() > 0)
        highest = std::max(highest, wilson_interval(each->not_passed(), each->judged()).high);
    }
  }
  const double scale = rate_scale(highest);
  page +=
      "<h2>before and after</h2>\n<div class=\"wide\"><table>\n<tr><th></th><th class=\"n\">runs "
      "before</th><th class=\"n\">failures</th><th>rate</th><th class=\"n\">runs after</th><th "
      "class=\"n\">failures</th><th>rate</th><th style=\"min-width:12rem\">test</th><th "
      "style=\"min-width:7rem\">rate before, after "
      "(0 to " +
      scale_text(scale) + ")</th></tr>\n";
  size_t shown = 0;
  for (const auto& [b, a] : pairs) {
    if (shown++ >= html_limits::series_rows) break;
    const series& named = b != nullptr ? *b : *a;
    page += "<tr><td class=\"mono label\">" + escape(series_label(named, several)) + "</td>" + side_cells(b) +
            side_cells(a) +
            test_cell(b ? b->not_passed() : 0, b ? b->judged() : 0, a ? a->not_passed() : 0,
                      a ? a->judged() : 0, alpha) +
            rate_pair(b, a, scale) + "</tr>\n";
  }
  page += "</table></div>\n";
  if (pairs.size() > html_limits::series_rows)
    page += "<p class=\"note\">" +
            escape(and_more(static_cast<long long>(pairs.size() - html_limits::series_rows), "series",
                            "series")) +
            "</p>\n";
  // Goes through all pairs and both sides, so a clean series gets its sentence even when its row
  // was cut from the table.
  for (const auto& [b, a] : pairs) {
    for (const series* each : {b, a}) {
      // A null side has to be ruled out here, before the pointer is compared with b to tell
      // "before" from "after".
      if (each != nullptr && each->judged() > 0 && each->not_passed() == 0)
        page += "<p class=\"good\">" +
                escape(series_label(*each, several) + " " + (each == b ? "before" : "after") + ": " +
                       no_failure_sentence(each->judged())) +
                "</p>\n";
    }
  }
  std::string kinds;
  size_t kind_tables = 0;
  for (const auto& [b, a] : pairs) {
    // Counts the tables written and not the pairs visited, so pairs without any kind do not use up
    // the limit.
    if (kind_tables >= html_limits::series_rows) break;
    const std::string table = compare_kinds(b, a, alpha);
    if (table.empty()) continue;
    ++kind_tables;
    kinds +=
        (several ? "<h3>" + escape(series_label(b != nullptr ? *b : *a, several)) + "</h3>\n" : "") + table;
  }
  if (!kinds.empty()) page += "<h2>by kind</h2>\n" + kinds;
  return page + page_end;
}

html_file::~html_file() {
  // An fd still open means that commit was not reached. The temporary file is then removed and
  // whatever stood at the target stays as it was. A device or pipe has no temporary name and is
  // just closed.
  if (fd_ < 0) return;
  close(fd_);
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

// Gets the file ready before there is any content, so that an unwritable place is found at once.
// An existing regular file is not touched here; commit replaces it.
failure html_file::open(const std::string& path) {
  path_ = path;
  // A device or a pipe (/dev/null, /dev/stdout) is written to as it is: a
  // rename would put a file in its place.
  struct stat status;
  // stat follows links, so a link to a device is also handled here. A path that does not exist yet
  // fails the call and goes on to the temporary file.
  if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) return "--html " + path + ": " + strerror(errno);
    return std::nullopt;
  }
  // Through a symbolic link to where it points, which the link keeps.
  std::error_code ignored;
  fs::path target(path);
  // symlink_status looks at the link itself, where status would follow it. weakly_canonical also
  // accepts a target that does not exist yet. If the link cannot be resolved, the path stays as
  // given.
  if (fs::is_symlink(fs::symlink_status(target, ignored))) {
    const fs::path resolved = fs::weakly_canonical(fs::absolute(target, ignored), ignored);
    if (!ignored) target = resolved;
  }
  // The temporary file must lie in the target's own directory, as rename does not work across file
  // systems. For out/report.html the pattern is out/.report.html.XXXXXX; a bare file name uses
  // ".".
  const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string pattern = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp writes the name it chose over the Xs, which is why the pattern is a string of its own
  // and is stored only after the call succeeded. With O_CLOEXEC, programs started by exec do not
  // inherit the file.
  fd_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) return "--html " + path + ": " + strerror(errno);
  temporary_ = pattern;
  renamed_to_ = target.string();
  // As an ordinary new file would be, not mkstemp's 0600.
  const mode_t mask = umask(0);
  // The mask can be read only by setting it, so it is put back straight away. With a mask of 022
  // the file gets 0644.
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
  return std::nullopt;
}

// Ends the file's life: write, close, then rename, keeping the first error met. Without an open
// file, as after an earlier commit, it does nothing and reports no failure.
failure html_file::commit(const std::string& contents) {
  if (fd_ < 0) return std::nullopt;
  int failed = write_all(fd_, contents);
  // close can bring up a write error that write itself did not report, so its result counts,
  // though it does not hide an earlier error.
  if (close(fd_) != 0 && failed == 0) failed = errno;
  // Set even when close failed, so that the destructor does not close the same number again, which
  // might by then belong to another file.
  fd_ = -1;
  if (temporary_.empty()) {
    if (failed != 0) return "--html " + path_ + ": " + strerror(failed);
    return std::nullopt;
  }
  // Renamed only after the whole page was written and closed. The rename swaps the file in one
  // step, so a reader finds the old page or the new one and not half of one.
  if (failed == 0 && rename(temporary_.c_str(), renamed_to_.c_str()) != 0) failed = errno;
  // After any failure the temporary file goes and the old target remains. Clearing the name then
  // tells the destructor that there is nothing left to remove.
  if (failed != 0) unlink(temporary_.c_str());
  temporary_.clear();
  if (failed != 0) return "--html " + path_ + ": " + strerror(failed);
  return std::nullopt;
}

}  // namespace tulve_tool
