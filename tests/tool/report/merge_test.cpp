// Slices of the runs, the summary file and `pthreads-tulve merge`: slices
// run in parallel and merged must come to what one session of the same
// total prints, and merge must refuse, writing nothing, what it cannot
// merge soundly.
#include "report/merge.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/series.h"
#include "base/text.h"
#include "judge/sha256.h"
#include "options.h"
#include "report/junit.h"
#include "report/summary.h"
#include "report/summary_json.h"
#include "run/schedule.h"
#include "tool_run.h"

#ifdef TULVE_HAVE_NLOHMANN_JSON
#include <nlohmann/json.hpp>
#endif

using namespace tulve_test;
namespace fs = std::filesystem;

namespace {

// The summary without what legitimately differs between a session and a
// merge of its slices: the heading, the run times, where the logs are and
// the run that failed first.
std::string comparable(const std::string& summary) {
  std::string kept;
  for (const auto& line : lines_of(summary)) {
    if (line.rfind("pthreads-tulve: ", 0) == 0 || line.rfind("median run time", 0) == 0) continue;
    // Which run fails first is set by the order of starts, not by number.
    if (line.rfind("first failure", 0) == 0) continue;
    if (line.rfind("logs kept", 0) == 0 || line.rfind("logs of ", 0) == 0 || line.rfind("  run-", 0) == 0)
      continue;
    // Which run is the first of a kind depends on the order runs start in.
    kept += std::regex_replace(line, std::regex(", first run-[0-9]+ "), ", first run-N ") + "\n";
  }
  return kept;
}

#define REQUIRE_MERGE()                                                                               \
  if (!tulve_tool::merge_supported()) {                                                               \
    if (getenv("CI") != nullptr && std::string(getenv("CI")) == "true") FAIL() << "no nlohmann-json"; \
    GTEST_SKIP() << "built without nlohmann-json (Debian: nlohmann-json3-dev)";                       \
  }

}  // namespace

// Bazel's 0-based index picks the slice, the status file is touched, and the
// runs do not see the variables (a GoogleTest program would shard itself by
// them). An explicit --shard wins and leaves them alone.
TEST(Slices, BazelShardingEndToEnd) {
  scratch_directory scratch;
  const std::string status = scratch / "status";
  auto environment = zero_delays();
  environment.insert(
      environment.end(),
      {{"TEST_SHARD_INDEX", "1"}, {"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_STATUS_FILE", status}});
  const std::vector<std::string> shell = {"/bin/sh", "-c", "echo \"[$TEST_SHARD_INDEX$TEST_TOTAL_SHARDS]\""};
  std::vector<std::string> args = {"--runs", "7", "--keep-all", "--keep", scratch / "bazel", "--"};
  args.insert(args.end(), shell.begin(), shell.end());
  const host_result bazel = run_tool(args, environment);
  EXPECT_EQ(bazel.exit_status, 0) << describe(bazel);
  EXPECT_EQ(files_in(scratch / "bazel"),
            (std::set<std::string>{"run-0002.out", "run-0002.err", "run-0005.out", "run-0005.err"}));
  EXPECT_TRUE(fs::exists(status));
  EXPECT_EQ(read_file(scratch / "bazel/run-0002.out"), "[]\n");

  args = {"--runs", "7", "--shard", "3/3", "--keep-all", "--keep", scratch / "explicit", "--"};
  args.insert(args.end(), shell.begin(), shell.end());
  environment.back().second = scratch / "untouched";
  const host_result explicit_run = run_tool(args, environment);
  EXPECT_EQ(explicit_run.exit_status, 0) << describe(explicit_run);
  EXPECT_EQ(files_in(scratch / "explicit"),
            (std::set<std::string>{"run-0003.out", "run-0003.err", "run-0006.out", "run-0006.err"}));
  EXPECT_FALSE(fs::exists(scratch / "untouched"));
  EXPECT_EQ(read_file(scratch / "explicit/run-0003.out"), "[13]\n");

  environment[1].second = "3";
  const host_result bad = run_tool({"--runs", "7", "--", outcome_host(), "exit", "0"}, environment);
  EXPECT_EQ(bad.exit_status, 125) << describe(bad);
  EXPECT_NE(bad.err.find("invalid Bazel shard: TEST_SHARD_INDEX='3', TEST_TOTAL_SHARDS='3'"),
            std::string::npos)
      << bad.err;
  EXPECT_EQ(bad.out, "");
}

// Bazel sets GoogleTest's own sharding variables from its own; a run that
// kept them would run one GoogleTest shard of its tests.
TEST(Slices, UnderBazelGoogleTestsShardingIsTakenOutOfTheRunsToo) {
  scratch_directory scratch;
  auto environment = zero_delays();
  environment.insert(environment.end(), {{"TEST_SHARD_INDEX", "0"},
                                         {"TEST_TOTAL_SHARDS", "2"},
                                         {"GTEST_SHARD_INDEX", "0"},
                                         {"GTEST_TOTAL_SHARDS", "2"},
                                         {"GTEST_SHARD_STATUS_FILE", scratch / "gtest-status"}});
  const host_result bazel =
      run_tool({"--runs", "1", "--keep-all", "--keep", scratch / "logs", "--", "/bin/sh", "-c",
                "echo \"[$GTEST_SHARD_INDEX$GTEST_TOTAL_SHARDS$GTEST_SHARD_STATUS_FILE]\""},
               environment);
  EXPECT_EQ(bazel.exit_status, 0) << describe(bazel);
  EXPECT_EQ(read_file(scratch / "logs/run-0001.out"), "[]\n");
}

