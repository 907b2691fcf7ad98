/*
 * Summarises a suite in which each test case has a series of its own, perhaps with a native twin.
 * split_sides pairs the twins by test name, most_failing_first orders the rows, and
 * format_case_summary lays out the table. all_cases then folds the cases into one total per side,
 * which goes to format_summary with the table attached. The lists passed between these steps hold
 * pointers into the caller's vector, so that vector must stay alive and must not be resized while
 * they are in use.
 */
#include "report/case_table.h"

#include <algorithm>
#include <iomanip>
#include <map>
#include <sstream>

#include "base/text.h"

namespace tulve_tool {
namespace {

// Longer names push their row out rather than every row.
constexpr size_t widest_name = 60;

// Gives "12 of 50" while runs are outstanding, and plain "50" once the plan is met.
std::string runs_cell(const series& each) {
  std::string text = std::to_string(each.finished());
  if (each.finished() != each.planned) text += " of " + std::to_string(each.planned);
  return text;
}

// The median time of a run of the case, slow runs' time at their timeout
// among them; "-" before any has ended.
std::string median_cell(const series& each) {
  return each.times.empty() ? std::string("-") : duration_text(each.times.median());
}

}  // namespace

// The order of the tests matters: each return rules out a case that later wording would
// misdescribe. Seven passed and three failed runs give "flaky: 3 failed"; three passed and two
// slow give "passed (2 slow)".
std::string case_verdict(const series& runs) {
  if (runs.finished() == 0) return "not run";
  // Neither claims anything of the case.
  std::string unjudged;
  for (const outcome result : {outcome::slow, outcome::skipped}) {
    if (runs.count(result) > 0)
      unjudged += (unjudged.empty() ? "" : ", ") + std::to_string(runs.count(result)) + " " +
                  std::string(outcome_name(result));
  }
  // Must come before the next test, which would otherwise report a wholly skipped case as having
  // no verdict.
  if (runs.count(outcome::skipped) == runs.finished()) return "skipped";
  if (runs.judged() == 0) return "no verdict: " + unjudged;
  if (runs.not_passed() == 0) return "passed" + (unjudged.empty() ? "" : " (" + unjudged + ")");
  std::string how;
  // Walks the outcomes by number, which relies on the enumerators running from 0 to outcome_count
  // - 1 without gaps. Slow and skipped runs are listed here too, beside the real failures.
  for (int i = 0; i < outcome_count; ++i) {
    const auto result = static_cast<outcome>(i);
    if (result == outcome::passed || runs.count(result) == 0) continue;
    how += (how.empty() ? ": " : ", ") + std::to_string(runs.count(result)) + " " +
           std::string(outcome_name(result));
  }
  // One passing run is enough for "flaky". Without any, the plain "failed every run" is kept for
  // cases where no run was slow or skipped, since those did not fail.
  const char* word = runs.count(outcome::passed) > 0 ? "flaky"
                     : unjudged.empty()              ? "failed every run"
                                                     : "failed every run with a verdict";
  return word + how;
}

std::vector<const series*> most_failing_first(const std::vector<series>& cases) {
  std::vector<const series*> order;
  // The loop variable is a reference, so this is the address of the caller's element and not of a
  // temporary copy.
  for (const auto& each : cases) order.push_back(&each);
  return most_failing_first(std::move(order));
}

std::vector<const series*> most_failing_first(std::vector<const series*> order) {
  // Rates compared exactly, a/b > c/d as a*d > c*b; a case with no run
  // judged has no rate and goes last.
  std::stable_sort(order.begin(), order.end(), [](const series* a, const series* b) {
    // When just one of the two has judged runs, that one goes first.
    if ((a->judged() == 0) != (b->judged() == 0)) return b->judged() == 0;
    // 1 of 2 against 3 of 10 compares 1*10 with 3*2, so the first case leads, with no rounding and
    // no division by zero.
    const long long left = a->not_passed() * b->judged();
    const long long right = b->not_passed() * a->judged();
    if (left != right) return left > right;
    // At equal rates more failures go first, 5 of 10 before 1 of 2. Remaining ties keep their
    // incoming order, as the sort is stable.
    return a->not_passed() > b->not_passed();
  });
  return order;
}

series all_cases(const std::vector<series>& cases) {
  std::vector<const series*> all;
  for (const auto& each : cases) all.push_back(&each);
  return all_cases(all);
}

series all_cases(const std::vector<const series*>& cases) {
  series total;
  total.of_all_cases = true;
  // The first case decides the kind for the whole total, so callers should pass cases of one side.
  if (!cases.empty() && !cases.front()->preloaded) total.preloaded = false;
  for (const series* each : cases) {
    total.planned += each->planned;
    // One case that stopped early marks the total as stopped early.
    total.stopped_early = total.stopped_early || each->stopped_early;
    for (const auto& [name, count] : each->calls) total.calls[name] += count;
    total.spurious_returns += each->spurious_returns;
  }
  // The most failing cases' logs are the first listed.
  for (const series* each : most_failing_first(cases)) total.absorb(*each);
  return total;
}

// Two passes, so that a native series finds its twin whichever comes first in the input. `library`
// and `native` stay parallel: index i in both is the same test, with null where there is no native
// twin.
case_sides split_sides(const std::vector<series>& cases) {
  case_sides sides;
  std::map<std::string, size_t> at;
  for (const auto& each : cases) {
    if (!each.preloaded) continue;
    // emplace keeps the first entry for a repeated test name, so a native twin is attached to the
    // first library series of that name.
    at.emplace(each.test, sides.library.size());
    sides.library.push_back(&each);
  }
  sides.native.assign(sides.library.size(), nullptr);
  for (const auto& each : cases) {
    if (each.preloaded) continue;
    if (const auto found = at.find(each.test); found != at.end()) {
      sides.native[found->second] = &each;
    } else {
      // Native runs alone, of a merge whose other summaries are missing.
      sides.library.push_back(&each);
      // Keeps both lists the same length, which the index-based pairing depends on.
      sides.native.push_back(nullptr);
    }
  }
  // Looks for an actual pair: native series standing alone in `library` do not turn on the
  // comparison columns.
  for (const series* each : sides.native) sides.compared = sides.compared || each != nullptr;
  return sides;
}

std::string disabled_note(const std::vector<std::string>& disabled, const std::string& noun) {
  constexpr size_t named = 5;
  std::string names;
  // With seven disabled tests, five are named and "and 2 more" follows.
  for (size_t i = 0; i < disabled.size() && i < named; ++i) names += (i > 0 ? ", " : "") + disabled[i];
  if (disabled.size() > named) names += " and " + std::to_string(disabled.size() - named) + " more";
  return "not run: " +
         counted(static_cast<long long>(disabled.size()), "disabled " + noun, "disabled " + noun + "s") +
         " (" + names + ")";
}

std::string format_case_summary(const std::vector<series>& cases, const summary_context& context) {
  const case_sides sides = split_sides(cases);
  // Sorting the rows breaks the shared index of the two lists, so the twin is looked up by pointer
  // instead.
  std::map<const series*, const series*> native_of;
  for (size_t i = 0; i < sides.library.size(); ++i) native_of[sides.library[i]] = sides.native[i];
  const std::vector<const series*> order = most_failing_first(sides.library);
  size_t name_width = 4;
  // The starting widths of 4, 6 and 7 are the lengths of the headings "runs", "median" and
  // "verdict", so a column is at least as wide as its heading.
  size_t runs_width = 4;
  size_t time_width = 6;
  size_t verdict_width = 7;
  for (const series* each : sides.library) {
    name_width = std::max(name_width, std::min(widest_name, each->test.size()));
    runs_width = std::max(runs_width, runs_cell(*each).size());
    time_width = std::max(time_width, median_cell(*each).size());
    verdict_width = std::max(verdict_width, case_verdict(*each).size());
  }
  std::ostringstream table;
  // With --compare, its native runs' rate and verdict after its own.
  const auto row = [&](const std::string& name, const std::string& runs, const std::string& time,
                       const std::string& rate, const std::string& verdict, const std::string& native_rate,
                       const std::string& native_verdict) {
    table << std::left << std::setw(static_cast<int>(name_width)) << name << "  " << std::right
          << std::setw(static_cast<int>(runs_width)) << runs << "  "
          << std::setw(static_cast<int>(time_width)) << time << "  " << std::left << std::setw(30) << rate
          << "  ";
    // The verdict is padded only when native columns follow it; as the last cell it would just
    // leave trailing spaces.
    if (sides.compared) {
      table << std::setw(static_cast<int>(verdict_width)) << verdict << "  " << std::setw(30) << native_rate
            << "  " << native_verdict;
    } else {
      table << verdict;
    }
    table << '\n';
  };
  row(context.case_word, "runs", "median", "failure rate", "verdict", "native failure rate",
      "native verdict");
  for (const series* each : order) {
    const series* native = native_of[each];
    row(each->test, runs_cell(*each), median_cell(*each), failure_rate_text(*each), case_verdict(*each),
        native != nullptr ? failure_rate_text(*native) : "-",
        native != nullptr ? case_verdict(*native) : "-");
  }
  table << "\nall "
        << counted(static_cast<long long>(sides.library.size()), context.case_word, context.case_word + "s")
        << ":\n";

  summary_context whole = context;
  whole.cases = table.str();
  // Each case's slow runs against its own passing ones.
  for (const auto& each : cases) {
    const auto suggested = suggested_timeout(each, context.timeout_seconds);
    // Keeps the largest suggestion over all cases, native ones included, because a single timeout
    // has to suit the slowest of them.
    if (suggested && (!whole.suggested_timeout || *suggested > *whole.suggested_timeout))
      whole.suggested_timeout = suggested;
  }
  // Borrows the caller's vector; `whole` does not outlive this call, so the pointer stays valid.
  whole.kinds_by_case = &cases;
  if (!sides.compared) return format_summary({all_cases(sides.library)}, whole);
  // Tests without a native twin are left out, so the native total may cover fewer cases than the
  // library total beside it.
  std::vector<const series*> natives;
  for (const series* each : sides.native) {
    if (each != nullptr) natives.push_back(each);
  }
  return format_summary({all_cases(sides.library), all_cases(natives)}, whole);
}

}  // namespace tulve_tool
