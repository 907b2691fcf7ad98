/*
 * Turns series of runs into the plain text summary. format_summary hands the whole list to
 * format_case_summary when some series names a test; otherwise it writes the sections in a fixed
 * order into one stream: counts, verdict lines, kinds, calls, logs and closing lines. Failure
 * rates are taken over the runs with a verdict, while a kind's share is taken over the finished
 * runs. With more than one series the sections add titles to tell them apart; a lone series goes
 * unnamed.
 */
#include "report/summary.h"

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include "base/run_name.h"
#include "base/text.h"
#include "judge/significance.h"
#include "report/case_table.h"
#include "report/summary_json.h"

namespace tulve_tool {
namespace {

// Takes a fraction, not a percentage: 0.625 becomes "62.5%". The one decimal is rounded, so a
// small share such as 0.0004 shows as "0.0%".
std::string percent(double fraction) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << fraction * 100 << '%';
  return text.str();
}

std::string median_text(const series& runs) {
  if (runs.times.empty()) return "-";
  return duration_text(runs.times.median()) + (runs.times.approximate() ? " (approximate)" : "");
}

// The waits seen, as the run's processes and threads were found: those
// that waited for a child (the leader, most often) are named apart from
// those that waited on a futex.
std::string deadlock_reason(const run_record::waits_seen& waits) {
  // Left out for a single process. With 3 processes and no waiting parent the reason reads "every
  // thread of its 3 processes waited on a futex that nothing could wake".
  const std::string of_processes =
      waits.processes > 1 ? " of its " + std::to_string(waits.processes) + " processes" : std::string();
  if (waits.children == 0)
    return "every thread" + of_processes + " waited on a futex that nothing could wake";
  const std::string waiters =
      waits.children == 1 ? std::string("a thread waited in waitpid for a child")
                          : std::to_string(waits.children) + " threads waited in waitpid for children";
  // With no futex waiters there are no other threads to speak of, so the sentence ends with the
  // children: "a thread waited in waitpid for a child that could not end".
  if (waits.futex == 0) return waiters + " that could not end";
  return waiters + ", and every other thread" + of_processes + " on a futex that nothing could wake";
}

// How many runs were slow, what they did in their last seconds and the
// timeout they suggest; nothing when none was.
std::string slow_lines(const series& each, bool titled, double timeout_seconds,
                       std::optional<double> suggested) {
  const long long slow = each.count(outcome::slow);
  if (slow == 0) return {};
  // The calls are a total and the seconds a mean: 2 slow runs with 300 late calls and 4 late
  // seconds between them read as 300 calls in all in their last 2 seconds. The return above keeps
  // the division from meeting zero.
  std::string text = std::string("\n") + (titled ? series_title(each) + ": " : std::string()) +
                     counted(slow, "run was slow", "runs were slow") +
                     ": still making calls at the timeout of " + duration_text(timeout_seconds) + " (" +
                     counted(each.late_calls, "call", "calls") + (slow > 1 ? " in all" : "") + " in " +
                     (slow > 1 ? "their" : "its") + " last " +
                     duration_text(each.late_seconds / static_cast<double>(slow)) +
                     "), counted neither as passed nor as failed\n";
  // A suggestion handed in goes before the series' own; when neither exists the line is left out.
  if (!suggested) suggested = suggested_timeout(each, timeout_seconds);
  if (suggested) text += "the progress seen suggests --timeout=" + json_number(*suggested) + " or more\n";
  return text;
}

}  // namespace

std::string failure_rate_text(long long failures, long long runs) {
  // Keeps the division and the interval away from zero runs. 15 failures in 24 runs give 62.5%.
  if (runs == 0) return "-";
  const interval range = wilson_interval(failures, runs);
  return percent(static_cast<double>(failures) / static_cast<double>(runs)) + " (95% CI " +
         percent(range.low) + "-" + percent(range.high) + ")";
}

std::string series_title(const series& runs) {
  // A test's name hides the side, so the native and the library series of one test get the same
  // title; write_kinds adds ", native" to tell them apart.
  if (!runs.test.empty()) return runs.test;
  return runs.preloaded ? "under the library" : "native";
}

std::string failure_rate_text(const series& runs) {
  // Both counts leave out the runs without a verdict: of 10 finished runs with 2 slow and 1
  // failed, the rate is 1 in 8, or 12.5%.
  return failure_rate_text(runs.not_passed(), runs.judged());
}