// Written and read back, a summary gives the same summary text, the same
// records and the same totals.
// The padding takes one block or two, and whole blocks none.
TEST(SummaryFile, ExpectedOutputDigestIsSha256) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const auto& [bytes, digest] : cases) EXPECT_EQ(tulve_tool::sha256_hex(bytes), digest) << bytes.size();
}

TEST(SummaryFile, RoundTrip) {
  REQUIRE_MERGE();
  using namespace tulve_tool;
  scratch_directory scratch;
  options chosen;
  // Runs 2, 6, ... 30 are slice 2/4 of it.
  chosen.runs = 32;
  chosen.command = {"./prog", "it's", "caf\xc3\xa9 \xff"};
  chosen.timeout_seconds = 2.5;
  chosen.compare = true;
  chosen.expect_exit = 3;
  series library;
  library.planned = 3;
  library.keeps_records = true;
  series native = library;
  native.preloaded = false;
  library.calls = {{"pthread_create", 7}, {"pthread_mutex_lock", 40}};
  library.spurious_returns = 2;

  summary_file file;
  const summary_header header{summary_settings_of(chosen),
                              {"pthreads-tulve", "--runs", "12"},
                              {2, 4},
                              "node-1",
                              "2026-01-01T00:00:00Z",
                              "abc123"};
  ASSERT_EQ(file.open(scratch / "s.json", header), std::nullopt);
  std::vector<run_record> runs(outcome_count);
  for (int i = 0; i < outcome_count; ++i) {
    run_record& run = runs[i];
    run.index = 2 + 4 * i;
    run.result = static_cast<outcome>(i);
    run.seconds = 0.001 * (i + 1) + 1e-9;
    run.exit_status = run.result == outcome::failed ? 3 : 0;
    run.signal = run.result == outcome::crashed ? 11 : 0;
    run.wrong_output = run.result == outcome::wrong_output ? "line 2: \"x\" \xe2\x80\x94 caf\xc3\xa9" : "";
    run.kept = run.result != outcome::passed;
    run.has_stacks = run.result == outcome::hung;
    if (run.result == outcome::deadlocked) run.waits = {2, 3, 1};
    run.calls = 100 + i;
    if (run.result == outcome::slow) run.late_calls = 40, run.late_seconds = 0.5;
    char name[16];
    snprintf(name, sizeof name, "run-%04lld", run.index);
    run.log_stem = run.kept ? std::string("/logs/") + name : std::string(name);
    series& target = i % 2 == 0 ? library : native;
    target.add(run);
    file.add_run(target, run);
  }
  library.stopped_early = true;
  ASSERT_EQ(file.finish({library, native}, {12.5, "/logs", true, true}), std::nullopt);

  std::vector<series> read;
  summary_session session;
  ASSERT_EQ(read_summary(scratch / "s.json", read, true, false, session), std::nullopt);
  EXPECT_EQ(session.command, (std::vector<std::string>{"./prog", "it's", "caf\xc3\xa9 \xef\xbf\xbd"}));
  EXPECT_EQ(session.host, "node-1");
  EXPECT_EQ(session.total_runs, 32);
  EXPECT_EQ(std::pair(session.share.index, session.share.count), std::pair(2LL, 4LL));
  EXPECT_EQ(session.timeout_seconds, 2.5);
  EXPECT_TRUE(session.compare);
  EXPECT_EQ(session.expect_exit, 3);
  EXPECT_TRUE(session.interrupted);
  EXPECT_TRUE(session.stacks_missing_gdb);
  EXPECT_EQ(session.elapsed_seconds, 12.5);
  EXPECT_EQ(session.log_directory, "/logs");
  ASSERT_EQ(read.size(), 2u);
  summary_context context;
  context.command = "the same heading";
  context.timeout_seconds = 2.5;
  context.log_directory = "/logs";
  EXPECT_EQ(format_summary(read, context), format_summary({library, native}, context));
  for (size_t s = 0; s < 2; ++s) {
    const series& original = s == 0 ? library : native;
    EXPECT_EQ(read[s].planned, original.planned);
    EXPECT_EQ(read[s].stopped_early, original.stopped_early);
    EXPECT_EQ(read[s].calls, original.calls);
    EXPECT_EQ(read[s].spurious_returns, original.spurious_returns);
    ASSERT_EQ(read[s].records.size(), original.records.size());
    for (size_t i = 0; i < original.records.size(); ++i) {
      const run_record& a = original.records[i];
      const run_record& b = read[s].records[i];
      EXPECT_EQ(std::tuple(a.index, a.result, a.exit_status, a.signal, a.seconds, a.kept, a.has_stacks),
                std::tuple(b.index, b.result, b.exit_status, b.signal, b.seconds, b.kept, b.has_stacks));
      // The calls of native runs are not counted.
      EXPECT_EQ(std::tuple(s == 0 ? a.calls : 0, a.late_calls, a.late_seconds),
                std::tuple(b.calls, b.late_calls, b.late_seconds));
      EXPECT_EQ(describe_outcome(a, 2.5).substr(0, 12), describe_outcome(b, 2.5).substr(0, 12));
      if (a.result == outcome::deadlocked) EXPECT_EQ(describe_outcome(a, 2.5), describe_outcome(b, 2.5));
      if (a.kept) EXPECT_EQ(a.log_stem, b.log_stem);
    }
  }
#ifdef TULVE_HAVE_NLOHMANN_JSON
  // What a program reading it with jq or Python finds.
  const auto document = nlohmann::json::parse(read_file(scratch / "s.json"));
  EXPECT_EQ(document["format"], "pthreads-tulve summary");
  EXPECT_EQ(document["format_version"], 2);
  EXPECT_EQ(document["command_line"], nlohmann::json::array({"pthreads-tulve", "--runs", "12"}));
  EXPECT_EQ(document["series"][0]["counts"]["wrong_output"], 0);
  EXPECT_EQ(document["series"][1]["counts"]["wrong_output"], 1);
  EXPECT_EQ(document["runs"].size(), static_cast<size_t>(outcome_count));
#endif
}

