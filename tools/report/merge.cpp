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

#ifdef TULVE_HAVE_NLOHMANN_JSON
#include <nlohmann/json.hpp>
#endif

namespace tulve_tool {
namespace {

// Thrown from deep in the reading of a summary, and caught where it is read:
// read_summary returns it as its failure.
struct summary_error {
  std::string message;
};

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

std::string judged_differently(const summary_session& a, const summary_session& b) {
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
    if (a.expect_stdout_sha256 != b.expect_stdout_sha256) return "--expect-stdout of other contents";
  } else if (a.expect_stdout != b.expect_stdout) {
    return "--expect-stdout differs";
  }
  if (a.check != b.check) return "--check differs";
  return {};
}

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
  if (a.share.count == 1 && b.share.count == 1) return true;
  return a.share.count == b.share.count && a.total_runs == b.total_runs;
}

std::string merged_heading(const std::vector<summary_session>& sessions, const std::vector<series>& all,
                           bool forced_commands) {
  const summary_session& first = sessions.front();
  long long planned = 0;
  for (const auto& each : all) planned = std::max(planned, each.planned);
  // Their native runs (`ctest --compare`) are no case of their own.
  const auto cases = std::count_if(all.begin(), all.end(), [](const series& each) { return each.preloaded; });
  heading_facts facts;
  facts.runs = counted(static_cast<long long>(sessions.size()), "summary", "summaries") +
               " merged: " + counted(planned, "run", "runs");
  if (first.each_test) facts.cases = of_each_case(cases, first.suite);
  facts.command = first.command;
  if (forced_commands) facts.other_commands = " and other commands";
  facts.compare = first.compare;
  facts.timeout_seconds = first.timeout_seconds;
  return session_heading(facts);
}

}  // namespace

html_heading merged_html_heading(const std::vector<summary_session>& sessions) {
  const summary_session& first = sessions.front();
  html_heading heading;
  std::set<std::string> hosts, versions;
  for (const auto& each : sessions) {
    hosts.insert(each.host);
    versions.insert(each.version);
    if (!each.started.empty() && (heading.started.empty() || each.started < heading.started))
      heading.started = each.started;
    heading.sources.push_back(each.path + ": " + share_text(each) + ", on " + each.host +
                              (each.started.empty() ? "" : ", started " + each.started) + ", took " +
                              duration_text(each.elapsed_seconds));
  }
  for (const auto* names : {&hosts, &versions}) {
    std::string joined;
    for (const auto& name : *names) joined += (joined.empty() ? "" : ", ") + name;
    (names == &hosts ? heading.host : heading.version) = joined;
  }
  heading.version += std::string(" (merged by ") + tulve_version + ")";
  if (sessions.size() == 1) heading.elapsed_seconds = first.elapsed_seconds;
  const auto seconds = [](double value) { return value > 0 ? duration_text(value) : std::string("off"); };
  heading.settings.emplace_back("--runs", first.total_runs > 0 ? std::to_string(first.total_runs) : "none");
  if (first.share.count > 1) heading.settings.emplace_back("slices", std::to_string(first.share.count));
  heading.settings.emplace_back("--timeout", seconds(first.timeout_seconds));
  heading.settings.emplace_back("--deadlock-after", seconds(first.deadlock_after_seconds));
  if (first.compare) heading.settings.emplace_back("--compare", "yes");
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

struct merge_request {
  bool force = false;
  std::string junit_file;
  std::string html_file;
  std::vector<std::string> files;
};

// Returns an exit status when the command line is not one to merge with.
std::optional<int> parse_merge_options(int argc, char** argv, merge_request& request) {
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
  if (request.files.empty()) return usage_error(merge, "no summary files given");
  return std::nullopt;
}

}  // namespace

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
  for (long long k = 1; k <= first.share.count && missing.size() < 1000; ++k) {
    if (present.count(k) == 0) missing.push_back(k);
  }
  return missing;
}

