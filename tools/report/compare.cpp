/*
 * Compares two sides of session summaries and turns the difference into a text report, an exit
 * status and, when asked, an HTML page. run_compare parses the command line, has read_side reduce
 * each side's files to case_numbers, and lets sides_refusal check the two sides against each
 * other. format_comparison then writes the table of totals into one stream and passes that stream
 * to one_series or by_case, which finishes the text and chooses the status. Notes are appended
 * after that, and comparison_page reads notes and verdict back out of the finished text, so the
 * wording of the report and the phrases it looks for must change together.
 */
#include "report/compare.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>

#include "base/exit_status.h"
#include "base/io.h"
#include "base/message.h"
#include "base/series.h"
#include "base/text.h"
#include "report/ending.h"
#include "report/heading.h"
#include "report/html.h"
#include "report/merge.h"
#include "report/subcommand.h"
#include "report/summary.h"
#include "version.h"

namespace tulve_tool {
namespace {

constexpr const char* compare_usage =
    "Usage: pthreads-tulve compare [--alpha=P] [--force] BEFORE AFTER\n"
    "  or:  pthreads-tulve compare [--alpha=P] [--force] BEFORE... -- AFTER...\n"
    "Compare the failures of two sessions, before and after a change, each given\n"
    "as its summary file (--summary-json) or as the summary files of its slices,\n"
    "which are merged first. The difference is tested with Fisher's exact test.\n"
    "\n"
    "      --alpha=P      the significance level, above 0 and at most 0.5\n"
    "                       (default: 0.05)\n"
    "      --force        compare summaries of different commands or format versions\n"
    "      --html=FILE    write a self-contained HTML report of both sides to FILE\n"
    "  -h, --help         display this help and exit\n"
    "\n"
    "Options go before the --, which parts the sessions when either has more than\n"
    "one summary file.\n"
    "\n"
    "Exit status: 0 when AFTER has significantly fewer failures (and, with\n"
    "--each-test, no case has significantly more), 1 when that is not shown, 2\n"
    "when AFTER or any case of it fails significantly more, 125 when a summary\n"
    "cannot be read or the summaries may not be compared (nothing is written\n"
    "then).\n"
    "See pthreads-tulve(1).\n";

// A signature is the crash helper's text; one line of it, of a length a
// terminal takes.
std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  constexpr size_t most = 100;
  if (text.size() > most) {
    // With a two-byte character in bytes 99 and 100, text[100] is a continuation byte, so the cut
    // moves back to 99 and the character is dropped whole. The dots come on top, so a shortened
    // line has at most 103 bytes.
    size_t cut = most;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "...";
  }
  return text;
}

}  // namespace