// An interrupted session still ends its summary file: the runs that ended,
// and that it was interrupted. The first run interrupts the command itself,
// so that none ends: its merge passes no gate.
TEST(SummaryFile, InterruptedSessionCompletesIt) {
  REQUIRE_MERGE();
  scratch_directory scratch;
  const host_result session = run_tool({"--runs", "3", "--jobs", "1", "--summary-json", scratch / "s.json",
                                        "--", "/bin/sh", "-c", "kill -INT $PPID"});
  EXPECT_EQ(session.exit_status, 130) << describe(session);
  const host_result merged = run_tool({"merge", scratch / "s.json"});
  EXPECT_EQ(merged.exit_status, 1) << describe(merged);
  EXPECT_NE(merged.out.find("\nruns                  0 of 3\n"), std::string::npos) << merged.out;
  EXPECT_NE(merged.out.find("\ninterrupted: "), std::string::npos) << merged.out;
  EXPECT_NE(merged.out.find("\nno run ended: nothing passed\n"), std::string::npos) << merged.out;
#ifdef TULVE_HAVE_NLOHMANN_JSON
  const auto document = nlohmann::json::parse(read_file(scratch / "s.json"));
  EXPECT_EQ(document["interrupted"], true);
  EXPECT_EQ(document["series"][0]["planned"], 3);
#endif
}

// The file is whole while the session goes: a session killed outright
// leaves the runs of its last checkpoint, which merge reads. Run 4 waits
// until the file holds run 2's record, then kills the command; the other
// runs end meanwhile, a few a second, and each checkpoint is due a second
// after the one before.
TEST(SummaryFile, AKilledSessionLeavesItsLastCheckpoint) {
  REQUIRE_MERGE();
  scratch_directory scratch;
  const std::string file = scratch / "s.json";
  const std::string script =
      "if [ \"$PTHREADS_TULVE_RUN\" = 4 ]; then\n"
      "  for i in $(seq 600); do grep -q '\"run\": 2,' " +
      file +
      " && break; sleep 0.1; done\n"
      "  kill -KILL $PPID\n"
      "fi\n"
      "sleep 0.2\n";
  const host_result session =
      run_tool({"--runs", "1000", "--jobs", "2", "--summary-json", file, "--", "/bin/sh", "-c", script});
  EXPECT_EQ(session.signal, SIGKILL) << describe(session);
  const host_result merged = run_tool({"merge", file});
  EXPECT_EQ(merged.exit_status, 0) << describe(merged);
  EXPECT_NE(merged.out.find(file + ": written while its session was going (still running, or killed)"),
            std::string::npos)
      << merged.out;
  // Nothing but the file itself is left beside it.
  EXPECT_EQ(files_in(scratch.path()), (std::set<std::string>{"s.json"}));
#ifdef TULVE_HAVE_NLOHMANN_JSON
  const auto document = nlohmann::json::parse(read_file(file));
  EXPECT_EQ(document["in_progress"], true);
  EXPECT_GE(document["runs"].size(), 2u);
  EXPECT_EQ(document["series"][0]["finished"], document["runs"].size());
#endif
}

// A summary file given as a symbolic link stays one: the file it names is
// written.
TEST(SummaryFile, ALinkToTheFileStaysALink) {
  REQUIRE_MERGE();
  scratch_directory scratch;
  write_file(scratch / "real.json", "");
  fs::create_symlink(scratch / "real.json", scratch / "link.json");
  const host_result session =
      run_tool({"--runs", "2", "--summary-json", scratch / "link.json", "--", "/bin/true"});
  EXPECT_EQ(session.exit_status, 0) << describe(session);
  EXPECT_TRUE(fs::is_symlink(scratch / "link.json"));
  EXPECT_EQ(run_tool({"merge", scratch / "real.json"}).exit_status, 0);
}