std::string missing_slices_text(const std::vector<summary_session>& sessions) {
  const std::vector<long long> missing = missing_slices(sessions);
  const long long count = sessions.front().share.count;
  if (missing.empty() || missing.size() >= static_cast<size_t>(count)) return {};
  std::string list;
  for (const long long k : missing) list += (list.empty() ? "" : ", ") + std::to_string(k);
  return "slice" + std::string(missing.size() > 1 ? "s " : " ") + list + " of " + std::to_string(count);
}

bool readable_version(int version) {
  return version >= summary_oldest_version && version <= summary_format_version;
}

std::string refusal(const summary_session& first, const summary_session& later,
                    const std::vector<summary_session>& earlier) {
  if (!readable_version(later.format_version))
    return later.path + ": summary format version " + std::to_string(later.format_version) +
           ", but this pthreads-tulve (" + tulve_version + ") reads versions " +
           std::to_string(summary_oldest_version) + " to " + std::to_string(summary_format_version);
  if (later.command != first.command)
    return later.path + " is a summary of another command: " + shell_words(later.command) + " (" +
           first.path + ": " + shell_words(first.command) + ")";
  if (const std::string difference = judged_differently(first, later); !difference.empty())
    return later.path + " judged its runs otherwise than " + first.path + ": " + difference;
  if (!earlier.empty() && !sliced_alike(earlier.front(), later))
    return later.path + " is " + share_text(later) + ", but " + earlier.front().path + " is " +
           share_text(earlier.front()) + ": their runs would count twice or not at all";
  for (const auto& each : earlier) {
    if (each.session == later.session)
      return later.path + " is the summary of the same session as " + each.path +
             ": its runs would count twice";
    if (later.share.count > 1 && each.share.index == later.share.index &&
        each.share.count == later.share.count && each.total_runs == later.total_runs)
      return later.path + " is slice " + slice_text(later.share) + " again (as " + each.path +
             "): its runs would count twice";
  }
  return {};
}

#ifndef TULVE_HAVE_NLOHMANN_JSON

bool merge_supported() { return false; }

failure read_summary(const std::string&, std::vector<series>&, bool, bool, summary_session&) {
  return "this build of pthreads-tulve cannot read summary files: it was built without "
         "nlohmann-json (Debian: nlohmann-json3-dev)";
}

#else

namespace {

using json = nlohmann::json;

// A member of a summary's JSON object, checked for its kind; the messages
// name it by its path, as jq would: settings.timeout_seconds.
class reader {
 public:
  reader(const std::string& path, const json& object, std::string where)
      : path_(path), object_(object), where_(std::move(where)) {}

  const json& member(const char* name, bool (json::*is_kind)() const, const char* kind) const {
    const auto found = object_.find(name);
    if (found == object_.end()) fail("has no " + named(name));
    if (!((*found).*is_kind)()) fail(named(name) + " is not " + kind);
    return *found;
  }
  bool has(const char* name) const { return object_.contains(name) && !object_.at(name).is_null(); }
  reader object(const char* name) const {
    return reader(path_, member(name, &json::is_object, "an object"),
                  where_.empty() ? name : where_ + "." + name);
  }
  long long whole(const char* name, long long lowest = 0) const {
    const json& value = member(name, &json::is_number_integer, "a whole number");
    const long long number = value.get<long long>();
    if (number < lowest || (value.is_number_unsigned() && value.get<unsigned long long>() > LLONG_MAX))
      fail(named(name) + " is out of range");
    return number;
  }
  double number(const char* name) const {
    const double value = member(name, &json::is_number, "a number").get<double>();
    if (!(value >= 0)) fail(named(name) + " is negative");
    return value;
  }
  bool flag(const char* name) const { return member(name, &json::is_boolean, "true or false").get<bool>(); }
  std::string text(const char* name) const {
    return member(name, &json::is_string, "a string").get<std::string>();
  }
  std::string optional_text(const char* name) const { return has(name) ? text(name) : std::string(); }
  std::vector<std::string> words(const char* name) const {
    std::vector<std::string> list;
    for (const json& each : member(name, &json::is_array, "an array")) {
      if (!each.is_string()) fail(named(name) + " holds something other than strings");
      list.push_back(each.get<std::string>());
    }
    return list;
  }
  const json& value() const { return object_; }
  [[noreturn]] void fail(const std::string& what) const {
    throw summary_error{path_ + ": not a valid summary: " + what};
  }