namespace {

// One case seen from both sides. The pointers borrow from the cases vectors of the two
// side_numbers, which must stay alive and unchanged while pairs are in use. At least one pointer
// is set: test() reads after whenever before is null.
struct case_pair {
  const case_numbers* before = nullptr;
  const case_numbers* after = nullptr;
  const std::string& test() const { return before != nullptr ? before->test : after->test; }
  // A summary without --each-test, compared with --force, is one case of
  // the whole command.
  std::string label() const { return test().empty() ? "(the whole command)" : test(); }
  // An absent side counts as no failures. by_case uses the sum only to order its rows, not to test
  // anything.
  long long failures() const {
    return (before != nullptr ? before->failures : 0) + (after != nullptr ? after->failures : 0);
  }
};

// Every case present on either side, in the order of the side before and
// then of the cases new after.
std::vector<case_pair> pair_cases(const side_numbers& before, const side_numbers& after) {
  std::vector<case_pair> pairs;
  // Maps a test name to its index in pairs, not to an address, because pairs may move its elements
  // as it grows. Cases A, B before and B, C after give (A, none), (B, B), (none, C).
  std::map<std::string, size_t> at;
  for (const auto& each : before.cases) {
    at.emplace(each.test, pairs.size());
    pairs.push_back({&each, nullptr});
  }
  for (const auto& each : after.cases) {
    if (const auto found = at.find(each.test); found != at.end()) {
      pairs[found->second].after = &each;
    } else {
      pairs.push_back({nullptr, &each});
    }
  }
  return pairs;
}

// "before 0 of 10, after 9 of 10: more failures after (p = 0.00054)", or
// why nothing is tested.
std::string tested_line(long long failures_before, long long runs_before, long long failures_after,
                        long long runs_after, double alpha, comparison* tested = nullptr) {
  const std::string counts = "before " + std::to_string(failures_before) + " of " +
                             std::to_string(runs_before) + ", after " + std::to_string(failures_after) +
                             " of " + std::to_string(runs_after) + ": ";
  // Both early returns leave *tested as the caller made it, so a caller that passes one must start
  // it from a default comparison. A case with no runs on a side, or no failure on either, is thus
  // reported but adds no test result.
  if (runs_before == 0 || runs_after == 0)
    return counts + "no runs " + (runs_before == 0 ? "before" : "after") + ", nothing to compare";
  if (failures_before == 0 && failures_after == 0) return counts + "no failure on either side";
  const comparison found = compare_rates(failures_before, runs_before, failures_after, runs_after, alpha);
  if (tested != nullptr) *tested = found;
  return counts + verdict_text(found, alpha);
}

// The rows of a case's kinds present on either side, the most frequent
// first, each tested against the runs of its case on its side.
void kind_rows(std::ostream& out, const case_numbers& before, const case_numbers& after, double alpha,
               const std::string& indent) {
  // operator[] makes a pair of null pointers for a new id, so a kind seen on one side only keeps
  // null for the other. The map also puts the kinds in order of id, which the stable sort below
  // keeps between equal counts.
  std::map<std::string, std::pair<const kind_count*, const kind_count*>> joined;
  for (const auto& each : before.kinds) joined[each.id].first = &each;
  for (const auto& each : after.kinds) joined[each.id].second = &each;
  struct kind_row {
    const kind_count* named;
    long long before, after;
  };
  std::vector<kind_row> rows;
  for (const auto& [id, pair] : joined) {
    // A kind on both sides is shown with the signature from before. A missing side counts as 0
    // runs, so a kind that is new after is still tested, as 0 of all the runs before.
    rows.push_back({pair.first != nullptr ? pair.first : pair.second, pair.first ? pair.first->runs : 0,
                    pair.second ? pair.second->runs : 0});
  }
  // Ordered by the runs of both sides together: a kind with 5 before and 0 after comes ahead of
  // one with 1 before and 2 after.
  std::stable_sort(rows.begin(), rows.end(), [](const kind_row& a, const kind_row& b) {
    return a.before + a.after > b.before + b.after;
  });
  for (const auto& each : rows) {
    // The rate is over all runs of the case, not over its failures: a kind seen in 3 of 20 runs is
    // 3 of 20 even when 8 runs failed. No comparison is passed on to be filled, so what a kind
    // shows never changes the exit status.
    out << indent << each.named->id << "  " << one_line(each.named->signature) << '\n'
        << indent << "  " << tested_line(each.before, before.runs, each.after, after.runs, alpha) << '\n';
  }
}

// The totals in the table take in the cases found on one side only, while the headline of by_case
// leaves them out. With A and B at 10 runs each before and only A at 10 after, the table shows 20
// and 10 runs, but the headline tests 10 against 10.
long long total_runs(const side_numbers& side) {
  long long total = 0;
  for (const auto& each : side.cases) total += each.runs;
  return total;
}

long long total_failures(const side_numbers& side) {
  long long total = 0;
  for (const auto& each : side.cases) total += each.failures;
  return total;
}

// One case without known kinds makes the whole side unknown. A side with no cases counts as known.
bool kinds_known(const side_numbers& side) {
  return std::all_of(side.cases.begin(), side.cases.end(),
                     [](const case_numbers& each) { return each.kinds_known; });
}

// Without --each-test: one series a side, and its kinds.
compare_text one_series(const case_numbers& before, const case_numbers& after, double alpha,
                        std::ostringstream& out) {
  // The status starts as exit_not_shown, so the early returns below, where nothing can be tested,
  // end with 1 and not with success.
  compare_text result;
  const auto first = [](const case_numbers& side) {
    return side.first_failure ? "run " + std::to_string(*side.first_failure) : std::string("-");
  };
  table_row(out, "first failure", {first(before), first(after)});

  out << '\n';
  if (before.runs == 0 || after.runs == 0) {
    out << "no runs " << (before.runs == 0 ? "before" : "after") << ": nothing to compare\n";
    result.text = out.str();
    return result;
  }
  if (before.failures == 0 && after.failures == 0) {
    out << "no failure on either side: nothing to compare\n"
        << no_failure_sentence(before.runs, "", "before") << '\n'
        << no_failure_sentence(after.runs, "", "after") << '\n';
    result.text = out.str();
    return result;
  }
  const comparison overall = compare_rates(before.failures, before.runs, after.failures, after.runs, alpha);
  out << verdict_text(overall, alpha) << '\n';
  // The check above has ruled out two sides without failures, so this prints at most one sentence,
  // for the side that had none.
  for (const auto* side : {&before, &after}) {
    if (side->failures == 0)
      out << no_failure_sentence(side->runs, "", side == &before ? "before" : "after") << '\n';
  }
  // Only a significant difference leaves exit_not_shown. A lower rate after that alpha does not
  // bear out still gives 1.
  result.status = overall.found == change::fewer  ? exit_fewer_after
                  : overall.found == change::more ? exit_more_after
                                                  : exit_not_shown;

  // read_side empties the kinds of a case it does not know, so this note appears only when the
  // other side has kinds to show. With none on either side there is nothing to leave out, and
  // nothing is said.
  if (!before.kinds_known || !after.kinds_known) {
    if (!before.kinds.empty() || !after.kinds.empty())
      out << "\nnot compared by kind: a summary " << (!before.kinds_known ? "before" : "after")
          << " with failures has no kinds (written by an older pthreads-tulve?)\n";
  } else if (!before.kinds.empty() || !after.kinds.empty()) {
    out << "\nby kind:\n";
    kind_rows(out, before, after, alpha, "  ");
  }
  result.text = out.str();
  return result;
}

std::string joined_names(const std::vector<std::string>& names) {
  std::string text;
  // The comma depends on the text so far being nonempty, which holds from the second name on
  // because label() never returns an empty string.
  for (const auto& each : names) text += (text.empty() ? "" : ", ") + each;
  return text;
}

// With --each-test: every case present on either side, each tested on its
// own; the headline over the cases on both sides. A case on one side only
// is named, and left out of the headline: a case removed is no fix of it.
compare_text by_case(const side_numbers& before, const side_numbers& after, double alpha,
                     std::ostringstream& out) {
  compare_text result;
  const std::vector<case_pair> pairs = pair_cases(before, after);
  // These sums cover only the cases present on both sides, so adding or removing a case cannot
  // pass for a change in the failure rate.
  long long both = 0, runs_before = 0, runs_after = 0, failures_before = 0, failures_after = 0;
  std::vector<std::string> worse, one_side;
  // tested and lines run parallel to pairs, index for index. A case that is not tested keeps its
  // default comparison, which the status and the sort below read like any other.
  std::vector<comparison> tested(pairs.size());
  std::vector<std::string> lines(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    const case_pair& each = pairs[i];
    // A case on one side gets a line and a mention but no test, and continue keeps it out of the
    // sums.
    if (each.before == nullptr || each.after == nullptr) {
      const case_numbers& only = each.before != nullptr ? *each.before : *each.after;
      lines[i] = std::string(each.before != nullptr ? "before" : "after") +
                 " only: " + std::to_string(only.failures) + " of " + std::to_string(only.runs) +
                 " failed, not compared";
      one_side.push_back(each.label());
      continue;
    }
    ++both;
    runs_before += each.before->runs;
    runs_after += each.after->runs;
    failures_before += each.before->failures;
    failures_after += each.after->failures;
    lines[i] = tested_line(each.before->failures, each.before->runs, each.after->failures, each.after->runs,
                           alpha, &tested[i]);
    if (tested[i].found == change::more) worse.push_back(each.label());
  }

  out << '\n';
  // The word is "test" only when both sides come from suites; a mix of the two says "case".
  const std::string noun = before.suite && after.suite ? "test" : "case";
  const std::string over = "over the " + counted(both, noun, noun + "s") + " on both sides";
  // Keeps its default when none of the branches below can test the whole. The status then rests on
  // the single cases alone.
  comparison overall;
  if (both == 0) {
    out << "no " << noun << " on both sides: nothing to compare\n";
  } else if (runs_before == 0 || runs_after == 0) {
    out << "no runs " << (runs_before == 0 ? "before" : "after") << " " << over << ": nothing to compare\n";
  } else if (failures_before == 0 && failures_after == 0) {
    out << "no failure on either side " << over << ": nothing to compare\n"
        << no_failure_sentence(runs_before, "", "before") << '\n'
        << no_failure_sentence(runs_after, "", "after") << '\n';
  } else {
    overall = compare_rates(failures_before, runs_before, failures_after, runs_after, alpha);
    out << verdict_text(overall, alpha) << " " << over << '\n';
  }
  if (!worse.empty())
    out << "more failures after in " << counted(static_cast<long long>(worse.size()), noun, noun + "s")
        << ": " << joined_names(worse) << '\n';
  if (!one_side.empty()) out << "on one side only, not compared: " << joined_names(one_side) << '\n';
  // A single worse case outweighs a better whole. If the headline shows fewer failures, but one
  // case went from 0 of 20 to 15 of 20, the status is exit_more_after and not exit_fewer_after.
  result.status = !worse.empty() || overall.found == change::more ? exit_more_after
                  : overall.found == change::fewer                ? exit_fewer_after
                                                                  : exit_not_shown;

  // The cases that fail more after first, then the most failing.
  std::vector<size_t> order(pairs.size());
  // Sorts indices and leaves pairs in place, since tested and lines are looked up by the same
  // index.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A case that is significantly worse with 9 failures comes before one with 30 failures that is
  // not. Ties keep the order of pair_cases.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const bool a_worse = tested[a].found == change::more, b_worse = tested[b].found == change::more;
    if (a_worse != b_worse) return a_worse;
    return pairs[a].failures() > pairs[b].failures();
  });
  // Decided once for the whole report: a single case with unknown kinds on either side drops the
  // kind rows of every case, and the note at the end says so.
  const bool known = kinds_known(before) && kinds_known(after);
  out << "\nby " << noun << ":\n";
  for (const size_t i : order) {
    const case_pair& each = pairs[i];
    out << "  " << each.label() << "\n    " << lines[i] << '\n';
    if (known && each.before != nullptr && each.after != nullptr &&
        (!each.before->kinds.empty() || !each.after->kinds.empty()))
      kind_rows(out, *each.before, *each.after, alpha, "    ");
  }
  if (!known)
    out << "\nnot compared by kind: a summary " << (!kinds_known(before) ? "before" : "after")
        << " with failures has no kinds (written by an older pthreads-tulve?)\n";
  result.text = out.str();
  return result;
}

}  // namespace