// Three slices run at once in separate directories, merged, against one
// session of the same total. The host's outcome is set by its place in the
// order of starts, counted in one directory that the slices share, so the
// counts of any split are those of the whole.
class ThreeSlices : public ::testing::Test {
 protected:
  static constexpr int runs = 12;

  static void SetUpTestSuite() {
    if (!tulve_tool::merge_supported()) return;
    scratch = new scratch_directory;
    const auto session_args = [](const std::string& name, const std::string& slots) {
      fs::create_directories(slots);
      return std::vector<std::string>{"--runs",
                                      std::to_string(runs),
                                      "--jobs",
                                      "3",
                                      "--keep-all",
                                      "--keep",
                                      *scratch / (name + "/logs"),
                                      "--junit",
                                      *scratch / (name + "/runs.xml"),
                                      "--summary-json",
                                      *scratch / (name + "/summary.json"),
                                      "--",
                                      outcome_host(),
                                      "sequence",
                                      slots,
                                      "pass",
                                      "fail",
                                      "crash",
                                      "fail"};
    };
    whole = new host_result(run_tool(session_args("whole", *scratch / "whole-slots"), zero_delays()));
    std::vector<std::thread> threads;
    for (int k = 1; k <= 3; ++k) {
      threads.emplace_back([k, &session_args] {
        auto args = session_args("slice" + std::to_string(k), *scratch / "shared-slots");
        args.insert(args.begin(), "--shard=" + std::to_string(k) + "/3");
        slices[k - 1] = run_tool(args, zero_delays());
      });
    }
    for (auto& each : threads) each.join();
    merged = new host_result(
        run_tool({"merge", "--junit", *scratch / "merged.xml", summary(1), summary(2), summary(3)}));
  }
  static void TearDownTestSuite() {
    delete merged;
    delete whole;
    delete scratch;
  }
  void SetUp() override { REQUIRE_MERGE(); }
  static std::string summary(int k) { return *scratch / ("slice" + std::to_string(k) + "/summary.json"); }

  static scratch_directory* scratch;
  static host_result* whole;
  static host_result slices[3];
  static host_result* merged;
};
scratch_directory* ThreeSlices::scratch;
host_result* ThreeSlices::whole;
host_result ThreeSlices::slices[3];
host_result* ThreeSlices::merged;

TEST_F(ThreeSlices, MergedSummaryIsThatOfOneSession) {
  EXPECT_EQ(whole->exit_status, 1) << describe(*whole);
  for (const auto& each : slices) EXPECT_EQ(each.exit_status, 1) << describe(each);
  EXPECT_EQ(merged->exit_status, 1) << describe(*merged);
  EXPECT_EQ(merged->err, "");
  // Counts, the failure rate with its interval, the call totals.
  EXPECT_EQ(comparable(merged->out), comparable(whole->out)) << merged->out << "\n" << whole->out;
  EXPECT_NE(whole->out.find("failure rate          75.0% (95% CI 46.8%-91.1%)"), std::string::npos)
      << whole->out;
  EXPECT_NE(whole->out.find("  pthread_mutex_lock    12\n"), std::string::npos) << whole->out;
  EXPECT_EQ(lines_of(merged->out).front(), "pthreads-tulve: 3 summaries merged: 12 runs of " +
                                               outcome_host() + " sequence " + *scratch / "shared-slots" +
                                               " pass fail crash fail, timeout 60 s");
  EXPECT_NE(merged->out.find("logs kept in the slices' log directories, named by run:\n"), std::string::npos);
  EXPECT_NE(merged->out.find("logs of " + summary(2) + ": "), std::string::npos) << merged->out;
}

TEST_F(ThreeSlices, RunNumbersAreUniqueAcrossSlices) {
  std::multiset<std::string> logs;
  std::set<long long> numbers;
  for (int k = 1; k <= 3; ++k) {
    // Which runs crashed, and so have stacks, depends on the order they
    // start in; how many does not.
    for (const auto& name : files_in(*scratch / ("slice" + std::to_string(k) + "/logs")))
      logs.insert(std::regex_replace(name, std::regex("run-[0-9]+\\.stacks"), "run-N.stacks"));
    EXPECT_NE(slices[k - 1].out.find("slice " + std::to_string(k) + "/3 of 12 runs: 4 runs of "),
              std::string::npos)
        << slices[k - 1].out;
#ifdef TULVE_HAVE_NLOHMANN_JSON
    const auto document = nlohmann::json::parse(read_file(summary(k)));
    for (const auto& run : document["runs"]) {
      const long long number = run["run"];
      EXPECT_EQ((number - k) % 3, 0) << number << " in slice " << k;
      EXPECT_TRUE(numbers.insert(number).second) << number;
    }
#endif
  }
  std::multiset<std::string> expected;
  for (const auto& name : files_in(*scratch / "whole/logs"))
    expected.insert(std::regex_replace(name, std::regex("run-[0-9]+\\.stacks"), "run-N.stacks"));
  EXPECT_EQ(logs, expected);
  EXPECT_EQ(numbers.size(), static_cast<size_t>(runs));
}