 private:
  std::string path_of(const char* name) const { return (where_.empty() ? "" : where_ + ".") + name; }
  std::string named(const char* name) const { return "'" + path_of(name) + "'"; }

  const std::string& path_;
  const json& object_;
  std::string where_;
};

// A series is told by its name and, with --each-test, its case. The cases
// keep the order in which they are first met.
int series_slot(std::vector<series>& into, bool preloaded, const std::string& test) {
  for (size_t i = 0; i < into.size(); ++i) {
    if (into[i].preloaded == preloaded && into[i].test == test) return static_cast<int>(i);
  }
  series added;
  added.preloaded = preloaded;
  added.test = test;
  added.title = test;
  added.file_prefix = !test.empty() ? log_prefix(test, preloaded) : preloaded ? "run" : "native";
  const bool first = preloaded && test.empty();
  into.insert(first ? into.begin() : into.end(), added);
  return first ? 0 : static_cast<int>(into.size()) - 1;
}

std::string series_named(const series& which) {
  return "'" + std::string(series_key(which)) + "'" + (which.test.empty() ? "" : " of " + which.test);
}

std::optional<outcome> outcome_named(const std::string& name) {
  for (int i = 0; i < outcome_count; ++i) {
    if (outcome_id(static_cast<outcome>(i)) == name) return static_cast<outcome>(i);
  }
  return std::nullopt;
}

bool preloaded_key(const reader& where, const std::string& key) {
  if (key != "library" && key != "native") where.fail("unknown series '" + key + "'");
  return key == "library";
}

run_record run_from(const reader& fields) {
  run_record run;
  run.index = fields.whole("run", 1);
  const std::string name = fields.text("outcome");
  const auto result = outcome_named(name);
  if (!result) fields.fail("unknown outcome '" + name + "'");
  run.result = *result;
  run.seconds = fields.number("seconds");
  if (fields.has("exit_status")) run.exit_status = static_cast<int>(fields.whole("exit_status"));
  if (fields.has("expected_exit")) run.expected_exit = static_cast<int>(fields.whole("expected_exit"));
  if (fields.has("signal")) run.signal = static_cast<int>(fields.whole("signal"));
  // Absent before version 2.
  run.kept_directory = fields.optional_text("tmp");
  if (fields.has("calls")) run.calls = fields.whole("calls");
  if (fields.has("late_calls")) run.late_calls = fields.whole("late_calls");
  if (fields.has("late_seconds")) run.late_seconds = fields.number("late_seconds");
  if (fields.has("waits")) {
    const reader waits = fields.object("waits");
    run.waits = {static_cast<int>(std::min<long long>(waits.whole("processes"), INT_MAX)),
                 static_cast<int>(std::min<long long>(waits.whole("futex"), INT_MAX)),
                 static_cast<int>(std::min<long long>(waits.whole("children"), INT_MAX))};
  }
  run.wrong_output = fields.optional_text("wrong_output");
  // Its signature comes with its series' kinds, at the end of the file.
  run.kind = fields.optional_text("kind");
  run.kept = fields.has("log");
  if (run.kept) {
    run.log_stem = fields.text("log");
    run.has_stacks = fields.has("stacks") && fields.flag("stacks");
    run.has_check = fields.has("check") && fields.flag("check");
  }
  return run;
}

// The file's length, for telling a file cut short from a malformed one.
std::uintmax_t file_size_of(const std::string& path) {
  std::error_code ignored;
  const auto size = std::filesystem::file_size(path, ignored);
  return ignored ? 0 : size;
}

summary_session read_or_throw(const std::string& path, std::vector<series>& into, bool keep_records,
                              bool any_version) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw summary_error{"cannot read " + path + ": " + strerror(errno)};
  if (std::filesystem::is_directory(path)) throw summary_error{"cannot read " + path + ": Is a directory"};