compare_text format_comparison(const side_numbers& before, const side_numbers& after, double alpha,
                               const std::string& heading) {
  // The table goes in first, and by_case or one_series writes on in the same stream and returns
  // all of its text. Neither may start a stream of its own, or the heading and the totals would be
  // lost.
  std::ostringstream out;
  out << "pthreads-tulve: " << heading << '\n';
  table_row(out, "", {"before", "after"});
  // One side with --each-test is enough. The other side's single series, named "", then becomes a
  // case of its own that finds no partner among the named ones.
  const bool each_test = before.each_test || after.each_test;
  if (each_test)
    table_row(out, before.suite && after.suite ? "tests" : "cases",
              {std::to_string(before.cases.size()), std::to_string(after.cases.size())});
  const long long runs_before = total_runs(before), runs_after = total_runs(after);
  const long long failures_before = total_failures(before), failures_after = total_failures(after);
  table_row(out, "runs", {std::to_string(runs_before), std::to_string(runs_after)});
  table_row(out, "failures", {std::to_string(failures_before), std::to_string(failures_after)});
  table_row(out, "failure rate",
            {failure_rate_text(failures_before, runs_before), failure_rate_text(failures_after, runs_after)});
  if (each_test) return by_case(before, after, alpha, out);
  // Stands in for a side without cases. Its 0 runs lead one_series to answer that there is nothing
  // to compare, where front() on an empty vector would be undefined.
  static const case_numbers none;
  return one_series(before.cases.empty() ? none : before.cases.front(),
                    after.cases.empty() ? none : after.cases.front(), alpha, out);
}

