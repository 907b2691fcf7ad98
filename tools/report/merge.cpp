/*
 * Joins the summary files of several sessions into one ending: a summary, and on request a JUnit
 * and an HTML file. run_merge() drives it: parse the options, read the files in order while
 * refusal() compares a new one with those accepted before it, build the context and headings, open
 * the outputs, then hand over to write_ending(). The runs gather in one vector of series and the
 * facts about the sessions in another, whose first element supplies the settings shown for the
 * whole. Most helpers take its front() unchecked, so they need at least one session.
 */
#include "report/merge.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/exit_status.h"
#include "base/io.h"
#include "base/message.h"
#include "base/run_name.h"
#include "base/text.h"
#include "report/case_table.h"
#include "report/ending.h"
#include "report/heading.h"
#include "report/subcommand.h"
#include "report/summary_json.h"
#include "version.h"

namespace tulve_tool {
namespace {

constexpr const char* merge_usage =
    "Usage: pthreads-tulve merge [--force] [--junit=FILE] SUMMARY...\n"
    "Combine the summary files written with --summary-json, the slices of one\n"
    "total (--shard) most often, into the summary one session would print.\n"
    "\n"
    "      --force        merge summaries of different commands or format versions\n"
    "      --junit=FILE   write one JUnit file with the runs of them all to FILE\n"
    "      --html=FILE    write a self-contained HTML report of the merged session\n"
    "                       to FILE\n"
    "  -h, --help         display this help and exit\n"
    "\n"
    "Exit status: 0 when every run passed, 1 when any did not or none ended,\n"
    "125 when a summary cannot be merged (nothing is written then).\n"
    "See pthreads-tulve(1).\n";

std::string slice_text(const slice& share) {
  return std::to_string(share.index) + "/" + std::to_string(share.count);
}

// Returns the first difference found, worded to stand after the colon in refusal()'s message, and
// nothing when both sessions judged by the same rules.
failure judged_differently(const summary_session& a, const summary_session& b) {
  if (a.timeout_seconds != b.timeout_seconds)
    return "--timeout " + duration_text(a.timeout_seconds) + " and " + duration_text(b.timeout_seconds);
  if (a.deadlock_after_seconds != b.deadlock_after_seconds)
    return "--deadlock-after " + duration_text(a.deadlock_after_seconds) + " and " +
           duration_text(b.deadlock_after_seconds);
  if (a.compare != b.compare) return "--compare in one only";
  if (a.each_test != b.each_test) return "--each-test in one only";
  if (a.expect_exit != b.expect_exit) return "--expect-exit differs";
  // The same file may be named otherwise in each, and files of one name
  // may differ: what counts is the contents.
  if (!a.expect_stdout_sha256.empty() && !b.expect_stdout_sha256.empty()) {
    // With a checksum on both sides the contents decide and the names are not compared. When
    // either lacks one, the names are all there is to go by, in the branch below.
    if (a.expect_stdout_sha256 != b.expect_stdout_sha256) return "--expect-stdout of other contents";
  } else if (a.expect_stdout != b.expect_stdout) {
    return "--expect-stdout differs";
  }
  if (a.check != b.check) return "--check differs";
  return std::nullopt;
}

// For slice 2 of 4 the text begins "slice 2/4 of", which refusal() and the HTML heading's sources
// both build on.
std::string share_text(const summary_session& session) {
  // No total: --duration alone.
  const std::string total = session.total_runs > 0 ? counted(session.total_runs, "run", "runs")
                                                   : std::string("runs for a duration");
  return session.share.count > 1 ? "slice " + slice_text(session.share) + " of " + total
                                 : "a session of " + total + " unsliced";
}

// Whether two summaries are slices of one total. Whole sessions merge
// whatever their numbers of runs; a slice only with the other slices of its
// total, whose runs are numbered apart from its own.
bool sliced_alike(const summary_session& a, const summary_session& b) {
  // Two unsliced sessions pass here before their totals are looked at, so 100 runs and 500 runs
  // may merge.
  if (a.share.count == 1 && b.share.count == 1) return true;
  // Slices 1/4 and 2/4 of 1000 runs belong together. 1/4 and 2/3 do not, nor do 1/4 of 1000 and
  // 2/4 of 2000, since their run numbers were dealt out differently.
  return a.share.count == b.share.count && a.total_runs == b.total_runs;
}

// Reads the planned runs of `all`, so merged_context() must have put the whole total there first
// when slices are missing.
std::string merged_heading(const std::vector<summary_session>& sessions, const std::vector<series>& all,
                           bool forced_commands) {
  const summary_session& first = sessions.front();
  // The largest plan, not the sum: a preloaded and a native series of 100 runs are 100 runs to the
  // reader, not 200.
  long long planned = 0;
  for (const auto& each : all) planned = std::max(planned, each.planned);
  // Their native runs (`ctest --compare`) are no case of their own.
  const auto cases = std::count_if(all.begin(), all.end(), [](const series& each) { return each.preloaded; });
  heading_facts facts;
  facts.runs = counted(static_cast<long long>(sessions.size()), "summary", "summaries") +
               " merged: " + counted(planned, "run", "runs");
  if (first.each_test) facts.cases = of_each_case(cases, first.suite);
  facts.command = first.command;
  // Commands differ here only under --force, as refusal() stops such a merge otherwise. The
  // heading names the first one and says that there were others.
  if (forced_commands) facts.other_commands = " and other commands";
  facts.compare = first.compare;
  facts.timeout_seconds = first.timeout_seconds;
  return session_heading(facts);
}

}  // namespace

// Settings come from the first session, which refusal() has found the others to match unless
// --force let them through. Hosts, versions and the start are gathered from them all.
html_heading merged_html_heading(const std::vector<summary_session>& sessions) {
  const summary_session& first = sessions.front();
  html_heading heading;
  // Sets, so that three slices from two hosts name each host once, in sorted order.
  std::set<std::string> hosts, versions;
  for (const auto& each : sessions) {
    hosts.insert(each.host);
    versions.insert(each.version);
    // Starts are compared as text and the smallest is kept. A session without one is passed over,
    // or its empty string would sort before every real start.
    if (!each.started.empty() && (heading.started.empty() || each.started < heading.started))
      heading.started = each.started;
    heading.sources.push_back(each.path + ": " + share_text(each) + ", on " + each.host +
                              (each.started.empty() ? "" : ", started " + each.started) + ", took " +
                              duration_text(each.elapsed_seconds));
  }
  // One loop joins both sets with commas; comparing the pointer tells which field the result goes
  // to.
  for (const auto* names : {&hosts, &versions}) {
    std::string joined;
    for (const auto& name : *names) joined += (joined.empty() ? "" : ", ") + name;
    (names == &hosts ? heading.host : heading.version) = joined;
  }
  heading.version += std::string(" (merged by ") + tulve_version + ")";
  // Several sessions have no single elapsed time, so the field keeps its default and the times
  // stand in the source lines above.
  if (sessions.size() == 1) heading.elapsed_seconds = first.elapsed_seconds;
  // A limit of zero means that there was none, and is shown as "off".
  const auto seconds = [](double value) { return value > 0 ? duration_text(value) : std::string("off"); };
  heading.settings.emplace_back("--runs", first.total_runs > 0 ? std::to_string(first.total_runs) : "none");
  if (first.share.count > 1) heading.settings.emplace_back("slices", std::to_string(first.share.count));
  heading.settings.emplace_back("--timeout", seconds(first.timeout_seconds));
  heading.settings.emplace_back("--deadlock-after", seconds(first.deadlock_after_seconds));
  if (first.compare) heading.settings.emplace_back("--compare", "yes");
  // A suite is shown as ctest even when each_test is set too, so the two settings do not both
  // appear.
  if (first.suite) {
    heading.settings.emplace_back("ctest", "yes");
  } else if (first.each_test) {
    heading.settings.emplace_back("--each-test", "yes");
  }
  if (!first.expect_stdout.empty()) heading.settings.emplace_back("--expect-stdout", first.expect_stdout);
  if (first.expect_exit) heading.settings.emplace_back("--expect-exit", std::to_string(*first.expect_exit));
  if (!first.check.empty()) heading.settings.emplace_back("--check", first.check);
  heading.deadlock_after_seconds = first.deadlock_after_seconds;
  return heading;
}

namespace {

// What the command line asked for. An empty junit_file or html_file means that the file is not
// wanted.
struct merge_request {
  bool force = false;
  std::string junit_file;
  std::string html_file;
  std::vector<std::string> files;
};

// Returns an exit status when the command line is not one to merge with.
std::optional<int> parse_merge_options(int argc, char** argv, merge_request& request) {
  // Makes an option handler that stores its value in the given string. It holds a reference, so
  // the string must outlive the parsing; those in `request` belong to the caller and do.
  const auto path_of = [](std::string& into) {
    return [&into](const char* value) -> failure {
      into = value;
      return std::nullopt;
    };
  };
  const subcommand merge{"merge",
                         merge_usage,
                         {{"force", false,
                           [&](const char*) -> failure {
                             request.force = true;
                             return std::nullopt;
                           }},
                          {"junit", true, path_of(request.junit_file)},
                          {"html", true, path_of(request.html_file)}}};
  if (const auto status = read_subcommand_line(merge, argc, argv, request.files)) return status;
  // No files is a usage error here, which spares the later steps the case of an empty list of
  // sessions.
  if (request.files.empty()) return usage_error(merge, "no summary files given");
  return std::nullopt;
}

}  // namespace

// Goes by the count and total of the first session. With slices 1 and 3 of 4 given, `present` is
// {1, 3} and the result {2, 4}, in rising order.
std::vector<long long> missing_slices(const std::vector<summary_session>& sessions) {
  const summary_session& first = sessions.front();
  std::set<long long> present;
  for (const auto& each : sessions) {
    // Others were merged all the same (--force); the first's slices are
    // the ones named.
    if (each.share.count == first.share.count && each.total_runs == first.total_runs)
      present.insert(each.share.index);
  }
  std::vector<long long> missing;
  // The count comes from a file and may be huge. Stopping at 1000 missing slices bounds both the
  // list and the loop, which can pass over no more present slices than there are sessions.
  for (long long k = 1; k <= first.share.count && missing.size() < 1000; ++k) {
    if (present.count(k) == 0) missing.push_back(k);
  }
  return missing;
}

std::string missing_slices_text(const std::vector<summary_session>& sessions) {
  const std::vector<long long> missing = missing_slices(sessions);
  const long long count = sessions.front().share.count;
  // As many missing as there are slices means that none was recognised, and a list of them all
  // would tell the reader nothing.
  if (missing.empty() || missing.size() >= static_cast<size_t>(count)) return {};
  std::string list;
  for (const long long k : missing) list += (list.empty() ? "" : ", ") + std::to_string(k);
  return "slice" + std::string(missing.size() > 1 ? "s " : " ") + list + " of " + std::to_string(count);
}

// The checks run from the most basic to the most particular, and the first that fails gives the
// message. `first` may be `later` itself, with `earlier` empty: then the format version is the one
// check that can fail.
failure refusal(const summary_session& first, const summary_session& later,
                const std::vector<summary_session>& earlier) {
  if (!readable_version(later.format_version))
    return later.path + ": summary format version " + std::to_string(later.format_version) +
           ", but this pthreads-tulve (" + tulve_version + ") reads versions " +
           std::to_string(summary_oldest_version) + " to " + std::to_string(summary_format_version);
  if (later.command != first.command)
    return later.path + " is a summary of another command: " + shell_words(later.command) + " (" +
           first.path + ": " + shell_words(first.command) + ")";
  if (const failure difference = judged_differently(first, later))
    return later.path + " judged its runs otherwise than " + first.path + ": " + *difference;
  // Mixing slices of different totals could repeat some run numbers and leave others out, so the
  // message names both shares.
  if (!earlier.empty() && !sliced_alike(earlier.front(), later))
    return later.path + " is " + share_text(later) + ", but " + earlier.front().path + " is " +
           share_text(earlier.front()) + ": their runs would count twice or not at all";
  for (const auto& each : earlier) {
    // Catches the same file given twice, or a copy of it under another name, for whole sessions as
    // well as slices.
    if (each.session == later.session)
      return later.path + " is the summary of the same session as " + each.path +
             ": its runs would count twice";
    // A slice that was run again is another session, so the test above lets it through, yet it
    // covers the same share of the total. Count and total are compared too, since --force may have
    // let in slices of another total.
    if (later.share.count > 1 && each.share.index == later.share.index &&
        each.share.count == later.share.count && each.total_runs == later.total_runs)
      return later.path + " is slice " + slice_text(later.share) + " again (as " + each.path +
             "): its runs would count twice";
  }
  return std::nullopt;
}

// Each file is read into `all` before it is judged, so after a failure `all` may hold runs of the
// refused file and neither vector is fit for use.
failure read_summaries(const std::vector<std::string>& files, bool keep_records, bool force, const char* verb,
                       std::vector<series>& all, std::vector<summary_session>& sessions) {
  for (const auto& path : files) {
    summary_session session;
    // A failure reported by the reader ends the merge even with --force, which turns just the
    // refusals below into warnings.
    if (failure failed = read_summary(path, all, keep_records, force, session)) return failed;
    // The first file has nothing before it and is compared with itself, which leaves its format
    // version to be checked.
    if (const failure why = refusal(sessions.empty() ? session : sessions.front(), session, sessions)) {
      if (!force) return *why + "; --force " + verb + " them all the same";
      warning(*why);
    }
    sessions.push_back(std::move(session));
  }
  return std::nullopt;
}

namespace {

// No CI gate passes on runs that never were: a session interrupted
// before a run of it ended.
bool no_run_ended(const std::vector<series>& all) {
  // True for an empty list as well, so a merge without any series does not count as passed.
  return std::all_of(all.begin(), all.end(), [](const series& each) { return each.finished() == 0; });
}

// Why each stopped: once when they all stopped alike, as the slices of
// one session with one budget most often do; otherwise by file.
std::vector<std::string> merged_stop_lines(const std::vector<summary_session>& sessions) {
  std::vector<std::string> stops, lines;
  for (const auto& each : sessions) stops.push_back(stop_line(each.stop));
  // When the lines are equal, one stands for all without a file name, and equal empty lines give
  // nothing.
  if (std::all_of(stops.begin(), stops.end(),
                  [&](const std::string& line) { return line == stops.front(); })) {
    if (!stops.front().empty()) lines.push_back(stops.front());
    return lines;
  }
  // Where they differ, a session with nothing to say is left out and the others are named by file,
  // so the reader sees which of them stopped early.
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (!stops[i].empty()) lines.push_back(sessions[i].path + ": " + stops[i]);
  }
  return lines;
}

// What the summary of the merged sessions says besides the counts of
// `all`, whose planned runs it sets as the merge shows them.
summary_context merged_context(const std::vector<summary_session>& sessions, std::vector<series>& all) {
  // The order of steps matters: the planned runs are set before the heading reads them, and the
  // word for a case before the note on disabled tests uses it.
  const summary_session& first = sessions.front();
  const bool forced_commands =
      std::any_of(sessions.begin(), sessions.end(),
                  [&](const summary_session& each) { return each.command != first.command; });
  summary_context context;
  context.timeout_seconds = first.timeout_seconds;
  std::set<std::string> directories;
  for (const auto& each : sessions) {
    context.interrupted = context.interrupted || each.interrupted;
    context.stacks_missing_gdb = context.stacks_missing_gdb || each.stacks_missing_gdb;
    // The host is part of the key, since the same path on two machines is two directories.
    if (!each.log_directory.empty()) directories.insert(each.host + ":" + each.log_directory);
  }
  const std::vector<long long> missing = missing_slices(sessions);
  // Slices of one total: the runs row says how many of it were merged.
  if (first.share.count > 1 && first.total_runs > 0 && !missing.empty() &&
      missing.size() < static_cast<size_t>(first.share.count)) {
    // With two of four slices of 1000 runs merged, each series is now planned at 1000, so the runs
    // that did end are shown against the whole total. A total of 0, for a duration alone, is left
    // out above, as it would erase the plan.
    for (auto& each : all) each.planned = first.total_runs;
  }
  context.command = merged_heading(sessions, all, forced_commands);
  context.stop_lines = merged_stop_lines(sessions);
  for (const auto& each : sessions) {
    if (each.in_progress)
      context.notes.push_back(
          each.path +
          ": written while its session was going (still running, or killed): the runs up to then");
  }
  if (!directories.empty()) {
    // With several directories this is the first in sorted order; the heading then speaks of them
    // in general, and the notes below say where each session's logs are.
    context.log_directory = *directories.begin();
    context.logs_heading = directories.size() == 1
                               ? "logs kept in " + *directories.begin() + ":"
                               : "logs kept in the slices' log directories, named by run:";
  }
  if (const std::string slices = missing_slices_text(sessions); !slices.empty())
    context.notes.push_back("not merged: " + slices);
  if (first.suite) context.case_word = "test";
  if (first.each_test && !first.disabled_tests.empty())
    context.notes.push_back(disabled_note(first.disabled_tests, context.case_word));
  if (directories.size() > 1) {
    for (const auto& each : sessions) {
      if (each.log_directory.empty()) continue;
      context.notes.push_back("logs of " + each.path + ": " + each.host + ":" + each.log_directory);
    }
  }

  if (no_run_ended(all)) context.notes.push_back("no run ended: nothing passed");
  return context;
}

}  // namespace