void table_row(std::ostream& out, const std::string& label, const std::vector<std::string>& cells) {
  // setw holds for the next item only, so it is set again for each cell, while std::left stays on
  // the stream. Widths are minimums: a label over 22 characters or a cell over 36 pushes the rest
  // along and is not cut.
  out << std::left << std::setw(22) << label;
  for (size_t i = 0; i < cells.size(); ++i) {
    // The last cell is not padded, so rows do not end in blanks.
    if (i + 1 < cells.size()) {
      out << std::setw(36) << cells[i];
    } else {
      out << cells[i];
    }
  }
  out << '\n';
}

std::string describe_outcome(const run_record& run, double timeout_seconds) {
  switch (run.result) {
    case outcome::passed:
      return "passed";
    case outcome::failed:
      // The expected status is named only when it is not 0, as with a run that exits with 1 where
      // 3 was expected.
      return "failed with exit status " + std::to_string(run.exit_status) +
             (run.expected_exit != 0 ? " (expected " + std::to_string(run.expected_exit) + ")"
                                     : std::string());
    case outcome::crashed:
      return "crashed: killed by " + signal_name(run.signal);
    case outcome::hung:
      return "hung: no end within " + duration_text(timeout_seconds);
    case outcome::deadlocked:
      return "deadlocked: " + deadlock_reason(run.waits);
    case outcome::wrong_output:
      return "wrong output" + (run.wrong_output.empty() ? std::string() : ": " + run.wrong_output);
    case outcome::slow:
      // Without late calls there is no count and no last stretch to report, so only the timeout is
      // named.
      if (run.late_calls == 0)
        return "slow: in the library's delays at the timeout of " + duration_text(timeout_seconds);
      return "slow: still making calls at the timeout of " + duration_text(timeout_seconds) + ", " +
             counted(run.late_calls, "call", "calls") + " in its last " + duration_text(run.late_seconds);
    case outcome::skipped:
      return "skipped: no test ran";
  }
  return "";
}

std::string ordinal(long long n) {
  if (n == 1) return "first";
  // The last two digits are tested before the last one, because 11, 12 and 13 take "th" in each
  // hundred: 112 gives "112th", but 122 gives "122nd" and 101 gives "101st".
  const long long tens = n % 100, units = n % 10;
  const char* suffix = tens >= 11 && tens <= 13 ? "th"
                       : units == 1             ? "st"
                       : units == 2             ? "nd"
                       : units == 3             ? "rd"
                                                : "th";
  return std::to_string(n) + suffix;
}

std::string stop_line(const session_stop& stop) {
  switch (stop.cause) {
    case stop_cause::runs:
      if (stop.duration.empty()) return {};
      return "stopped: every run asked for had ended before --duration " + stop.duration + " was spent";
    case stop_cause::duration:
      return "stopped: --duration " + stop.duration + " spent; the runs going then were let finish";
    case stop_cause::failures:
      // With a limit of 3 reached in the "library" series this reads "stopped at the 3rd run that
      // did not pass under the library (--max-failures 3)" before the closing words. A series name
      // other than the two sides is put in as it stands.
      return "stopped at the " + ordinal(stop.max_failures) + " run that did not pass" +
             (stop.failing_series == "library"  ? " under the library"
              : stop.failing_series == "native" ? " of the native runs"
              : !stop.failing_series.empty()    ? " of " + stop.failing_series
                                                : "") +
             " (" +
             (stop.until_failure ? std::string("--until-failure")
                                 : "--max-failures " + std::to_string(stop.max_failures)) +
             "); the runs going then were ended and are not counted";
    case stop_cause::interrupted:
    // Neither gives a line here; write_closing_lines tells of an interruption from the context's
    // own flag.
    case stop_cause::error:
      break;
  }
  return {};
}

std::string signature_excerpt(std::string_view signature, std::string_view indent) {
  // The headline, and the two lines after it: the message and the frames
  // of a crash, the first stacks of a run that stopped.
  constexpr size_t shown = 3;
  std::string text;
  size_t lines = 0, more = 0;
  // Five lines give the first three and then "(and 2 more lines)". A newline at the very end adds
  // no empty line, since the position then equals the size, and an empty signature gives empty
  // text.
  for (size_t at = 0; at < signature.size();) {
    // find returns npos for a last line without a newline; min brings that back to the end of the
    // text.
    const size_t end = std::min(signature.find('\n', at), signature.size());
    if (lines < shown) {
      text += std::string(indent) + std::string(signature.substr(at, end - at)) + "\n";
      ++lines;
    } else {
      ++more;
    }
    at = end + 1;
  }
  if (more > 0)
    text += std::string(indent) + "(and " + counted(static_cast<long long>(more), "more line", "more lines") +
            ")\n";
  return text;
}

