// The HTML report without processes: its escaping, the pictures' readings
// and bins, that it stays small however many runs, cases and kinds there
// are, that every verdict of the enum shows, and that its file is written
// whole or not at all.
#include "report/html.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "report/html_svg.h"
#include "report/html_text.h"

using namespace tulve_tool;

namespace {

TEST(HtmlEscape, MarkupAndBytesBecomeText) {
  struct row {
    std::string given, shown;
  };
  const row table[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"</pre><img src=x onerror=alert(1)>", "&lt;/pre&gt;&lt;img src=x onerror=alert(1)&gt;"},
      {"a & b \"c\" 'd'", "a &amp; b &quot;c&quot; &#39;d&#39;"},
      {"&lt;", "&amp;lt;"},
      {"tab\tand\nline", "tab\tand\nline"},
      {"caf\xc3\xa9 \xe2\x86\x92", "caf\xc3\xa9 \xe2\x86\x92"},
      // Not UTF-8: a stray continuation byte, a cut sequence, an overlong '<'.
      {"a\x80z", "a\xef\xbf\xbdz"},
      {"\xe2\x86", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc0\xbc", "\xef\xbf\xbd\xef\xbf\xbd"},
      // Controls as their pictures: ESC, CR, NUL, DEL.
      {"\x1b[31mred", "\xe2\x90\x9b[31mred"},
      {"a\rb",
       "a\xe2\x90\x8d"
       "b"},
      {std::string("a\0b", 3),
       "a\xe2\x90\x80"
       "b"},
      {"\x7f", "\xe2\x90\xa1"},
  };
  for (const auto& each : table) EXPECT_EQ(html_escape(each.given), each.shown) << each.given;
}

TEST(HrefPath, NothingButAPath) {
  struct row {
    std::string given, href;
  };
  const row table[] = {
      {"logs/run-0001.out", "logs/run-0001.out"},
      {"../keep/run-0002.stacks", "../keep/run-0002.stacks"},
      {"javascript:alert(1)", "javascript%3Aalert%281%29"},
      {"a b/c#d?e", "a%20b/c%23d%3Fe"},
      {"\"><img src=x>", "%22%3E%3Cimg%20src%3Dx%3E"},
      {"Suite.Case/0.run-0001.out", "Suite.Case/0.run-0001.out"},
      {"caf\xc3\xa9", "caf%C3%A9"},
  };
  for (const auto& each : table) EXPECT_EQ(href_path(each.given), each.href) << each.given;
}

TEST(BoundedText, CutAtALineOrACharacterNeverInside) {
  bool cut = true;
  EXPECT_EQ(bounded_text("short", 10, cut), "short");
  EXPECT_FALSE(cut);
  // A line's end near the limit ends the text there.
  EXPECT_EQ(bounded_text("0123456789abcdef\nmore", 18, cut), "0123456789abcdef\n");
  EXPECT_TRUE(cut);
  // Otherwise at the limit, moved back out of a UTF-8 sequence.
  const std::string arrows = "\xe2\x86\x92\xe2\x86\x92\xe2\x86\x92";
  EXPECT_EQ(bounded_text(arrows, 5, cut), "\xe2\x86\x92");
  EXPECT_TRUE(cut);
}

TEST(TimeHistogram, BinsByTimeAndVerdictAndAddsUp) {
  time_histogram times;
  EXPECT_TRUE(times.empty());
  times.add(0.010, outcome::passed);
  times.add(0.0101, outcome::passed);
  times.add(0.010, outcome::crashed);
  times.add(2.0, outcome::hung);
  const int ten_ms = time_histogram::bin_of(0.010);
  EXPECT_EQ(times.at(ten_ms, outcome::passed), 2);
  EXPECT_EQ(times.at(ten_ms, outcome::crashed), 1);
  EXPECT_EQ(times.at(time_histogram::bin_of(2.0), outcome::hung), 1);
  EXPECT_LE(time_histogram::bin_start(ten_ms), 0.010);
  EXPECT_GT(time_histogram::bin_start(ten_ms + 1), 0.010);
  // Times beyond either end share the end bins.
  EXPECT_EQ(time_histogram::bin_of(0), 0);
  EXPECT_EQ(time_histogram::bin_of(-1), 0);
  EXPECT_EQ(time_histogram::bin_of(1e12), time_histogram::bin_count - 1);
  // Bins below, between and above those held, added and absorbed.
  time_histogram other;
  other.add(0.010, outcome::passed);
  other.add(0.0002, outcome::failed);
  other.add(500, outcome::hung);
  times.absorb(other);
  times.add(0.5, outcome::crashed);
  EXPECT_EQ(times.at(ten_ms, outcome::passed), 3);
  EXPECT_EQ(times.at(ten_ms, outcome::crashed), 1);
  EXPECT_EQ(times.at(time_histogram::bin_of(0.0002), outcome::failed), 1);
  EXPECT_EQ(times.at(time_histogram::bin_of(500), outcome::hung), 1);
  EXPECT_EQ(times.at(time_histogram::bin_of(2.0), outcome::hung), 1);
  EXPECT_EQ(times.at(time_histogram::bin_of(0.5), outcome::crashed), 1);
  long long total = 0;
  for (int bin = -1; bin <= time_histogram::bin_count; ++bin) {
    for (int i = 0; i < outcome_count; ++i) total += times.at(bin, static_cast<outcome>(i));
  }
  EXPECT_EQ(total, 8);
  // A series keeps it as its runs come, and a merge adds them.
  series runs;
  run_record run;
  run.result = outcome::deadlocked;
  run.seconds = 1.3;
  runs.add(run);
  series joined;
  joined.absorb(runs);
  EXPECT_EQ(joined.histogram.at(time_histogram::bin_of(1.3), outcome::deadlocked), 1);
}

TEST(CyclesInStacks, ReadFromTheDescriptionAtTheTop) {
  const std::string two =
      "deadlock between 2 threads:\n"
      "  thread 11 (<b>one) waits for mutex b (0x4c6f60), held by thread 12\n"
      "  thread 12 (two) waits for mutex a (0x4c6f20), held by thread 11\n"
      "thread 10 (main) waits for thread 11 to end (pthread_join)\n"
      "\n[New LWP 11]\nThread 2 (Thread 0x7f (LWP 11) \"one\"):\n";
  const auto cycles = cycles_in_stacks(two);
  ASSERT_EQ(cycles.size(), 1u);
  ASSERT_EQ(cycles[0].size(), 2u);
  EXPECT_EQ(cycles[0][0].thread, "thread 11 (<b>one)");
  EXPECT_EQ(cycles[0][0].object, "mutex b (0x4c6f60)");
  EXPECT_EQ(cycles[0][1].object, "mutex a (0x4c6f20)");

  const std::string others =
      "deadlock between 3 threads:\n"
      "  thread 5 (a) waits for rwlock table (0x10), write-locked by thread 6\n"
      "  thread 6 (b) waits for thread 7 to end (pthread_join)\n"
      "  thread 7 (c) waits for mutex m (0x20), held by thread 5\n"
      "deadlock of a thread with itself:\n"
      "  thread 9 (main) waits for mutex n (0x30), held by thread 9\n";
  const auto three = cycles_in_stacks(others);
  ASSERT_EQ(three.size(), 2u);
  ASSERT_EQ(three[0].size(), 3u);
  EXPECT_EQ(three[0][0].object, "rwlock table (0x10)");
  EXPECT_EQ(three[0][1].object, "the end of thread 7 (join)");
  ASSERT_EQ(three[1].size(), 1u);
  EXPECT_FALSE(cycle_svg(three[1]).empty());

  // gdb's output alone, or a crash's heading: no cycle.
  EXPECT_TRUE(cycles_in_stacks("[New LWP 11]\nThread 1 (LWP 10):\n#0 main ()\n").empty());
  EXPECT_TRUE(cycles_in_stacks("crashed: thread 3 of process 3, signal 11\n").empty());
  EXPECT_TRUE(cycle_svg({}).empty());
}

run_record failing_run(long long index, outcome result, const std::string& kind) {
  run_record run;
  run.index = index;
  run.result = result;
  run.seconds = 0.001 * static_cast<double>(index % 997 + 1);
  run.kind = kind;
  run.signature = "crashed: SIGSEGV\nin f" + kind + ", called from main";
  return run;
}

// Every verdict the enum has appears as a column with its count and its
// colour, so a new one shows without an edit here or in the report.
TEST(HtmlReport, EveryVerdictOfTheEnumShows) {
  series runs;
  for (int i = 0; i < outcome_count; ++i) {
    const auto which = static_cast<outcome>(i);
    for (int n = 0; n <= i; ++n)
      runs.add(failing_run(100 * i + n + 1, which, which == outcome::passed ? "" : "k" + std::to_string(i)));
  }
  const std::string page = format_html_report({runs}, html_heading{});
  for (int i = 0; i < outcome_count; ++i) {
    const auto which = static_cast<outcome>(i);
    EXPECT_NE(page.find("<th class=\"n\">" + std::string(outcome_name(which)) + "</th>"), std::string::npos)
        << outcome_name(which);
    EXPECT_NE(page.find("fill=\"" + std::string(outcome_colour(which)) + "\""), std::string::npos)
        << outcome_name(which);
    for (int j = 0; j < i; ++j) EXPECT_NE(outcome_colour(which), outcome_colour(static_cast<outcome>(j)));
  }
}

// Markup in every text the report takes from a program or a user stays
// text; the page has no element of its own that could run or load.
TEST(HtmlReport, HostileNamesAndSignaturesAreText) {
  const std::string hostile = "</pre><img src=x onerror=alert(1)><script>alert(2)</script>";
  series cases[2];
  cases[0].test = "Suite." + hostile;
  cases[1].test = "Suite.Fine";
  for (auto& each : cases) {
    run_record run = failing_run(1, outcome::wrong_output, "k1");
    run.signature = "wrong output\n" + hostile;
    run.wrong_output = hostile;
    run.kept = true;
    run.log_stem = "/nowhere/" + hostile;
    each.add(run);
    each.calls[hostile] = 3;
  }
  html_heading heading;
  heading.title = hostile;
  heading.command_line = {"pthreads-tulve", "--check", hostile};
  heading.host = hostile;
  heading.settings.emplace_back("--check", hostile);
  heading.stop_lines.push_back(hostile);
  heading.sources.push_back(hostile);
  const std::vector<series> all(std::begin(cases), std::end(cases));
  for (const std::string& page :
       {format_html_report(all, heading), format_html_comparison(all, all, 0.05, heading)}) {
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("</pre><img"), std::string::npos);
    EXPECT_NE(page.find("&lt;/pre&gt;&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_NE(page.find("default-src 'none'"), std::string::npos);
  }
}

// A million runs of many kinds and cases give a page of the same bounded
// size as a few thousand: bins, and lists cut with "and N more".
TEST(HtmlReport, SizeIsBoundedWhateverTheRuns) {
  const auto page_of = [](long long runs_per_case, int cases, int kinds) {
    std::vector<series> all(static_cast<size_t>(cases));
    for (int c = 0; c < cases; ++c) {
      all[c].test = "Suite.Case" + std::to_string(c);
      for (long long i = 1; i <= runs_per_case; ++i) {
        const bool fails = c % 3 == 0 && i % 5 == 0;
        run_record run = failing_run(i, fails ? outcome::crashed : outcome::passed,
                                     fails ? "kind" + std::to_string(i / 5 % kinds) : "");
        run.kept = fails;
        run.log_stem = "/nowhere/" + all[c].test + ".run-" + std::to_string(i);
        all[c].add(run);
      }
      all[c].calls["pthread_mutex_lock"] = runs_per_case * 7;
    }
    return format_html_report(all, html_heading{});
  };
  const std::string small = page_of(2000, 500, 400);
  const std::string large = page_of(4000, 250, 400);  // a million runs
  EXPECT_NE(large.find("and 50 more cases"), std::string::npos);
  // 20 of a case's 400 kinds, 60 in all; 200 runs' logs.
  EXPECT_NE(large.find("and 380 more kinds"), std::string::npos);
  EXPECT_NE(large.find("and 400 more kinds"), std::string::npos);
  EXPECT_NE(large.find("and the logs of "), std::string::npos);
  EXPECT_LT(large.size(), 2u * 1024 * 1024);
  // Of the same shape, the two differ by little more than their digits.
  EXPECT_LT(large.size(), small.size() * 11 / 10);
}

TEST(HtmlFile, WrittenWholeByRenameOrNotAtAll) {
  char name[] = "/tmp/tulve-html-test-XXXXXX";
  const std::string directory = mkdtemp(name);
  const std::string path = directory + "/report.html";
  std::ofstream(path) << "the old report";
  {
    html_file file;
    ASSERT_FALSE(file.open(path));
    // Until committed the old report stands, and a temporary is beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 2);
    EXPECT_FALSE(file.commit("<!DOCTYPE html>new"));
  }
  std::stringstream contents;
  contents << std::ifstream(path).rdbuf();
  EXPECT_EQ(contents.str(), "<!DOCTYPE html>new");
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0444, 0444u);  // not mkstemp's 0600
  {
    // Given up before its commit, nothing is left of it.
    html_file file;
    ASSERT_FALSE(file.open(directory + "/other.html"));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 1);
  // Through a link, which stays one; into a device, which stays one.
  std::filesystem::create_symlink("report.html", directory + "/link.html");
  {
    html_file file;
    ASSERT_FALSE(file.open(directory + "/link.html"));
    EXPECT_FALSE(file.commit("through the link"));
  }
  EXPECT_TRUE(std::filesystem::is_symlink(directory + "/link.html"));
  std::stringstream linked;
  linked << std::ifstream(path).rdbuf();
  EXPECT_EQ(linked.str(), "through the link");
  // A pipe (as /dev/stdout may be) is written into and stays a pipe.
  const std::string pipe = directory + "/pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  {
    html_file file;
    ASSERT_FALSE(file.open(pipe));
    EXPECT_FALSE(file.commit("into the pipe"));
  }
  char got[64] = {};
  EXPECT_EQ(read(reader, got, sizeof got), 13);
  EXPECT_EQ(std::string(got), "into the pipe");
  close(reader);
  EXPECT_TRUE(std::filesystem::is_fifo(pipe));
  std::filesystem::remove(pipe);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 2);
  const failure missing = html_file().open(directory + "/no/such/report.html");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "--html " + directory + "/no/such/report.html: No such file or directory");
  std::filesystem::remove_all(directory);
}

}  // namespace