namespace {

struct compare_request {
  double alpha = 0.05;
  bool force = false;
  std::string html_file;
  std::vector<std::string> before, after;
};

// Returns an exit status when the command line is not one to compare with.
std::optional<int> parse_compare_options(int argc, char** argv, compare_request& request) {
  // The option handlers write straight into request through references, so a line that is refused
  // later may already have changed it. The caller uses request only when no status comes back.
  const subcommand compare{"compare",
                           compare_usage,
                           {{"alpha", true,
                             [&](const char* value) -> failure {
                               char* end = nullptr;
                               // strtod reports a value out of range only through errno and does
                               // not clear it on success, so an old error would otherwise refuse a
                               // good number.
                               errno = 0;
                               const double alpha = std::strtod(value, &end);
                               // Refuses text that is no number (end has not moved), text after
                               // the number such as "0.05x", and values out of range. The range
                               // test is written as a negated condition so that "nan", which fails
                               // every comparison, is refused too.
                               if (end == value || *end != '\0' || errno != 0 || !(alpha > 0 && alpha <= 0.5))
                                 return "invalid --alpha: '" + std::string(value) +
                                        "' (above 0, at most 0.5)";
                               request.alpha = alpha;
                               return std::nullopt;
                             }},
                            {"force", false,
                             [&](const char*) -> failure {
                               request.force = true;
                               return std::nullopt;
                             }},
                            {"html", true, [&](const char* value) -> failure {
                               request.html_file = value;
                               return std::nullopt;
                             }}}};
  // The -- parts the sessions, so it is found before getopt would take it
  // for the end of the options.
  int parting = argc;
  // Only the first -- parts the sides; a second one would be taken as a file name after. With
  // none, parting stays at argc and the whole line is read as options and files.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      parting = i;
      break;
    }
  }
  std::vector<std::string> left;
  // Passing parting as the argument count hides everything from the -- on. Words after it are
  // therefore taken as files even when they begin with a dash.
  if (const auto status = read_subcommand_line(compare, parting, argv, left)) return status;
  if (parting < argc) {
    request.before = std::move(left);
    request.after.assign(argv + parting + 1, argv + argc);
    if (request.before.empty()) return usage_error(compare, "no summary before the --");
    if (request.after.empty()) return usage_error(compare, "no summary after the --");
  } else {
    // Without a -- only two files are clear: of three, the middle one could belong to either side.
    if (left.size() != 2)
      return usage_error(compare, left.size() < 2
                                      ? "give two summary files, BEFORE and AFTER"
                                      : "more than two summary files: part them as BEFORE... -- AFTER...");
    request.before = {left[0]};
    request.after = {left[1]};
  }
  return std::nullopt;
}

