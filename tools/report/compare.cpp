#include "report/compare.h"

#include <getopt.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>

#include "io.h"
#include "judge/series.h"
#include "message.h"
#include "report/html.h"
#include "report/merge.h"
#include "run/launch.h"
#include "text.h"
#include "version.h"

#ifdef TULVE_HAVE_NLOHMANN_JSON
#include <nlohmann/json.hpp>
#endif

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
    "Exit status: 0 when AFTER has significantly fewer failures, 1 when that is\n"
    "not shown, 2 when AFTER has significantly more, 125 when a summary cannot be\n"
    "read or the summaries may not be compared (nothing is written then).\n"
    "See pthreads-tulve(1).\n";

std::string percent(double fraction) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << fraction * 100 << '%';
  return text.str();
}

std::string rate_text(long long failures, long long runs) {
  if (runs == 0) return "-";
  const interval range = wilson_interval(failures, runs);
  return percent(static_cast<double>(failures) / static_cast<double>(runs)) + " (95% CI " +
         percent(range.low) + "-" + percent(range.high) + ")";
}

void row(std::ostream& out, const std::string& label, const std::string& before, const std::string& after) {
  out << std::left << std::setw(22) << label << std::setw(36) << before << after << '\n';
}

// A signature is the crash helper's text; one line of it, of a length a
// terminal takes.
std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  constexpr size_t most = 100;
  if (text.size() > most) {
    size_t cut = most;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "...";
  }
  return text;
}

}  // namespace

compare_text format_comparison(const side_numbers& before, const side_numbers& after, double alpha,
                               const std::string& heading) {
  std::ostringstream out;
  compare_text result;
  out << "pthreads-tulve: " << heading << '\n';
  row(out, "", "before", "after");
  row(out, "runs", std::to_string(before.runs), std::to_string(after.runs));
  row(out, "failures", std::to_string(before.failures), std::to_string(after.failures));
  row(out, "failure rate", rate_text(before.failures, before.runs), rate_text(after.failures, after.runs));
  const auto first = [](const side_numbers& side) {
    return side.first_failure ? "run " + std::to_string(*side.first_failure) : std::string("-");
  };
  row(out, "first failure", first(before), first(after));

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
  for (const auto* side : {&before, &after}) {
    if (side->failures == 0)
      out << no_failure_sentence(side->runs, "", side == &before ? "before" : "after") << '\n';
  }
  result.status = overall.found == change::fewer  ? exit_fewer_after
                  : overall.found == change::more ? exit_more_after
                                                  : exit_not_shown;

  if (!before.kinds_known || !after.kinds_known) {
    if (!before.kinds.empty() || !after.kinds.empty())
      out << "\nnot compared by kind: a summary " << (!before.kinds_known ? "before" : "after")
          << " with failures has no kinds (written by an older pthreads-tulve?)\n";
  } else if (!before.kinds.empty() || !after.kinds.empty()) {
    // Every kind present on either side, the most frequent first.
    std::map<std::string, std::pair<const kind_count*, const kind_count*>> joined;
    for (const auto& each : before.kinds) joined[each.id].first = &each;
    for (const auto& each : after.kinds) joined[each.id].second = &each;
    struct kind_row {
      const kind_count* named;
      long long before, after;
    };
    std::vector<kind_row> rows;
    for (const auto& [id, pair] : joined) {
      rows.push_back({pair.first != nullptr ? pair.first : pair.second, pair.first ? pair.first->runs : 0,
                      pair.second ? pair.second->runs : 0});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const kind_row& a, const kind_row& b) {
      return a.before + a.after > b.before + b.after;
    });
    out << "\nby kind:\n";
    for (const auto& each : rows) {
      const comparison tested = compare_rates(each.before, before.runs, each.after, after.runs, alpha);
      out << "  " << each.named->id << "  " << one_line(each.named->signature) << '\n'
          << "    before " << each.before << " of " << before.runs << ", after " << each.after << " of "
          << after.runs << ": " << verdict_text(tested, alpha) << '\n';
    }
  }
  result.text = out.str();
  return result;
}