// Options and summaries are dealt with first, and the output files are opened after the ending is
// made up but before it is written, so a path that cannot be opened is reported before the summary
// appears.
int run_merge(int argc, char** argv) {
  set_message_voice("pthreads-tulve: merge");
  merge_request request;
  if (const auto status = parse_merge_options(argc, argv, request)) return *status;

  // Everything is read and checked before anything is written.
  std::vector<series> all;
  std::vector<summary_session> sessions;
  // Records of single runs are kept just for JUnit, which writes a test case for each; the other
  // outputs do without them.
  if (const failure failed =
          read_summaries(request.files, !request.junit_file.empty(), request.force, "merges", all, sessions))
    return error(*failed);
  const summary_session& first = sessions.front();
  const summary_context context = merged_context(sessions, all);
  html_heading page = merged_html_heading(sessions);
  page.command_line = {"pthreads-tulve"};
  // argv[0] is "merge", so the line reads "pthreads-tulve merge" and then the arguments as given.
  page.command_line.insert(page.command_line.end(), argv, argv + argc);
  page.report_path = request.html_file;
  ending the_end = summary_ending_of(all, context, page);
  // An ending without failures has status 0 even if nothing ran, and a gate must not pass on that.
  if (the_end.status == 0 && no_run_ended(all)) the_end.status = 1;
  html_file html;
  if (!request.html_file.empty()) {
    if (const failure failed = html.open(request.html_file)) return error(*failed);
  }
  if (!request.junit_file.empty()) {
    if (const failure failed = open_junit_file(request.junit_file, the_end.junit_fd)) return error(*failed);
  }
  the_end.junit_file = request.junit_file;
  the_end.junit.suite_name = std::filesystem::path(first.command.front()).filename().string();
  // The sum of the sessions' times, not the time from first start to last end: two slices of 60
  // seconds side by side give 120. write_junit() uses it when there is a single series.
  for (const auto& each : sessions) the_end.junit.elapsed_seconds += each.elapsed_seconds;
  // The ending keeps a pointer to this local object, so it must be written before this function
  // returns.
  the_end.html = &html;
  return write_ending(the_end);
}

}  // namespace tulve_tool
