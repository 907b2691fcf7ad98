// The summary file read back: its runs as they are parsed, then its
// header (what the session was asked, how it ended), then its series'
// totals, each checked against the runs' records. A file that fails a
// check is refused whole, with the first thing found wrong.
#include <string.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/run_name.h"
#include "base/text.h"
#include "report/summary_json.h"

#ifdef TULVE_HAVE_NLOHMANN_JSON
#include <nlohmann/json.hpp>
#endif

namespace tulve_tool {

bool readable_version(int version) {
  return version >= summary_oldest_version && version <= summary_format_version;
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
namespace key = summary_key;

// A member of a summary's JSON object, checked for its kind; the messages
// name it by its path, as jq would: settings.timeout_seconds. The first
// thing found wrong is kept in `error`, shared by the readers of one file;
// after it, a member reads as null, zero or empty.
class reader {
 public:
  reader(const std::string& path, const json& object, std::string where, failure& error)
      : path_(path), object_(object), where_(std::move(where)), error_(error) {}

  const json& member(const char* name, bool (json::*is_kind)() const, const char* kind) const {
    static const json none;
    const auto found = object_.find(name);
    if (found == object_.end()) {
      fail("has no " + named(name));
      return none;
    }
    if (!((*found).*is_kind)()) {
      fail(named(name) + " is not " + kind);
      return none;
    }
    return *found;
  }
  bool has(const char* name) const {
    const auto found = object_.find(name);
    return found != object_.end() && !found->is_null();
  }
  reader object(const char* name) const {
    return reader(path_, member(name, &json::is_object, "an object"),
                  where_.empty() ? name : where_ + "." + name, error_);
  }
  long long whole(const char* name, long long lowest = 0) const {
    const json& value = member(name, &json::is_number_integer, "a whole number");
    if (value.is_null()) return lowest;
    const long long number = value.get<long long>();
    if (number < lowest || (value.is_number_unsigned() && value.get<unsigned long long>() > LLONG_MAX)) {
      fail(named(name) + " is out of range");
      return lowest;
    }
    return number;
  }
  double number(const char* name) const {
    const json& value = member(name, &json::is_number, "a number");
    if (value.is_null()) return 0;
    const double number = value.get<double>();
    if (!(number >= 0)) fail(named(name) + " is negative");
    return number;
  }
  bool flag(const char* name) const {
    const json& value = member(name, &json::is_boolean, "true or false");
    return value.is_boolean() && value.get<bool>();
  }
  // Absent or null: false, as older summaries without it meant.
  bool optional_flag(const char* name) const { return has(name) && flag(name); }
  std::string text(const char* name) const {
    const json& value = member(name, &json::is_string, "a string");
    return value.is_string() ? value.get<std::string>() : std::string();
  }
  std::string optional_text(const char* name) const { return has(name) ? text(name) : std::string(); }
  std::vector<std::string> words(const char* name) const {
    std::vector<std::string> list;
    for (const json& each : member(name, &json::is_array, "an array")) {
      if (!each.is_string()) {
        fail(named(name) + " holds something other than strings");
        return {};
      }
      list.push_back(each.get<std::string>());
    }
    return list;
  }
  // Reads each object of the array member `name` as `where`, in order,
  // until one is no object or something is found wrong.
  template <typename read_one>
  void each_object(const char* name, const char* where, read_one read) const {
    for (const json& each : member(name, &json::is_array, "an array")) {
      if (!each.is_object()) return fail("'" + std::string(name) + "' holds something other than objects");
      read(reader(path_, each, where, error_));
      if (failed()) return;
    }
  }
  const json& value() const { return object_; }
  void fail(const std::string& what) const {
    if (!error_) error_ = path_ + ": not a valid summary: " + what;
  }
  bool failed() const { return error_.has_value(); }

 private:
  std::string path_of(const char* name) const { return (where_.empty() ? "" : where_ + ".") + name; }
  std::string named(const char* name) const { return "'" + path_of(name) + "'"; }

  const std::string& path_;
  const json& object_;
  std::string where_;
  failure& error_;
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
  const bool first = preloaded && test.empty();
  into.insert(first ? into.begin() : into.end(), added);
  return first ? 0 : static_cast<int>(into.size()) - 1;
}

std::string series_named(const series& runs) {
  return "'" + std::string(series_key(runs)) + "'" + (runs.test.empty() ? "" : " of " + runs.test);
}

std::optional<outcome> outcome_named(const std::string& name) {
  for (int i = 0; i < outcome_count; ++i) {
    if (outcome_id(static_cast<outcome>(i)) == name) return static_cast<outcome>(i);
  }
  return std::nullopt;
}

bool preloaded_key(const reader& where, const std::string& name) {
  if (name != key::library_series && name != key::native_series) where.fail("unknown series '" + name + "'");
  return name == key::library_series;
}

using series_id = std::pair<bool, std::string>;  // preloaded, test

run_record run_from(const reader& fields) {
  run_record run;
  run.index = fields.whole(key::run, 1);
  const std::string name = fields.text(key::outcome);
  const auto result = outcome_named(name);
  if (!result) {
    fields.fail("unknown outcome '" + name + "'");
    return run;
  }
  run.result = *result;
  run.seconds = fields.number(key::seconds);
  if (fields.has(key::exit_status)) run.exit_status = static_cast<int>(fields.whole(key::exit_status));
  if (fields.has(key::expected_exit)) run.expected_exit = static_cast<int>(fields.whole(key::expected_exit));
  if (fields.has(key::signal)) run.signal = static_cast<int>(fields.whole(key::signal));
  // Absent before version 2.
  run.kept_directory = fields.optional_text(key::tmp);
  if (fields.has(key::calls)) run.calls = fields.whole(key::calls);
  if (fields.has(key::late_calls)) run.late_calls = fields.whole(key::late_calls);
  if (fields.has(key::late_seconds)) run.late_seconds = fields.number(key::late_seconds);
  if (fields.has(key::waits)) {
    const reader waits = fields.object(key::waits);
    run.waits = {static_cast<int>(std::min<long long>(waits.whole(key::processes), INT_MAX)),
                 static_cast<int>(std::min<long long>(waits.whole(key::futex), INT_MAX)),
                 static_cast<int>(std::min<long long>(waits.whole(key::children), INT_MAX))};
  }
  run.wrong_output = fields.optional_text(key::wrong_output);
  // Its signature comes with its series' kinds, at the end of the file.
  run.kind = fields.optional_text(key::kind);
  run.kept = fields.has(key::log);
  if (run.kept) {
    run.log_stem = fields.text(key::log);
    run.has_stacks = fields.optional_flag(key::stacks);
    run.has_check = fields.optional_flag(key::check);
  }
  return run;
}

// The runs of one file, by series, each record taken as soon as it is
// parsed and then dropped, so that memory does not grow with the number of
// runs. Their checks against the totals wait for the end of the file.
class run_taker {
 public:
  run_taker(const std::string& path, bool keep_records) : path_(path), keep_records_(keep_records) {}

  void take(const json& object) {
    if (error) return;
    if (!object.is_object()) {
      reader(path_, object, key::runs, error).fail("'runs' holds something other than objects");
      return;
    }
    const reader fields(path_, object, std::string(key::runs) + "[]", error);
    const bool preloaded = preloaded_key(fields, fields.text(key::series));
    const std::string test = fields.optional_text(key::test);
    const run_record run = run_from(fields);
    if (error) return;
    // No session has more runs than that.
    if (run.index > INT_MAX) return fields.fail("'runs[].run' is out of range");
    series& mine = found[slot_of({preloaded, test})];
    numbered[{preloaded, test}].push_back(run.index);
    mine.keeps_records = keep_records_;
    mine.add(run);
  }

  // A run recorded twice in a series.
  failure recorded_twice() {
    for (auto& [series_of_runs, numbers] : numbered) {
      std::sort(numbers.begin(), numbers.end());
      const auto twice = std::adjacent_find(numbers.begin(), numbers.end());
      if (twice != numbers.end())
        return path_ + ": not a valid summary: run " + std::to_string(*twice) + " of the series " +
               series_named(found[series_slot(found, series_of_runs.first, series_of_runs.second)]) +
               " is recorded twice";
    }
    return std::nullopt;
  }

  std::vector<series> found;
  // The run numbers of each series, checked once the whole is read: a list
  // rather than a bitmap indexed by them, so that one record's huge number
  // costs no more memory than any other's.
  std::map<series_id, std::vector<long long> > numbered;
  failure error;

 private:
  int slot_of(const series_id& series_of_runs) {
    if (const auto known = slots_.find(series_of_runs); known != slots_.end()) return known->second;
    const size_t before = found.size();
    const int slot = series_slot(found, series_of_runs.first, series_of_runs.second);
    // The library's series goes first, and moves those found before it
    // one on: a native run that ended first is the first record.
    if (found.size() > before && slot == 0 && before > 0) {
      for (auto& [id, taken] : slots_) ++taken;
    }
    slots_.emplace(series_of_runs, slot);
    return slot;
  }

  const std::string& path_;
  bool keep_records_;
  std::map<series_id, int> slots_;
};

// The file's length, for telling a file cut short from a malformed one.
std::uintmax_t file_size_of(const std::string& path) {
  std::error_code ignored;
  const auto size = std::filesystem::file_size(path, ignored);
  return ignored ? 0 : size;
}

// Parses the whole file into `document`, but for its runs, which go to
// `runs` one by one.
failure parse(const std::string& path, std::istream& in, run_taker& runs, json& document) {
  std::string top_key;
  try {
    document = json::parse(in, [&](int depth, json::parse_event_t event, json& parsed) {
      if (depth == 1 && event == json::parse_event_t::key)
        top_key = parsed.is_string() ? parsed.get<std::string>() : "";
      if (depth == 2 && top_key == key::runs &&
          (event == json::parse_event_t::object_end || event == json::parse_event_t::value)) {
        runs.take(parsed);
        return false;
      }
      return true;
    });
  } catch (const json::parse_error& error) {
    const auto size = file_size_of(path);
    if (size == 0) return path + ": empty, not a summary";
    if (error.byte >= size)
      return path + ": cut short (not valid JSON: it ends before the summary does); was its session killed?";
    return path + ": not valid JSON: " + error.what();
  }
  const auto format = document.is_object() ? document.find(key::format) : document.end();
  if (format == document.end() || !format->is_string() || format->get<std::string>() != summary_format_name)
    return path + ": not a pthreads-tulve summary (it has no \"format\": \"" +
           std::string(summary_format_name) + "\")";
  return std::nullopt;
}

// Why it stopped; before summaries said so, the one stop rule was
// --until-failure, and a series it stopped is stopped_early (stop_of_old).
void read_stop(const reader& top, const reader& settings, session_stop& stop) {
  stop.duration = settings.optional_text(key::duration);
  stop.until_failure = settings.optional_flag(key::until_failure);
  stop.max_failures = settings.has(key::max_failures) ? settings.whole(key::max_failures, 1)
                      : stop.until_failure            ? 1
                                                      : 0;
  if (!top.has(key::stopped_by)) return;
  const std::string id = top.text(key::stopped_by);
  const auto cause = stop_cause_named(id);
  if (!cause) return top.fail("unknown 'stopped_by' '" + id + "'");
  stop.cause = *cause;
  stop.failing_series = top.optional_text(key::stopped_by_series);
}

// What the file says of its session, but its format version.
void read_header(const reader& top, summary_session& session) {
  session.version = top.text(key::version);
  session.host = top.text(key::host);
  session.started = top.optional_text(key::started);
  session.session = top.text(key::session);
  session.command = top.words(key::command);
  if (session.command.empty()) top.fail("'command' is empty");
  const reader settings = top.object(key::settings);
  session.total_runs = settings.has(key::runs) ? settings.whole(key::runs, 1) : 0;
  const reader shard = settings.object(key::shard);
  session.share = {shard.whole(key::index, 1), shard.whole(key::count, 1)};
  if (session.share.index > session.share.count) shard.fail("'settings.shard.index' is beyond its count");
  session.timeout_seconds = settings.number(key::timeout_seconds);
  session.deadlock_after_seconds = settings.number(key::deadlock_after_seconds);
  session.compare = settings.flag(key::compare);
  session.each_test = settings.optional_flag(key::each_test);
  session.suite = settings.optional_flag(key::ctest);
  if (top.has(key::disabled_tests)) session.disabled_tests = top.words(key::disabled_tests);
  if (settings.has(key::expect_exit)) session.expect_exit = settings.whole(key::expect_exit);
  session.expect_stdout = settings.optional_text(key::expect_stdout);
  session.expect_stdout_sha256 = settings.optional_text(key::expect_stdout_sha256);
  session.check = settings.optional_text(key::check);
  session.interrupted = top.flag(key::interrupted);
  session.in_progress = top.optional_flag(key::in_progress);
  read_stop(top, settings, session.stop);
  session.stacks_missing_gdb = top.flag(key::stacks_missing_gdb);
  session.elapsed_seconds = top.number(key::elapsed_seconds);
  session.log_directory = top.optional_text(key::log_directory);
}

// A series' kinds, which give its runs their signatures. Absent from the
// summaries of older versions, whose runs then have no kind either.
void read_kinds(const reader& fields, series& mine) {
  if (!fields.has(key::kinds)) return;
  fields.each_object(key::kinds, "series[].kinds[]", [&](const reader& kind) {
    const std::string id = kind.text(key::id);
    const auto verdict = outcome_named(kind.text(key::verdict));
    if (!verdict) return kind.fail("unknown verdict '" + kind.text(key::verdict) + "'");
    const auto found = mine.kinds.find(id);
    const long long runs = found == mine.kinds.end() ? 0 : found->second.runs;
    if (found == mine.kinds.end() || kind.whole(key::runs) != runs)
      return kind.fail("kind " + id + " counts " + std::to_string(kind.whole(key::runs)) +
                       " runs, its runs' records " + std::to_string(runs));
    found->second.signature = kind.text(key::signature);
    found->second.verdict = *verdict;
  });
  if (fields.failed()) return;
  for (auto* runs : {&mine.records, &mine.listed}) {
    for (auto& run : *runs) {
      if (const auto found = mine.kinds.find(run.kind); found != mine.kinds.end())
        run.signature = found->second.signature;
    }
  }
}

// One series' totals, checked against its runs' records.
void read_totals(const reader& fields, series& mine) {
  const reader counts = fields.object(key::counts);
  for (const auto& [name, value] : counts.value().items()) {
    if (!outcome_named(name)) return counts.fail("unknown outcome '" + name + "' in its counts");
  }
  // A verdict a summary does not list, it did not give.
  for (int i = 0; i < outcome_count; ++i) {
    const auto result = static_cast<outcome>(i);
    const std::string name = outcome_id(result);
    const long long total = counts.has(name.c_str()) ? counts.whole(name.c_str()) : 0;
    if (total != mine.count(result))
      return counts.fail("series " + series_named(mine) + " counts " + std::to_string(total) + " " + name +
                         " runs, its runs' records " + std::to_string(mine.count(result)));
  }
  if (const long long finished = fields.whole(key::finished); finished != mine.finished())
    return fields.fail("series " + series_named(mine) + " says " + std::to_string(finished) +
                       " runs finished, its runs' records " + std::to_string(mine.finished()));
  mine.planned = fields.whole(key::planned);
  mine.stopped_early = fields.flag(key::stopped_early);
  const reader calls = fields.object(key::calls);
  for (const auto& [name, value] : calls.value().items()) mine.calls[name] = calls.whole(name.c_str());
  mine.spurious_returns = fields.whole(key::spurious_returns);
  read_kinds(fields, mine);
}

// Every series' totals, into the series of the runs; `order` says where
// each is listed: the order in which the session listed them, and the
// cases in the program's order, rather than in the order in which their
// first runs ended.
void read_series(const reader& top, std::vector<series>& found, std::map<series_id, size_t>& order) {
  if (top.member(key::series, &json::is_array, "an array").empty() && !top.failed())
    return top.fail("'series' is empty");
  top.each_object(key::series, "series[]", [&](const reader& fields) {
    const bool preloaded = preloaded_key(fields, fields.text(key::name));
    const std::string test = fields.optional_text(key::test);
    if (fields.failed()) return;
    series& mine = found[series_slot(found, preloaded, test)];
    if (!order.emplace(series_id(preloaded, test), order.size()).second)
      return fields.fail("series " + series_named(mine) + " twice");
    read_totals(fields, mine);
  });
  if (top.failed()) return;
  for (const auto& mine : found) {
    if (!order.count({mine.preloaded, mine.test}))
      return top.fail("runs of the series " + series_named(mine) + " but no totals");
  }
}

// Each run's number is one of the session's slice, within its total.
void check_run_numbers(const reader& top, const run_taker& runs, const summary_session& session) {
  for (const auto& [series_of_runs, numbers] : runs.numbered) {
    for (const long long run : numbers) {
      if (session.total_runs > 0 && run > session.total_runs)
        return top.fail("run " + std::to_string(run) + " is beyond the total of " +
                        counted(session.total_runs, "run", "runs"));
      if ((run - session.share.index) % session.share.count != 0)
        return top.fail("run " + std::to_string(run) + " is not one of slice " +
                        std::to_string(session.share.index) + "/" + std::to_string(session.share.count));
    }
  }
}

// Of a summary older than stopped_by: --until-failure stopped the series
// that stopped early.
void stop_of_old(const std::vector<series>& found, summary_session& session) {
  for (const auto& mine : found) {
    if (mine.stopped_early && session.stop.until_failure && !session.interrupted) {
      session.stop.cause = stop_cause::failures;
      if (found.size() > 1) session.stop.failing_series = series_key(mine);
    }
  }
}

void add_to(std::vector<series>& into, const std::vector<series>& found, bool keep_records) {
  for (const auto& mine : found) {
    series& target = into[series_slot(into, mine.preloaded, mine.test)];
    target.keeps_records = keep_records;
    target.planned += mine.planned;
    target.stopped_early = target.stopped_early || mine.stopped_early;
    for (const auto& [name, total] : mine.calls) target.calls[name] += total;
    target.spurious_returns += mine.spurious_returns;
    target.absorb(mine);
  }
}

}  // namespace

bool merge_supported() { return true; }

failure read_summary(const std::string& path, std::vector<series>& into, bool keep_records, bool any_version,
                     summary_session& session) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read " + path + ": " + strerror(errno);
  std::error_code unknown;
  if (std::filesystem::is_directory(path, unknown)) return "cannot read " + path + ": Is a directory";
  run_taker runs(path, keep_records);
  json document;
  if (failure failed = parse(path, in, runs, document)) return failed;