namespace {

// A summary whose kinds cannot be read, with a message for people.
struct unreadable {
  std::string message;
};

#ifdef TULVE_HAVE_NLOHMANN_JSON

using json = nlohmann::json;

// The failure kinds of a summary's series under the library, when it has
// them; read apart from the rest, the runs' records skipped as they are
// parsed so that memory does not grow with them. `known` is false when
// its runs failed and it names no kinds.
std::vector<kind_count> read_kinds(const std::string& path, bool& known) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw unreadable{"cannot read " + path + ": " + strerror(errno)};
  std::string top_key;
  json document;
  try {
    document = json::parse(in, [&](int depth, json::parse_event_t event, json& parsed) {
      if (depth == 1 && event == json::parse_event_t::key)
        top_key = parsed.is_string() ? parsed.get<std::string>() : "";
      return !(depth == 2 && top_key == "runs" &&
               (event == json::parse_event_t::object_end || event == json::parse_event_t::value));
    });
  } catch (const json::parse_error& error) {
    throw unreadable{path + ": not valid JSON: " + error.what()};
  }
  const auto bad = [&](const std::string& what) -> unreadable {
    return {path + ": not a valid summary: " + what};
  };
  known = true;
  for (const json& each : document.at("series")) {
    if (!each.is_object() || each.value("name", "") != "library") continue;
    const json* counts = each.contains("counts") ? &each["counts"] : nullptr;
    long long failed = 0;
    if (counts != nullptr && counts->is_object()) {
      for (const auto& [name, value] : counts->items()) {
        if (name != "passed" && value.is_number_integer()) failed += value.get<long long>();
      }
    }
    if (!each.contains("kinds") || each["kinds"].is_null()) {
      known = failed == 0;
      return {};
    }
    if (!each["kinds"].is_array()) throw bad("'series[].kinds' is not an array");
    std::vector<kind_count> kinds;
    for (const json& kind : each["kinds"]) {
      if (!kind.is_object() || !kind.contains("id") || !kind["id"].is_string() || !kind.contains("runs") ||
          !kind["runs"].is_number_integer() || kind["runs"].get<long long>() < 0)
        throw bad("'series[].kinds' holds a kind without a string 'id' and a whole number of 'runs'");
      kind_count count;
      count.id = kind["id"].get<std::string>();
      count.runs = kind["runs"].get<long long>();
      if (kind.contains("signature") && kind["signature"].is_string())
        count.signature = kind["signature"].get<std::string>();
      if (kind.contains("verdict") && kind["verdict"].is_string())
        count.verdict = kind["verdict"].get<std::string>();
      if (kind.contains("first_run") && kind["first_run"].is_number_integer())
        count.first_run = kind["first_run"].get<long long>();
      kinds.push_back(std::move(count));
    }
    return kinds;
  }
  return {};
}

#else

std::vector<kind_count> read_kinds(const std::string&, bool& known) {
  known = false;
  return {};
}

#endif

struct compare_request {
  double alpha = 0.05;
  bool force = false;
  std::string html_file;
  std::vector<std::string> before, after;
};