  // Each run's record is taken as soon as it is parsed and then dropped, so
  // that memory does not grow with the number of runs. Its series and the
  // checks of the totals wait for the end of the file.
  std::vector<series> found;  // this file's runs, by series
  std::map<std::pair<bool, std::string>, int> found_slots;
  // The run numbers of each series' records, one bit each, so that a
  // record given twice is told without keeping the records.
  // The run numbers of each series, checked once the whole is read: a list
  // rather than a bitmap indexed by them, so that one record's huge number
  // costs no more memory than any other's.
  std::map<std::pair<bool, std::string>, std::vector<long long> > numbered;
  std::optional<std::string> run_error;
  std::string top_key;
  const auto take_run = [&](const json& object) {
    if (run_error) return;
    try {
      if (!object.is_object()) reader(path, object, "runs").fail("'runs' holds something other than objects");
      const reader fields(path, object, "runs[]");
      const bool preloaded = preloaded_key(fields, fields.text("series"));
      const std::string test = fields.optional_text("test");
      const auto known = found_slots.find({preloaded, test});
      int slot = 0;
      if (known != found_slots.end()) {
        slot = known->second;
      } else {
        const size_t before = found.size();
        slot = series_slot(found, preloaded, test);
        // The library's series goes first, and moves those found before it
        // one on: a native run that ended first is the first record.
        if (found.size() > before && slot == 0 && before > 0) {
          for (auto& [key, taken] : found_slots) ++taken;
        }
        found_slots.emplace(std::make_pair(preloaded, test), slot);
      }
      const run_record run = run_from(fields);
      // No session has more runs than that.
      if (run.index > INT_MAX) fields.fail("'runs[].run' is out of range");
      numbered[{preloaded, test}].push_back(run.index);
      found[slot].keeps_records = keep_records;
      found[slot].add(run);
    } catch (const summary_error& error) {
      run_error = error.message;
    }
  };
  json document;
  try {
    document = json::parse(in, [&](int depth, json::parse_event_t event, json& parsed) {
      if (depth == 1 && event == json::parse_event_t::key)
        top_key = parsed.is_string() ? parsed.get<std::string>() : "";
      if (depth == 2 && top_key == "runs" &&
          (event == json::parse_event_t::object_end || event == json::parse_event_t::value)) {
        take_run(parsed);
        return false;
      }
      return true;
    });
  } catch (const json::parse_error& error) {
    const auto size = file_size_of(path);
    if (size == 0) throw summary_error{path + ": empty, not a summary"};
    if (error.byte >= size)
      throw summary_error{
          path + ": cut short (not valid JSON: it ends before the summary does); was its session killed?"};
    throw summary_error{path + ": not valid JSON: " + error.what()};
  }