namespace {

// The counts, one column a series: runs, each verdict, the failure rate,
// the first failure and the median time.
void write_counts(std::ostream& out, const std::vector<series>& all) {
  std::vector<std::string> headings;
  for (const auto& each : all) headings.push_back(series_title(each));
  // A single column needs no heading.
  if (all.size() > 1) table_row(out, "", headings);

  // Calls `cell` once for each series, in the order of the headings, so the columns stay in line.
  // Its type is auto so that lambdas and the plain function median_text both fit.
  const auto row = [&](const std::string& label, auto cell) {
    std::vector<std::string> cells;
    for (const auto& each : all) cells.push_back(cell(each));
    table_row(out, label, cells);
  };
  row("runs", [](const series& s) {
    std::string text = std::to_string(s.finished());
    // A series cut short shows both numbers, such as "7 of 10".
    if (s.finished() != s.planned) text += " of " + std::to_string(s.planned);
    return text;
  });
  // Casting the index relies on the outcomes being numbered from 0 up to outcome_count without
  // gaps. A row is shown or dropped for all the series together, so a column cannot shift.
  for (int i = 0; i < outcome_count; ++i) {
    const auto result = static_cast<outcome>(i);
    // The outcomes without a verdict only when some run had one.
    if (!has_verdict(result) &&
        std::none_of(all.begin(), all.end(), [result](const series& s) { return s.count(result) > 0; }))
      continue;
    row(std::string(outcome_name(result)),
        [result](const series& s) { return std::to_string(s.count(result)); });
  }
  row("failure rate", [](const series& s) { return failure_rate_text(s); });
  row("first failure", [](const series& s) {
    return s.first_failure ? "run " + std::to_string(*s.first_failure) : std::string("-");
  });
  row("median run time", median_text);
}

// What the counts alone do not say: what a clean series rules out, a series
// without a verdict, the slow runs, and the first wrong output.
void write_verdict_lines(std::ostream& out, const std::vector<series>& all, const summary_context& context) {
  for (const auto& each : all) {
    // With a failure there is nothing to rule out, and with no judged run there is no evidence to
    // rule it out by. The next loop speaks for the series whose finished runs all lack a verdict.
    if (each.judged() == 0 || each.not_passed() > 0) continue;
    out << '\n'
        << (all.size() == 1  ? no_failure_sentence(each.judged())
            : each.preloaded ? no_failure_sentence(each.judged(), "", "under the library")
                             : no_failure_sentence(each.judged(), "native"))
        << '\n';
  }
  for (const auto& each : all) {
    if (each.finished() > 0 && each.judged() == 0)
      out << '\n'
          << (all.size() > 1 ? series_title(each) + ": " : std::string())
          << "no run ended with a verdict, so none is claimed\n";
  }
  for (const auto& each : all)
    out << slow_lines(each, all.size() > 1, context.timeout_seconds, context.suggested_timeout);
  for (const auto& each : all) {
    if (!each.first_wrong_output) continue;
    const run_record& first = *each.first_wrong_output;
    out << "\nfirst wrong output" << (all.size() > 1 ? " " + series_title(each) : std::string()) << ", "
        << std::filesystem::path(first.log_stem).filename().string() << ": " << first.wrong_output << '\n';
  }
}

// The failures and the slow runs by kind, most frequent first.
void write_kinds(std::ostream& out, const std::vector<series>& all, const summary_context& context) {
  // Of test cases, each case's own: one signature in two cases is two
  // bugs as often as one.
  std::vector<std::pair<std::string, const series*>> by_kind;
  // The list holds pointers into `all` or the context's series, not copies, so neither may change
  // while it is used.
  if (context.kinds_by_case != nullptr) {
    for (const series* each : most_failing_first(*context.kinds_by_case))
      by_kind.emplace_back("of " + each->test + (each->preloaded ? "" : ", native"), each);
  } else {
    for (const auto& each : all)
      by_kind.emplace_back(all.size() > 1 ? series_title(each) : std::string(), &each);
  }
  for (const auto& [title, of] : by_kind) {
    const series& each = *of;
    for (const bool slow : {false, true}) {
      // Built anew in each pass, as the erase below drops the very kinds that the other pass
      // needs.
      std::vector<const failure_kind*> kinds = each.kinds_by_frequency();
      // A slow run is no failure: its kinds are apart.
      kinds.erase(std::remove_if(
                      kinds.begin(), kinds.end(),
                      [slow](const failure_kind* kind) { return (kind->verdict == outcome::slow) != slow; }),
                  kinds.end());
      if (kinds.empty()) continue;
      out << (slow ? "\nslow runs by kind" : "\nfailures by kind")
          << (title.empty() ? std::string() : " " + title) << ", most frequent first:\n";
      // Dividing by the judged runs could pass 100%: 3 slow runs beside 1 judged run would come to
      // 300%.
      for (const failure_kind* kind : kinds) {
        // Over every run: a slow run's kind is among them.
        out << "  " << counted(kind->runs, "run", "runs") << ", "
            << failure_rate_text(kind->runs, each.finished()) << ", first " << kind->first_name << " [kind "
            << kind->id << "]\n";
        out << signature_excerpt(kind->signature, "    ");
      }
    }
  }
}

// The library's calls in the runs under it.
void write_calls(std::ostream& out, const std::vector<series>& all) {
  for (const auto& each : all) {
    // A native series runs without the library, so it has no calls to list.
    if (!each.preloaded || each.finished() == 0) continue;
    out << "\ncalls across the runs" << (all.size() > 1 ? " " + series_title(each) : std::string()) << ":\n";
    if (each.calls.empty()) out << "  none (is COMMAND dynamically linked and threaded?)\n";
    // The longest name is found first so that the totals line up: with a longest name of 18
    // characters the name column is 20 wide.
    size_t width = 0;
    for (const auto& [name, total] : each.calls) width = std::max(width, name.size());
    for (const auto& [name, total] : each.calls) {
      out << "  " << std::left << std::setw(static_cast<int>(width) + 2) << name << total << '\n';
    }
    out << "spurious condition-wait returns: " << each.spurious_returns << '\n';
  }
}

// The logs kept, run by run, and how many more there are.
void write_logs(std::ostream& out, const std::vector<series>& all, const summary_context& context) {
  out << '\n';
  if (context.log_directory.empty()) {
    out << "no logs kept\n";
  } else {
    out << (context.logs_heading.empty() ? "logs kept in " + context.log_directory + ":"
                                         : context.logs_heading)
        << '\n';
    for (const auto& each : all) {
      // A copy, because the series is const and the runs are to be listed by their number,
      // whatever order they were kept in.
      std::vector<run_record> listed = each.listed;
      std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
      for (const auto& run : listed) {
        // Files go by their bare name, as the default heading already gives the directory. A kept
        // directory is shortened to that name only when its parent is the log's own; the two paths
        // are compared as written, so "logs" and "./logs" count as different and the full path is
        // shown.
        const std::string name = std::filesystem::path(run.log_stem).filename().string();
        out << "  " << name << ".out  " << name << ".err";
        if (run.has_stacks) out << "  " << name << ".stacks";
        if (run.has_check) out << "  " << name << ".check";
        // Beside the logs, or where it was made.
        if (!run.kept_directory.empty())
          out << "  "
              << (std::filesystem::path(run.kept_directory).parent_path() ==
                          std::filesystem::path(run.log_stem).parent_path()
                      ? name + ".tmp/"
                      : run.kept_directory + "/");
        out << "  (" << describe_outcome(run, context.timeout_seconds) << ")\n";
        if (!run.stacks_missing.empty()) out << "    no stacks: " << run.stacks_missing << '\n';
      }
      // These runs are only counted, so a pattern built from the series' prefix stands for their
      // files.
      if (each.unlisted > 0) {
        out << "  and the logs of " << counted(each.unlisted, "more run", "more runs") << " ("
            << series_log_prefix(each) << "-*)\n";
      }
    }
  }
}

// How the session stopped, and what it could not do.
void write_closing_lines(std::ostream& out, const summary_context& context) {
  // The reasons for stopping are held back after an interruption, which has its own line below.
  if (!context.interrupted) {
    for (const auto& line : context.stop_lines) out << line << '\n';
  }
  if (context.stacks_missing_gdb) out << "no thread stacks: gdb not found\n";
  if (context.interrupted) out << "interrupted: the runs still going were ended and are not counted\n";
  for (const auto& note : context.notes) out << note << '\n';
}

}  // namespace

std::string format_summary(const std::vector<series>& all, const summary_context& context) {
  // One series with a test is enough to send the whole list the other way, so the sections below
  // deal only with series that have none.
  if (std::any_of(all.begin(), all.end(), [](const series& each) { return !each.test.empty(); }))
    return format_case_summary(all, context);
  std::ostringstream out;
  out << "pthreads-tulve: " << context.command << '\n';
  // Put in as it stands, so a table given here has to bring its own line ends; an empty one adds
  // nothing.
  out << context.cases;
  write_counts(out, all);
  write_verdict_lines(out, all, context);
  write_kinds(out, all, context);
  write_calls(out, all);
  write_logs(out, all, context);
  write_closing_lines(out, context);
  return out.str();
}

}  // namespace tulve_tool