// One side in three forms: the sessions for checks, notes and headings, every series for the HTML
// page, and the reduced numbers for the text report.
struct side {
  std::vector<summary_session> sessions;
  std::vector<series> all;
  side_numbers numbers;
};

// One side's summaries merged as merge merges them: a refusal or an
// error when they cannot be read and joined.
failure read_side(const std::vector<std::string>& files, bool force, side& into) {
  if (failure failed = read_summaries(files, false, force, "compares", into.all, into.sessions))
    return failed;
  // One session with --each-test makes the side one of cases, whereas suite needs every session to
  // be a suite.
  into.numbers.each_test = std::any_of(into.sessions.begin(), into.sessions.end(),
                                       [](const summary_session& each) { return each.each_test; });
  into.numbers.suite = std::all_of(into.sessions.begin(), into.sessions.end(),
                                   [](const summary_session& each) { return each.suite; });
  // The series under the library: one, or one a case. Native runs are the
  // baseline of --compare, not a side of the change.
  for (const auto& each : into.all) {
    if (!each.preloaded) continue;
    case_numbers numbers;
    numbers.test = each.test;
    numbers.runs = each.judged();
    numbers.failures = each.not_passed();
    numbers.first_failure = each.first_failure;
    // Counts the failing runs that some kind accounts for, to be held against the case's failures
    // after the loop.
    long long with_kind = 0;
    for (const failure_kind* kind : each.kinds_by_frequency()) {
      // A slow run's kind is no failure's.
      if (!is_failure(kind->verdict)) continue;
      numbers.kinds.push_back(
          {kind->id, std::string(outcome_id(kind->verdict)), kind->signature, kind->runs, kind->first_run});
      with_kind += kind->runs;
    }
    // Failing runs of no kind: a summary written before runs had kinds.
    numbers.kinds_known = with_kind == numbers.failures;
    // Partial kinds are dropped and not shown. If 5 runs failed and the kinds account for 3,
    // testing those 3 would understate how often each kind came up.
    if (!numbers.kinds_known) numbers.kinds.clear();
    into.numbers.cases.push_back(std::move(numbers));
  }
  return std::nullopt;
}