TEST_F(ThreeSlices, MergedJUnitHasEveryRunOnce) {
  // Which run does what depends on the order the runs started in; how many
  // of each does not.
  const auto cases = [](const std::string& path) {
    tinyxml2::XMLDocument document;
    EXPECT_EQ(document.LoadFile(path.c_str()), tinyxml2::XML_SUCCESS) << path;
    const auto* suite = document.FirstChildElement("testsuites")->FirstChildElement("testsuite");
    std::vector<std::string> names;
    for (auto* each = suite->FirstChildElement("testcase"); each; each = each->NextSiblingElement("testcase"))
      names.push_back(each->Attribute("name"));
    return std::tuple(std::string(suite->Attribute("tests")), std::string(suite->Attribute("failures")),
                      std::string(suite->Attribute("errors")), names);
  };
  const auto merged_cases = cases(*scratch / "merged.xml");
  EXPECT_EQ(merged_cases, cases(*scratch / "whole/runs.xml"));
  EXPECT_EQ(std::get<0>(merged_cases), "12");
  std::vector<std::string> names;
  for (int i = 1; i <= runs; ++i)
    names.push_back("run-" + std::string(i < 10 ? "000" : "00") + std::to_string(i));
  EXPECT_EQ(std::get<3>(merged_cases), names);
}

// Summaries that merge would have to misread are refused: exit 125, a
// message naming the file and the reason, and nothing written, not even the
// JUnit file. --force merges those of other commands or format versions.
class Refusals : public ThreeSlices {};