  if (!document.is_object() || !document.contains("format") || !document["format"].is_string() ||
      document["format"].get<std::string>() != summary_format_name)
    throw summary_error{path + ": not a pthreads-tulve summary (it has no \"format\": \"" +
                        std::string(summary_format_name) + "\")"};
  const reader top(path, document, "");
  summary_session session;
  session.path = path;
  session.format_version = static_cast<int>(top.whole("format_version"));
  if (!readable_version(session.format_version) && !any_version) return session;
  if (run_error) throw summary_error{*run_error};
  for (auto& [which, numbers] : numbered) {
    std::sort(numbers.begin(), numbers.end());
    const auto twice = std::adjacent_find(numbers.begin(), numbers.end());
    if (twice != numbers.end())
      throw summary_error{path + ": not a valid summary: run " + std::to_string(*twice) + " of the series " +
                          series_named(found[series_slot(found, which.first, which.second)]) +
                          " is recorded twice"};
  }
  session.version = top.text("version");
  session.host = top.text("host");
  session.started = top.optional_text("started");
  session.session = top.text("session");
  session.command = top.words("command");
  if (session.command.empty()) top.fail("'command' is empty");
  const reader settings = top.object("settings");
  session.total_runs = settings.has("runs") ? settings.whole("runs", 1) : 0;
  const reader shard = settings.object("shard");
  session.share = {shard.whole("index", 1), shard.whole("count", 1)};
  if (session.share.index > session.share.count) shard.fail("'settings.shard.index' is beyond its count");
  session.timeout_seconds = settings.number("timeout_seconds");
  session.deadlock_after_seconds = settings.number("deadlock_after_seconds");
  session.compare = settings.flag("compare");
  session.each_test = settings.has("each_test") && settings.flag("each_test");
  session.suite = settings.has("ctest") && settings.flag("ctest");
  if (top.has("disabled_tests")) session.disabled_tests = top.words("disabled_tests");
  if (settings.has("expect_exit")) session.expect_exit = settings.whole("expect_exit");
  session.expect_stdout = settings.optional_text("expect_stdout");
  session.expect_stdout_sha256 = settings.optional_text("expect_stdout_sha256");
  session.check = settings.optional_text("check");
  session.interrupted = top.flag("interrupted");
  session.in_progress = top.has("in_progress") && top.flag("in_progress");
  // Why it stopped; before summaries said so, the one stop rule was
  // --until-failure, and a series it stopped is stopped_early.
  session.stop.duration = settings.optional_text("duration");
  session.stop.until_failure = settings.has("until_failure") && settings.flag("until_failure");
  session.stop.max_failures = settings.has("max_failures") ? settings.whole("max_failures", 1)
                              : session.stop.until_failure ? 1
                                                           : 0;
  if (top.has("stopped_by")) {
    const std::string id = top.text("stopped_by");
    const auto cause = stop_cause_named(id);
    if (!cause) top.fail("unknown 'stopped_by' '" + id + "'");
    session.stop.cause = *cause;
    session.stop.failing_series = top.optional_text("stopped_by_series");
  }
  session.stacks_missing_gdb = top.flag("stacks_missing_gdb");
  session.elapsed_seconds = top.number("elapsed_seconds");
  session.log_directory = top.optional_text("log_directory");