// Between the sides, what merge would refuse but the slices: the same
// slice of each side is no double count.
failure sides_refusal(const std::vector<summary_session>& before, const std::vector<summary_session>& after) {
  // front() needs a session on each side; parse_compare_options has already refused a side without
  // files. Comparing the first of each is enough, as read_summaries has joined the sessions within
  // a side.
  if (failure why = refusal(before.front(), after.front(), {})) return why;
  // Every pair is checked, since any slice may have been given on both sides. The same runs would
  // then count before and after and hide a difference.
  for (const auto& a : after) {
    for (const auto& b : before) {
      if (a.session == b.session)
        return a.path + " is the summary of the same session as " + b.path + ", on the other side";
    }
  }
  return std::nullopt;
}

// What the HTML report's heading says of the sides, and of the text's
// report: its notes as they are, and its verdict over the whole.
html_heading comparison_page(const std::vector<summary_session>& before,
                             const std::vector<summary_session>& after, const compare_text& report) {
  html_heading page;
  page.version = tulve_version;
  for (const auto* each : {&before, &after}) {
    for (const auto& session : *each)
      page.sources.push_back(std::string(each == &before ? "before: " : "after: ") + session.path + ", on " +
                             session.host + (session.started.empty() ? "" : ", started " + session.started) +
                             ", version " + session.version);
  }
  // A note runs from after its newline up to the next one. The search goes on from at + 1, so the
  // newline that ends one note can also begin the next.
  const size_t notes = report.text.find("\nnote: ");
  for (size_t at = notes; at != std::string::npos; at = report.text.find("\nnote: ", at + 1))
    page.notes.push_back(report.text.substr(at + 1, report.text.find('\n', at + 1) - at - 1));
  // Takes the first line that begins with one of the phrases, then stops. The lines of cases and
  // kinds are indented, so they cannot match, and the headline comes before the list of worse
  // cases.
  for (size_t at = 0; at < report.text.size() && page.verdict.empty();) {
    // find gives npos on a last line without a newline; min turns that into the end of the text,
    // and at then passes the end and stops the loop.
    const size_t end = std::min(report.text.find('\n', at), report.text.size());
    const std::string line = report.text.substr(at, end - at);
    for (const char* start : {"fewer failures after", "more failures after", "no evidence of a change",
                              "no failure on either side", "no runs "}) {
      if (line.starts_with(start)) page.verdict = line;
    }
    at = end + 1;
  }
  page.verdict_status = report.status;
  return page;
}

}  // namespace