  failure error;
  const reader top(path, document, "", error);
  summary_session read;
  read.path = path;
  read.format_version = static_cast<int>(top.whole(key::format_version));
  if (error) return error;
  if (!readable_version(read.format_version) && !any_version) {
    session = std::move(read);
    return std::nullopt;
  }
  if (runs.error) return runs.error;
  if (failure twice = runs.recorded_twice()) return twice;
  read_header(top, read);
  if (error) return error;
  std::map<series_id, size_t> order;
  read_series(top, runs.found, order);
  if (error) return error;
  if (!top.has(key::stopped_by)) stop_of_old(runs.found, read);
  check_run_numbers(top, runs, read);
  if (error) return error;
  // A passing run whose logs were not kept is recorded by its number
  // alone; its test case is named as the session names it.
  for (auto& mine : runs.found) {
    for (auto& run : mine.records) {
      if (run.log_stem.empty()) run.log_stem = run_name(series_log_prefix(mine), run.index, read.total_runs);
    }
  }
  std::sort(runs.found.begin(), runs.found.end(), [&](const series& a, const series& b) {
    return order.at({a.preloaded, a.test}) < order.at({b.preloaded, b.test});
  });
  add_to(into, runs.found, keep_records);
  session = std::move(read);
  return std::nullopt;
}

#endif

}  // namespace tulve_tool