  const json& totals = top.member("series", &json::is_array, "an array");
  if (totals.empty()) top.fail("'series' is empty");
  // Where each series' totals are: the order in which the session listed
  // them, and the cases in the program's order, rather than in the order in
  // which their first runs ended.
  std::map<std::pair<bool, std::string>, size_t> seen;
  for (const json& each : totals) {
    if (!each.is_object()) top.fail("'series' holds something other than objects");
    const reader fields(path, each, "series[]");
    const bool preloaded = preloaded_key(fields, fields.text("name"));
    const std::string test = fields.optional_text("test");
    series& mine = found[series_slot(found, preloaded, test)];
    if (!seen.emplace(std::make_pair(preloaded, test), seen.size()).second)
      fields.fail("series " + series_named(mine) + " twice");
    const reader counts = fields.object("counts");
    for (const auto& [name, value] : counts.value().items()) {
      if (!outcome_named(name)) counts.fail("unknown outcome '" + name + "' in its counts");
    }
    // A verdict a summary does not list, it did not give.
    for (int i = 0; i < outcome_count; ++i) {
      const auto which = static_cast<outcome>(i);
      const std::string name = outcome_id(which);
      const long long total = counts.has(name.c_str()) ? counts.whole(name.c_str()) : 0;
      if (total != mine.count(which))
        counts.fail("series " + series_named(mine) + " counts " + std::to_string(total) + " " + name +
                    " runs, its runs' records " + std::to_string(mine.count(which)));
    }
    if (const long long finished = fields.whole("finished"); finished != mine.finished())
      fields.fail("series " + series_named(mine) + " says " + std::to_string(finished) +
                  " runs finished, its runs' records " + std::to_string(mine.finished()));
    mine.planned = fields.whole("planned");
    mine.stopped_early = fields.flag("stopped_early");
    const reader calls = fields.object("calls");
    for (const auto& [name, value] : calls.value().items()) mine.calls[name] = calls.whole(name.c_str());
    mine.spurious_returns = fields.whole("spurious_returns");
    // Absent from the summaries of older versions, whose runs then have no
    // kind either.
    if (fields.has("kinds")) {
      const json& kinds = fields.member("kinds", &json::is_array, "an array");
      for (const json& listed : kinds) {
        if (!listed.is_object()) fields.fail("'kinds' holds something other than objects");
        const reader kind(path, listed, "series[].kinds[]");
        const std::string id = kind.text("id");
        const auto verdict = outcome_named(kind.text("verdict"));
        if (!verdict) kind.fail("unknown verdict '" + kind.text("verdict") + "'");
        const auto found = mine.kinds.find(id);
        const long long runs = found == mine.kinds.end() ? 0 : found->second.runs;
        if (found == mine.kinds.end() || kind.whole("runs") != runs)
          kind.fail("kind " + id + " counts " + std::to_string(kind.whole("runs")) +
                    " runs, its runs' records " + std::to_string(runs));
        found->second.signature = kind.text("signature");
        found->second.verdict = *verdict;
      }
      for (auto& run : mine.records) {
        if (const auto found = mine.kinds.find(run.kind); found != mine.kinds.end())
          run.signature = found->second.signature;
      }
      for (auto& run : mine.listed) {
        if (const auto found = mine.kinds.find(run.kind); found != mine.kinds.end())
          run.signature = found->second.signature;
      }
    }
  }
  for (const auto& mine : found) {
    if (!seen.contains({mine.preloaded, mine.test}))
      top.fail("runs of the series " + series_named(mine) + " but no totals");
  }
  if (!top.has("stopped_by")) {
    for (const auto& mine : found) {
      if (mine.stopped_early && session.stop.until_failure && !session.interrupted) {
        session.stop.cause = stop_cause::failures;
        if (found.size() > 1) session.stop.failing_series = series_key(mine);
      }
    }
  }
  for (const auto& [which, numbers] : numbered) {
    for (const long long run : numbers) {
      if (session.total_runs > 0 && run > session.total_runs)
        top.fail("run " + std::to_string(run) + " is beyond the total of " +
                 counted(session.total_runs, "run", "runs"));
      if ((run - session.share.index) % session.share.count != 0)
        top.fail("run " + std::to_string(run) + " is not one of slice " + slice_text(session.share));
    }
  }
  // A passing run whose logs were not kept is recorded by its number
  // alone; its test case is named as the session names it.
  for (auto& mine : found) {
    for (auto& run : mine.records) {
      if (run.log_stem.empty()) run.log_stem = run_name(mine.file_prefix, run.index, session.total_runs);
    }
  }
  std::sort(found.begin(), found.end(), [&](const series& a, const series& b) {
    return seen.at({a.preloaded, a.test}) < seen.at({b.preloaded, b.test});
  });

  for (auto& mine : found) {
    series& target = into[series_slot(into, mine.preloaded, mine.test)];
    target.keeps_records = keep_records;
    target.planned += mine.planned;
    target.stopped_early = target.stopped_early || mine.stopped_early;
    for (const auto& [name, total] : mine.calls) target.calls[name] += total;
    target.spurious_returns += mine.spurious_returns;
    target.absorb(mine);
  }
  return session;
}

}  // namespace

bool merge_supported() { return true; }

failure read_summary(const std::string& path, std::vector<series>& into, bool keep_records, bool any_version,
                     summary_session& session) {
  try {
    session = read_or_throw(path, into, keep_records, any_version);
  } catch (const summary_error& failed) {
    return failed.message;
  }
  return std::nullopt;
}