int run_compare(int argc, char** argv) {
  set_message_voice("pthreads-tulve: compare");
  compare_request request;
  if (const auto status = parse_compare_options(argc, argv, request)) return *status;

  // Everything is read and checked before anything is written.
  side before, after;
  // The side before is read first, and the first side that fails ends the command, so only one
  // error is reported.
  for (auto [files, into] : {std::pair(&request.before, &before), std::pair(&request.after, &after)}) {
    if (const failure failed = read_side(*files, request.force, *into)) return error(*failed);
  }
  if (const failure why = sides_refusal(before.sessions, after.sessions)) {
    // With --force the refusal is still told, as a warning, and the comparison goes on.
    if (!request.force) return error(*why + "; --force compares them all the same");
    warning(*why);
  }

  // The heading and the page take command and timeouts from the first summary before. Only a
  // differing command after is named as well.
  const summary_session& first = before.sessions.front();
  heading_facts facts;
  facts.runs = "compare: " + counted(static_cast<long long>(request.before.size()), "summary", "summaries") +
               " before, " + std::to_string(request.after.size()) + " after,";
  facts.command = first.command;
  if (first.command != after.sessions.front().command)
    facts.other_commands = " and " + shell_words(after.sessions.front().command);
  facts.timeout_seconds = first.timeout_seconds;
  const std::string heading = session_heading(facts);
  compare_text report = format_comparison(before.numbers, after.numbers, request.alpha, heading);
  // Each note is a line of its own that starts with "note: ", the form comparison_page searches
  // for. They must all be added before the page is built.
  for (const auto* each : {&before, &after}) {
    for (const auto& session : each->sessions) {
      if (session.interrupted)
        report.text +=
            "note: " + session.path + " is of an interrupted session; only its runs that ended count\n";
    }
    // A slice left out is no error, its side is only smaller; but a CI job
    // that lost a slice's file should not read it as the whole.
    if (const std::string slices = missing_slices_text(each->sessions); !slices.empty())
      report.text += "note: not given " + std::string(each == &before ? "before" : "after") + ": " + slices +
                     "; only the slices given count\n";
  }
  html_file html;
  // Opened before the report is printed, so a path that cannot be opened ends the command with an
  // error and no comparison on standard output.
  if (!request.html_file.empty()) {
    if (const failure failed = html.open(request.html_file)) return error(*failed);
  }
  ending the_end;
  the_end.status = report.status;
  the_end.text = report.text;
  the_end.text_name = "the comparison";
  the_end.html = &html;
  // The page is built only when write_ending calls this, and it captures by reference. The sides,
  // the report and html must therefore live until write_ending returns, as these locals do.
  the_end.page = [&] {
    html_heading page = comparison_page(before.sessions, after.sessions, report);
    page.title = heading;
    page.command_line = {"pthreads-tulve"};
    // argv[0] is "compare", so the program's name goes in front to give the command as it was
    // typed.
    page.command_line.insert(page.command_line.end(), argv, argv + argc);
    page.settings.emplace_back("--alpha", p_text(request.alpha, 1));
    page.timeout_seconds = first.timeout_seconds;
    page.deadlock_after_seconds = first.deadlock_after_seconds;
    page.report_path = request.html_file;
    return format_html_comparison(before.all, after.all, request.alpha, page);
  };
  return write_ending(the_end);
}

}  // namespace tulve_tool
