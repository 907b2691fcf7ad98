// --html end to end: the report of a session with two kinds of crash and a
// deadlock, its links to the kept logs, a program's markup shown as text,
// the reports of merge and compare, and an unwritable place refused before
// any run.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tool_run.h"

using namespace tulve_test;

namespace {

// What the summary for people names: each kind's id, and the logs kept.
std::set<std::string> matches(const std::string& text, const std::string& pattern) {
  std::set<std::string> found;
  const std::regex expression(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), expression); it != std::sregex_iterator();
       ++it)
    found.insert((*it)[1]);
  return found;
}

// Runs of the report host: a deadlock, an assertion and a SIGSEGV, each a
// kind, and runs that pass.
host_result report_session(const scratch_directory& scratch, const std::vector<std::string>& more = {}) {
  std::filesystem::create_directory(scratch / "count");
  std::vector<std::string> args = {"-n",
                                   "8",
                                   "-j",
                                   "4",
                                   "--timeout",
                                   "60",
                                   "--deadlock-after",
                                   "0.3",
                                   "--keep",
                                   scratch / "logs",
                                   "--summary-json",
                                   scratch / "summary.json",
                                   "--html",
                                   scratch / "report.html"};
  args.insert(args.end(), more.begin(), more.end());
  args.insert(args.end(), {"--", host_path("tool_report_host"), scratch / "count"});
  return run_tool(args, zero_delays());
}

void expect_only_text(const std::string& page) {
  // The page has no script and no image of its own: any is the program's.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("</pre><"), std::string::npos);
}

TEST(HtmlReport, SessionOfTwoKindsAndADeadlock) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  scratch_directory scratch;
  const host_result result = report_session(scratch);
  ASSERT_EQ(result.exit_status, 1) << result.err;
  const std::string page = read_file(scratch / "report.html");
  ASSERT_FALSE(page.empty());
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(page.ends_with("</html>\n"));
  // Every kind of the summary, with its count, and no temporary left.
  const std::set<std::string> kinds = matches(result.out, R"(\[kind ([0-9a-f]+)\])");
  EXPECT_EQ(kinds.size(), 3u) << result.out;
  for (const auto& id : kinds) EXPECT_NE(page.find("kind " + id), std::string::npos) << id;
  EXPECT_EQ(files_in(scratch.path()),
            (std::set<std::string>{"count", "logs", "summary.json", "report.html"}));
  EXPECT_NE(page.find(">" + first_cell(result.out, "crashed") + "</td>"), std::string::npos);
  // The cycle drawn with its threads' names, the times, the calls.
  EXPECT_NE(page.find("<svg class=\"graph\""), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;fwd"), std::string::npos);
  EXPECT_NE(page.find("mutex first"), std::string::npos);
  EXPECT_NE(page.find("<svg class=\"histogram\""), std::string::npos);
  EXPECT_NE(page.find("deadlock after 300 ms"), std::string::npos);
  EXPECT_NE(page.find("pthread_mutex_lock"), std::string::npos);
  // Each kept log linked where it is, relative to the report.
  const std::set<std::string> logs = matches(result.out, R"((run-[0-9]+\.stacks))");
  EXPECT_FALSE(logs.empty());
  for (const auto& name : logs) EXPECT_NE(page.find("href=\"logs/" + name + "\""), std::string::npos) << name;
  // The crash's stacks, the thread that took the signal first.
  EXPECT_NE(page.find("stacks of run-"), std::string::npos);
  EXPECT_NE(page.find("the crashing thread first"), std::string::npos);
  expect_only_text(page);
  EXPECT_NE(page.find("onerror=alert(1)&gt;&lt;script&gt;alert(2)"), std::string::npos);
}

// What a program prints is shown where the report shows output, as text.
TEST(HtmlReport, ProgramMarkupIsShownNotRun) {
  scratch_directory scratch;
  write_file(scratch / "expected", "hello\n");
  const host_result result = report_session(scratch, {"--expect-stdout", scratch / "expected"});
  ASSERT_EQ(result.exit_status, 1) << result.err;
  const std::string page = read_file(scratch / "report.html");
  EXPECT_NE(first_cell(result.out, "wrong output"), "0") << result.out;
  expect_only_text(page);
  EXPECT_NE(page.find("&lt;script&gt;alert(&#39;out&#39;)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("first wrong output"), std::string::npos);
}

TEST(HtmlReport, MergeAndCompareWriteTheirs) {
  scratch_directory scratch;
  std::filesystem::create_directory(scratch / "count");
  const host_result before = run_tool({"-n", "6", "--shard", "1/2", "--summary-json", scratch / "one.json",
                                       "--", outcome_host(), "sequence", scratch / "count", "crash", "pass"},
                                      zero_delays());
  const host_result other = run_tool({"-n", "6", "--shard", "2/2", "--summary-json", scratch / "two.json",
                                      "--", outcome_host(), "sequence", scratch / "count", "crash", "pass"},
                                     zero_delays());
  ASSERT_EQ(before.exit_status, 1) << before.err;
  ASSERT_EQ(other.exit_status, 1) << other.err;
  const host_result merged =
      run_tool({"merge", "--html", scratch / "merged.html", scratch / "one.json", scratch / "two.json"});
  ASSERT_EQ(merged.exit_status, 1) << merged.err;
  const std::string page = read_file(scratch / "merged.html");
  EXPECT_NE(page.find("2 summaries merged: 6 runs"), std::string::npos);
  EXPECT_NE(page.find("one.json: slice 1/2 of 6 runs"), std::string::npos);
  for (const auto& id : matches(merged.out, R"(\[kind ([0-9a-f]+)\])"))
    EXPECT_NE(page.find("kind " + id), std::string::npos) << id;

  const host_result clean =
      run_tool({"-n", "6", "--summary-json", scratch / "clean.json", "--", outcome_host(), "exit", "0"},
               zero_delays());
  ASSERT_EQ(clean.exit_status, 0) << clean.err;
  const host_result compared =
      run_tool({"compare", "--force", "--html", scratch / "compare.html", scratch / "one.json",
                scratch / "two.json", "--", scratch / "clean.json"});
  ASSERT_NE(compared.exit_status, 125) << compared.err;
  const std::string comparison = read_file(scratch / "compare.html");
  EXPECT_NE(comparison.find("pthreads-tulve comparison"), std::string::npos);
  EXPECT_NE(comparison.find("before: " + scratch / "one.json"), std::string::npos);
  EXPECT_NE(comparison.find("no failure in 6 runs"), std::string::npos);
  for (const auto& id : matches(merged.out, R"(\[kind ([0-9a-f]+)\])"))
    EXPECT_NE(comparison.find(id), std::string::npos) << id;
}

TEST(HtmlReport, UnwritablePlaceRefusedBeforeAnyRun) {
  scratch_directory scratch;
  std::filesystem::create_directory(scratch / "count");
  const host_result result = run_tool({"-n", "3", "--html", scratch / "no/such/report.html", "--",
                                       outcome_host(), "sequence", scratch / "count", "pass"},
                                      zero_delays());
  EXPECT_EQ(result.exit_status, 125);
  EXPECT_NE(result.err.find("--html " + scratch / "no/such/report.html: No such file or directory"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(files_in(scratch / "count").empty());
  const host_result merge =
      run_tool({"merge", "--html", scratch / "no/such/merged.html", scratch / "none.json"});
  EXPECT_EQ(merge.exit_status, 125);
}

}  // namespace