// Returns an exit status when the command line is not one to compare with.
std::optional<int> parse_compare_options(int argc, char** argv, compare_request& request) {
  enum : int { alpha_option = 256, force_option, html_option };
  static constexpr option long_options[] = {
      {"alpha", required_argument, nullptr, alpha_option},
      {"force", no_argument, nullptr, force_option},
      {"html", required_argument, nullptr, html_option},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // The -- parts the sessions, so it is found before getopt would take it
  // for the end of the options.
  int parting = argc;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      parting = i;
      break;
    }
  }
  std::vector<char*> words(argv, argv + parting);
  words.push_back(nullptr);
  const int count = parting;
  const auto usage_error = [](const std::string& message) {
    return error(message + "\nTry 'pthreads-tulve compare --help' for more information.");
  };
  optind = 0;
  opterr = 0;
  for (;;) {
    const int found = getopt_long(count, words.data(), ":h", long_options, nullptr);
    if (found == -1) break;
    switch (found) {
      case 'h':
        std::cout << compare_usage;
        return std::cout.flush() ? 0 : exit_tool_error;
      case alpha_option: {
        char* end = nullptr;
        errno = 0;
        const double alpha = std::strtod(optarg, &end);
        if (end == optarg || *end != '\0' || errno != 0 || !(alpha > 0 && alpha <= 0.5))
          return usage_error("invalid --alpha: '" + std::string(optarg) + "' (above 0, at most 0.5)");
        request.alpha = alpha;
        break;
      }
      case force_option:
        request.force = true;
        break;
      case html_option:
        if (*optarg == '\0') return usage_error("option '--html' has an empty value");
        request.html_file = optarg;
        break;
      case ':':
        return usage_error("option '" + std::string(words[optind - 1]) + "' requires an argument");
      default:
        return usage_error("unrecognized option '" + std::string(words[optind - 1]) + "'");
    }
  }
  std::vector<std::string> left(words.begin() + optind, words.begin() + count);
  if (parting < argc) {
    request.before = std::move(left);
    request.after.assign(argv + parting + 1, argv + argc);
    if (request.before.empty()) return usage_error("no summary before the --");
    if (request.after.empty()) return usage_error("no summary after the --");
  } else {
    if (left.size() != 2)
      return usage_error(left.size() < 2 ? "give two summary files, BEFORE and AFTER"
                                         : "more than two summary files: part them as BEFORE... -- AFTER...");
    request.before = {left[0]};
    request.after = {left[1]};
  }
  return std::nullopt;
}

struct side {
  std::vector<summary_session> sessions;
  std::vector<series> all;
  side_numbers numbers;
};

// One side's summaries merged as merge merges them. Returns a refusal or
// an error, empty when they could be read and joined.
std::string read_side(const std::vector<std::string>& files, bool force, side& into) {
  std::map<std::string, kind_count> kinds;
  for (const auto& path : files) {
    const auto library_failures = [&] {
      for (const auto& each : into.all) {
        if (each.preloaded) return each.not_passed();
      }
      return 0LL;
    };
    const long long failures_before = library_failures();
    summary_session session;
    if (const failure failed = read_summary(path, into.all, false, force, session)) return *failed;
    const std::string why =
        refusal(into.sessions.empty() ? session : into.sessions.front(), session, into.sessions);
    if (!why.empty() && !force) return why + "; --force compares them all the same";
    if (!why.empty()) warning(why);
    // The kinds are read in a pass of their own, which a file without
    // failures is spared.
    bool known = true;
    const std::vector<kind_count> found =
        library_failures() > failures_before ? read_kinds(path, known) : std::vector<kind_count>();
    for (auto& each : found) {
      auto [slot, added] = kinds.emplace(each.id, each);
      if (added) continue;
      slot->second.runs += each.runs;
      if (each.first_run > 0 && (slot->second.first_run == 0 || each.first_run < slot->second.first_run))
        slot->second.first_run = each.first_run;
    }
    into.numbers.kinds_known = into.numbers.kinds_known && known;
    into.sessions.push_back(std::move(session));
  }
  for (const auto& each : into.all) {
    if (!each.preloaded) continue;
    into.numbers.runs = each.finished();
    into.numbers.failures = each.not_passed();
    into.numbers.first_failure = each.first_failure;
  }
  for (auto& [id, each] : kinds) into.numbers.kinds.push_back(std::move(each));
  return {};
}

}  // namespace