TEST_F(Refusals, EachExits125AndWritesNothing) {
#ifdef TULVE_HAVE_NLOHMANN_JSON
  using nlohmann::json;
  scratch_directory bad;
  const std::string good = read_file(summary(1));
  const auto changed = [&](const std::string& name, const std::function<void(json&)>& change) {
    json document = json::parse(good);
    change(document);
    write_file(bad / name, document.dump(2));
    return bad / name;
  };
  const std::string other_command = changed("other-command.json", [](json& d) { d["command"][1] = "exit"; });
  const std::string other_version = changed("other-version.json", [](json& d) { d["format_version"] = 3; });
  const std::string other_timeout =
      changed("other-timeout.json", [](json& d) { d["settings"]["timeout_seconds"] = 5; });
  write_file(bad / "truncated.json", good.substr(0, good.size() / 2));
  write_file(bad / "malformed.json", "{\"format\": \"pthreads-tulve summary\", oops}");
  write_file(bad / "empty.json", "");
  write_file(bad / "foreign.json", "{\"name\": \"something else\", \"runs\": [1, 2]}");
  write_file(bad / "junit.xml", read_file(*scratch / "whole/runs.xml"));
  const std::string miscounted =
      changed("miscounted.json", [](json& d) { d["series"][0]["counts"]["passed"] = 99; });
  const std::string bad_outcome =
      changed("bad-outcome.json", [](json& d) { d["runs"][0]["outcome"] = "won"; });
  const std::string other_session = changed("other-session.json", [](json& d) { d["session"] = "another"; });
  const std::string no_settings = changed("no-settings.json", [](json& d) { d.erase("settings"); });
  // Records that disagree with their own header, the counts made to agree.
  const std::string run_twice = changed("run-twice.json", [](json& d) {
    d["runs"].push_back(d["runs"][0]);
    d["series"][0]["counts"][d["runs"][0]["outcome"].get<std::string>()] =
        d["series"][0]["counts"][d["runs"][0]["outcome"].get<std::string>()].get<int>() + 1;
    d["series"][0]["finished"] = d["series"][0]["finished"].get<int>() + 1;
  });
  const std::string beyond_total = changed("beyond-total.json", [](json& d) { d["runs"][0]["run"] = 13; });
  const std::string other_slice = changed("other-slice.json", [](json& d) { d["runs"][0]["run"] = 2; });
  const std::string misfinished =
      changed("misfinished.json", [](json& d) { d["series"][0]["finished"] = 3; });
  const std::string bad_index =
      changed("bad-index.json", [](json& d) { d["settings"]["shard"]["index"] = 0; });
  const std::string huge_run = changed("huge-run.json", [](json& d) { d["runs"][0]["run"] = 2000000000; });
  // Of two faults, the first one read is named; the reading goes no further.
  const std::string two_faults = changed("two-faults.json", [](json& d) {
    d.erase("settings");
    d["series"][0]["counts"]["passed"] = 99;
  });
  const std::string unknown_kind = changed("unknown-kind.json", [](json& d) {
    d["series"][0]["kinds"] = json::array(
        {{{"id", "nope"}, {"verdict", "failed"}, {"signature", ""}, {"runs", 1}, {"first_run", 1}}});
  });
  const std::string unknown_stop = changed("unknown-stop.json", [](json& d) { d["stopped_by"] = "luck"; });

  const std::pair<std::string, std::string> cases[] = {
      {other_command, other_command + " is a summary of another command: "},
      {other_version, other_version + ": summary format version 3, but this pthreads-tulve"},
      {other_timeout,
       other_timeout + " judged its runs otherwise than " + summary(1) + ": --timeout 60 s and 5 s"},
      {summary(1), summary(1) + " is the summary of the same session as " + summary(1)},
      {other_session,
       other_session + " is slice 1/3 again (as " + summary(1) + "): its runs would count twice"},
      {bad / "truncated.json", bad / "truncated.json: cut short"},
      {bad / "malformed.json", bad / "malformed.json: not valid JSON: "},
      {bad / "empty.json", bad / "empty.json: empty, not a summary"},
      {bad / "foreign.json", bad / "foreign.json: not a pthreads-tulve summary"},
      {bad / "junit.xml", bad / "junit.xml: not valid JSON"},
      {miscounted,
       miscounted + ": not a valid summary: series 'library' counts 99 passed runs, its runs' records "},
      {bad_outcome, bad_outcome + ": not a valid summary: unknown outcome 'won'"},
      {no_settings, no_settings + ": not a valid summary: has no 'settings'"},
      {run_twice, run_twice + ": not a valid summary: run " +
                      std::to_string(json::parse(good)["runs"][0]["run"].get<int>()) +
                      " of the series 'library' is recorded twice"},
      {beyond_total, beyond_total + ": not a valid summary: run 13 is beyond the total of 12 runs"},
      {other_slice, other_slice + ": not a valid summary: run 2 is not one of slice 1/3"},
      {misfinished,
       misfinished + ": not a valid summary: series 'library' says 3 runs finished, its runs' records 4"},
      {bad_index, bad_index + ": not a valid summary: 'settings.shard.index' is out of range"},
      {huge_run, huge_run + ": not a valid summary: run 2000000000 is beyond the total of 12 runs"},
      {two_faults, two_faults + ": not a valid summary: has no 'settings'"},
      {unknown_kind, unknown_kind + ": not a valid summary: kind nope counts 1 runs, its runs' records 0"},
      {unknown_stop, unknown_stop + ": not a valid summary: unknown 'stopped_by' 'luck'"},
      {bad / "missing.json", "cannot read " + bad / "missing.json: No such file or directory"},
  };
  for (const auto& [file, message] : cases) {
    const std::string junit = bad / "merged.xml";
    const host_result result = run_tool({"merge", "--junit", junit, summary(1), file, summary(3)});
    EXPECT_EQ(result.exit_status, 125) << file << ": " << describe(result);
    EXPECT_EQ(result.out, "") << file;
    EXPECT_FALSE(fs::exists(junit)) << file;
    EXPECT_EQ(result.err.rfind("pthreads-tulve: merge: " + message, 0), 0u) << result.err;
  }

  // Forced: the summary of another command or format version is merged, with
  // a warning; a malformed one still is not.
  for (const auto& file : {other_command, other_version}) {
    const host_result forced = run_tool({"merge", "--force", summary(1), summary(2), file});
    EXPECT_EQ(forced.exit_status, 1) << file << ": " << describe(forced);
    EXPECT_NE(forced.err.find("warning: " + file), std::string::npos) << forced.err;
    EXPECT_NE(forced.out.find("\nruns                  12\n"), std::string::npos) << forced.out;
  }
  EXPECT_EQ(run_tool({"merge", "--force", summary(1), bad / "truncated.json"}).exit_status, 125);

  // A record's run number is refused for what it is, without memory sized
  // by it: within a data limit far below what a bitmap of two billion runs
  // would take, the refusal is the same.
#if !defined(__SANITIZE_ADDRESS__)
  host_run limited;
  limited.argv = {"/bin/sh", "-c", "ulimit -d 65536 && exec \"$0\" \"$@\"", tool_path(), "merge", huge_run};
  const host_result refused = run_host(limited);
  EXPECT_EQ(refused.exit_status, 125) << describe(refused);
  EXPECT_EQ(
      refused.err.rfind("pthreads-tulve: merge: " + huge_run + ": not a valid summary: run 2000000000", 0),
      0u)
      << refused.err;
#endif
#endif
}

// A summary of the format before slow and skipped runs (no such counts, no
// calls in its records) is read as it was, beside one of today's.
TEST_F(Refusals, TheFormerVersionIsRead) {
#ifdef TULVE_HAVE_NLOHMANN_JSON
  using nlohmann::json;
  scratch_directory scratch;
  json document = json::parse(read_file(summary(2)));
  document["format_version"] = 1;
  for (auto& run : document["runs"]) run.erase("calls");
  for (auto& each : document["series"]) {
    each["counts"].erase("slow");
    each["counts"].erase("skipped");
    each.erase("suggested_timeout_seconds");
  }
  write_file(scratch / "former.json", document.dump(2));
  const host_result merged = run_tool({"merge", summary(1), scratch / "former.json", summary(3)});
  EXPECT_EQ(merged.exit_status, 1) << describe(merged);
  EXPECT_EQ(merged.err, "");
  EXPECT_NE(merged.out.find("\nruns                  12\n"), std::string::npos) << merged.out;
#endif
}

TEST_F(Refusals, MissingSlicesAreNamed) {
  const host_result partial = run_tool({"merge", summary(1), summary(3)});
  EXPECT_EQ(partial.exit_status, 1) << describe(partial);
  EXPECT_NE(partial.out.find("\nruns                  8 of 12\n"), std::string::npos) << partial.out;
  EXPECT_NE(partial.out.find("\nnot merged: slice 2 of 3\n"), std::string::npos) << partial.out;
}