#endif

int run_merge(int argc, char** argv) {
  set_message_voice("pthreads-tulve: merge");
  merge_request request;
  if (const auto status = parse_merge_options(argc, argv, request)) return *status;

  // Everything is read and checked before anything is written.
  std::vector<series> all;
  std::vector<summary_session> sessions;
  bool forced_commands = false;
  for (const auto& path : request.files) {
    summary_session session;
    if (const failure failed = read_summary(path, all, !request.junit_file.empty(), request.force, session))
      return error(*failed);
    const std::string why = refusal(sessions.empty() ? session : sessions.front(), session, sessions);
    if (!why.empty() && !request.force) return error(why + "; --force merges them all the same");
    if (!why.empty()) warning(why);
    if (!sessions.empty() && session.command != sessions.front().command) forced_commands = true;
    sessions.push_back(std::move(session));
  }

  const summary_session& first = sessions.front();
  summary_context context;
  context.timeout_seconds = first.timeout_seconds;
  std::set<std::string> directories;
  for (const auto& each : sessions) {
    context.interrupted = context.interrupted || each.interrupted;
    context.stacks_missing_gdb = context.stacks_missing_gdb || each.stacks_missing_gdb;
    if (!each.log_directory.empty()) directories.insert(each.host + ":" + each.log_directory);
  }
  if (all.size() > 1) {
    for (auto& each : all) {
      if (each.test.empty()) each.title = each.preloaded ? "under the library" : "native";
    }
  }
  const std::vector<long long> missing = missing_slices(sessions);
  // Slices of one total: the runs row says how many of it were merged.
  if (first.share.count > 1 && first.total_runs > 0 && !missing.empty() &&
      missing.size() < static_cast<size_t>(first.share.count)) {
    for (auto& each : all) each.planned = first.total_runs;
  }
  context.command = merged_heading(sessions, all, forced_commands);
  // Why each stopped: once when they all stopped alike, as the slices of
  // one session with one budget most often do; otherwise by file.
  std::vector<std::string> stops;
  for (const auto& each : sessions) stops.push_back(stop_line(each.stop));
  if (std::all_of(stops.begin(), stops.end(),
                  [&](const std::string& line) { return line == stops.front(); })) {
    if (!stops.front().empty()) context.stop_lines.push_back(stops.front());
  } else {
    for (size_t i = 0; i < sessions.size(); ++i) {
      if (!stops[i].empty()) context.stop_lines.push_back(sessions[i].path + ": " + stops[i]);
    }
  }
  for (const auto& each : sessions) {
    if (each.in_progress)
      context.notes.push_back(
          each.path +
          ": written while its session was going (still running, or killed): the runs up to then");
  }
  if (!directories.empty()) {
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

  // No CI gate passes on runs that never were: a session interrupted
  // before a run of it ended.
  const bool none_ended =
      std::all_of(all.begin(), all.end(), [](const series& each) { return each.finished() == 0; });
  if (none_ended) context.notes.push_back("no run ended: nothing passed");

  html_heading page = merged_html_heading(sessions);
  page.command_line = {"pthreads-tulve"};
  page.command_line.insert(page.command_line.end(), argv, argv + argc);
  page.report_path = request.html_file;
  ending the_end = summary_ending_of(all, context, page);
  if (the_end.status == 0 && none_ended) the_end.status = 1;
  html_file html;
  if (!request.html_file.empty()) {
    if (const failure failed = html.open(request.html_file)) return error(*failed);
  }
  if (!request.junit_file.empty()) {
    if (const failure failed = open_junit_file(request.junit_file, the_end.junit_fd)) return error(*failed);
  }
  the_end.junit_file = request.junit_file;
  the_end.junit.suite_name = std::filesystem::path(first.command.front()).filename().string();
  for (const auto& each : sessions) the_end.junit.elapsed_seconds += each.elapsed_seconds;
  the_end.html = &html;
  return write_ending(the_end);
}

}  // namespace tulve_tool