int run_compare(int argc, char** argv) {
  set_message_voice("pthreads-tulve: compare");
  compare_request request;
  if (const auto status = parse_compare_options(argc, argv, request)) return *status;

  // Everything is read and checked before anything is written.
  side before, after;
  try {
    if (std::string why = read_side(request.before, request.force, before); !why.empty()) return error(why);
    if (std::string why = read_side(request.after, request.force, after); !why.empty()) return error(why);
  } catch (const unreadable& failed) {
    return error(failed.message);
  }
  // Between the sides, what merge would refuse but the slices: the same
  // slice of each side is no double count.
  std::string why = refusal(before.sessions.front(), after.sessions.front(), {});
  for (const auto& a : after.sessions) {
    for (const auto& b : before.sessions) {
      if (why.empty() && a.session == b.session)
        why = a.path + " is the summary of the same session as " + b.path + ", on the other side";
    }
  }
  if (!why.empty() && !request.force) return error(why + "; --force compares them all the same");
  if (!why.empty()) warning(why);

  const summary_session& first = before.sessions.front();
  const bool same_command = first.command == after.sessions.front().command;
  const std::string heading =
      "compare: " + counted(static_cast<long long>(request.before.size()), "summary", "summaries") +
      " before, " + std::to_string(request.after.size()) + " after, of " + shell_words(first.command) +
      (same_command ? "" : " and " + shell_words(after.sessions.front().command)) + ", " +
      (first.timeout_seconds > 0 ? "timeout " + duration_text(first.timeout_seconds) : "no timeout");
  compare_text report = format_comparison(before.numbers, after.numbers, request.alpha, heading);
  for (const auto* each : {&before, &after}) {
    for (const auto& session : each->sessions) {
      if (session.interrupted)
        report.text +=
            "note: " + session.path + " is of an interrupted session; only its runs that ended count\n";
    }
    // A slice left out is no error, its side is only smaller; but a CI job
    // that lost a slice's file should not read it as the whole.
    const std::vector<long long> missing = missing_slices(each->sessions);
    if (!missing.empty() && missing.size() < static_cast<size_t>(each->sessions.front().share.count)) {
      std::string list;
      for (const long long k : missing) list += (list.empty() ? "" : ", ") + std::to_string(k);
      report.text += "note: not given " + std::string(each == &before ? "before" : "after") + ": slice" +
                     (missing.size() > 1 ? "s " : " ") + list + " of " +
                     std::to_string(each->sessions.front().share.count) + "; only the slices given count\n";
    }
  }
  html_file html;
  if (!request.html_file.empty()) {
    if (const failure failed = html.open(request.html_file)) return error(*failed);
  }
  if (const int failed = write_all(STDOUT_FILENO, report.text); failed != 0)
    return error(std::string("cannot write the comparison: ") + strerror(failed));
  if (html.is_open()) {
    html_heading page;
    page.title = heading;
    page.command_line = {"pthreads-tulve"};
    page.command_line.insert(page.command_line.end(), argv, argv + argc);
    page.version = tulve_version;
    page.settings.emplace_back("--alpha", p_text(request.alpha, 1));
    page.timeout_seconds = first.timeout_seconds;
    page.deadlock_after_seconds = first.deadlock_after_seconds;
    for (const auto* each : {&before, &after}) {
      for (const auto& session : each->sessions)
        page.sources.push_back(
            std::string(each == &before ? "before: " : "after: ") + session.path + ", on " + session.host +
            (session.started.empty() ? "" : ", started " + session.started) + ", version " + session.version);
    }
    // The notes of the text, as they are.
    const size_t notes = report.text.find("\nnote: ");
    for (size_t at = notes; at != std::string::npos; at = report.text.find("\nnote: ", at + 1))
      page.stop_lines.push_back(report.text.substr(at + 1, report.text.find('\n', at + 1) - at - 1));
    page.report_path = request.html_file;
    if (const failure failed =
            html.commit(format_html_comparison(before.all, after.all, request.alpha, page)))
      return error(*failed);
  }
  return report.status;
}

}  // namespace tulve_tool