// Sessions of a quick host that passes, each writing a summary; returns its
// path.
std::string passing_session(const scratch_directory& scratch, const std::string& name,
                            std::vector<std::string> options, const std::string& working_directory = {}) {
  const std::string path = scratch / (name + ".json");
  options.insert(options.end(), {"--summary-json", path, "--", outcome_host(), "exit", "0"});
  const host_result result = run_tool(options, zero_delays(), working_directory);
  EXPECT_LE(result.exit_status, 1) << name << ": " << describe(result);
  return path;
}

// Only the slices of one total merge: others would count some runs twice
// and leave others out. --force merges them after a warning, and the first
// summary's missing slices are still named.
TEST(Merge, SlicesOfAnotherCountOrTotalAreRefused) {
  REQUIRE_MERGE();
  scratch_directory scratch;
  const auto slice = [&](const std::string& share, int runs) {
    return passing_session(scratch, share.substr(0, 1) + "of" + share.substr(2) + "-" + std::to_string(runs),
                           {"--runs", std::to_string(runs), "--shard", share});
  };
  const std::string first = slice("1/3", 6), second = slice("2/3", 6), third = slice("3/3", 6);
  const std::string half = slice("2/2", 6), of_more = slice("2/3", 60);
  const std::string whole = passing_session(scratch, "whole", {"--runs", "6"});
  const struct {
    std::vector<std::string> files;
    std::string refusal;
  } cases[] = {
      {{first, half, third}, half + " is slice 2/2 of 6 runs, but " + first + " is slice 1/3 of 6 runs"},
      {{first, of_more, third},
       of_more + " is slice 2/3 of 60 runs, but " + first + " is slice 1/3 of 6 runs"},
      {{whole, second},
       second + " is slice 2/3 of 6 runs, but " + whole + " is a session of 6 runs unsliced"},
  };
  for (const auto& each : cases) {
    std::vector<std::string> args = {"merge", "--junit", scratch / "merged.xml"};
    args.insert(args.end(), each.files.begin(), each.files.end());
    const host_result refused = run_tool(args);
    EXPECT_EQ(refused.exit_status, 125) << describe(refused);
    EXPECT_EQ(refused.out, "");
    EXPECT_FALSE(fs::exists(scratch / "merged.xml"));
    EXPECT_EQ(refused.err,
              "pthreads-tulve: merge: " + each.refusal +
                  ": their runs would count twice or not at all; --force merges them all the same\n");
  }
  const host_result forced = run_tool({"merge", "--force", first, half});
  EXPECT_EQ(forced.exit_status, 0) << describe(forced);
  EXPECT_NE(forced.err.find("pthreads-tulve: merge: warning: " + half + " is slice 2/2"), std::string::npos)
      << forced.err;
  EXPECT_NE(forced.out.find("\nnot merged: slices 2, 3 of 3\n"), std::string::npos) << forced.out;

  // Whole sessions are more runs of the same command, whatever their number.
  const std::string other_whole = passing_session(scratch, "other-whole", {"--runs", "3"});
  const host_result wholes = run_tool({"merge", whole, other_whole});
  EXPECT_EQ(wholes.exit_status, 0) << describe(wholes);
  EXPECT_NE(wholes.out.find("\nruns                  9\n"), std::string::npos) << wholes.out;
}

// With --compare, a native run may end before any run under the library
// does, so that its record comes first: the series are told apart all the
// same.
TEST(Merge, ANativeRunRecordedFirstStaysNative) {
  REQUIRE_MERGE();
#ifdef TULVE_HAVE_NLOHMANN_JSON
  scratch_directory scratch;
  const std::string path = passing_session(scratch, "compared", {"--runs", "3", "--compare"});
  nlohmann::json document = nlohmann::json::parse(read_file(path));
  // One native record first, the others after the library's.
  nlohmann::json& runs = document["runs"];
  std::stable_partition(runs.begin(), runs.end(),
                        [](const nlohmann::json& run) { return run["series"] == "library"; });
  nlohmann::json reordered = nlohmann::json::array({runs[3]});
  for (const int i : {0, 1, 2, 4, 5}) reordered.push_back(runs[i]);
  runs = reordered;
  write_file(scratch / "native-first.json", document.dump());
  const host_result merged = run_tool({"merge", scratch / "native-first.json"});
  EXPECT_EQ(merged.exit_status, 0) << describe(merged);
  EXPECT_EQ(summary_row(merged.out, "passed"), (std::vector<std::string>{"3", "3"})) << merged.out;
#endif
}

// A passing run whose logs were not kept is a test case named by its
// number, as in the session's own JUnit file.
TEST(Merge, EveryRunIsATestCaseNamedByItsNumber) {
  REQUIRE_MERGE();
  scratch_directory scratch;
  const std::string first = passing_session(scratch, "first", {"--runs", "3", "--shard", "1/2"});
  const std::string second = passing_session(scratch, "second", {"--runs", "3", "--shard", "2/2"});
  const host_result merged = run_tool({"merge", "--junit", scratch / "merged.xml", first, second});
  EXPECT_EQ(merged.exit_status, 0) << describe(merged);
  tinyxml2::XMLDocument document;
  ASSERT_EQ(document.LoadFile((scratch / "merged.xml").c_str()), tinyxml2::XML_SUCCESS);
  std::vector<std::string> names;
  for (auto* each = document.RootElement()->FirstChildElement("testsuite")->FirstChildElement("testcase");
       each; each = each->NextSiblingElement("testcase"))
    names.push_back(each->Attribute("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"run-0001", "run-0002", "run-0003"}));
}

// More kept logs than the summary names: the lowest-numbered runs of all
// the slices are named, as one session of the total would name them.
TEST(Merge, KeptLogsAreListedByRunNumber) {
  REQUIRE_MERGE();
  scratch_directory scratch;
  std::vector<std::string> args = {"merge"};
  for (const std::string k : {"1", "2", "3"}) {
    args.push_back(passing_session(
        scratch, "slice" + k,
        {"--runs", "30", "--shard", k + "/3", "--keep-all", "--keep", scratch / ("logs" + k)}));
  }
  const host_result merged = run_tool(args);
  EXPECT_EQ(merged.exit_status, 0) << describe(merged);
  std::vector<std::string> listed;
  for (const auto& line : lines_of(merged.out)) {
    if (line.rfind("  run-", 0) == 0) listed.push_back(line.substr(2, 8));
  }
  std::vector<std::string> lowest;
  for (int i = 1; i <= 20; ++i) lowest.push_back((i < 10 ? "run-000" : "run-00") + std::to_string(i));
  EXPECT_EQ(listed, lowest) << merged.out;
  EXPECT_NE(merged.out.find("  and the logs of 10 more runs (run-*)\n"), std::string::npos) << merged.out;
}

// Slices that expected the same output agree whatever they named its file
// by; files of the same name but other contents do not.
TEST(Merge, ExpectedOutputsAreComparedByTheirContents) {
  REQUIRE_MERGE();
  scratch_directory scratch;
  for (const auto& [directory, contents] :
       {std::pair{"here", "0\n"}, {"there", "0\n"}, {"elsewhere", "1\n"}}) {
    fs::create_directories(scratch / directory);
    write_file(scratch / directory + "/expected.txt", contents);
  }
  const auto slice = [&](const std::string& name, const std::string& share, const std::string& expected,
                         const std::string& directory) {
    return passing_session(scratch, name, {"--runs", "4", "--shard", share, "--expect-stdout", expected},
                           scratch / directory);
  };
  const std::string relative = slice("relative", "1/2", "expected.txt", "here");
  const std::string absolute = slice("absolute", "2/2", scratch / "there/expected.txt", "here");
  const std::string other = slice("other", "2/2", "expected.txt", "elsewhere");
  EXPECT_EQ(run_tool({"merge", relative, absolute}).exit_status, 1);
  const host_result refused = run_tool({"merge", relative, other});
  EXPECT_EQ(refused.exit_status, 125) << describe(refused);
  EXPECT_NE(refused.err.find(other + " judged its runs otherwise than " + relative +
                             ": --expect-stdout of other contents"),
            std::string::npos)
      << refused.err;
}

TEST(Merge, CommandLine) {
  scratch_directory scratch;
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"merge"}, 125, "pthreads-tulve: merge: no summary files given\n"},
      {{"merge", "--bogus", "x"}, 125, "pthreads-tulve: merge: unrecognized option '--bogus'\n"},
      {{"merge", "x", "--junit"}, 125, "pthreads-tulve: merge: option '--junit' requires an argument\n"},
      {{"merge", "--junit=", "x"}, 125, "pthreads-tulve: merge: option '--junit' has an empty value\n"},
      {{"merge", "--html=", "x"},
       125,
       "pthreads-tulve: merge: option '--html' has an empty value\n"
       "Try 'pthreads-tulve merge --help' for more information.\n"},
  };
  for (const auto& each : cases) {
    const host_result result = run_tool(each.args);
    EXPECT_EQ(result.exit_status, each.status) << each.args.back() << ": " << describe(result);
    EXPECT_EQ(result.err.rfind(each.err, 0), 0u) << result.err;
  }
  const host_result help = run_tool({"merge", "--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.out.rfind("Usage: pthreads-tulve merge [--force] [--junit=FILE] SUMMARY...\n", 0), 0u);

  if (!tulve_tool::merge_supported()) {
    write_file(scratch / "any.json", "{}");
    const host_result lacking = run_tool({"merge", scratch / "any.json"});
    EXPECT_EQ(lacking.exit_status, 125);
    EXPECT_NE(lacking.err.find("built without nlohmann-json"), std::string::npos) << lacking.err;
  }

  // A program named merge is still a command to run.
  fs::copy_file(outcome_host(), scratch / "merge");
  const host_result program =
      run_tool({"--", "merge", "exit", "7"}, {{"PATH", scratch.path() + ":/usr/bin:/bin"}});
  EXPECT_EQ(program.exit_status, 7) << describe(program);
}
