// The JUnit file's test cases, written from records alone, and the text it
// carries.
#include "report/junit.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace tulve_tool;

namespace {

// A wrong output must come out as a failure element and a hang as an error element, each listing
// .out and .err plus the extra log its own flags announce.
TEST(JUnit, AFailureNamesEveryLogKeptOfItsRun) {
  series runs;
  runs.keeps_records = true;
  run_record checked;
  checked.index = 1;
  checked.result = outcome::wrong_output;
  checked.wrong_output = "the check exited with status 1";
  checked.kept = true;
  // A stem has no extension: the expected paths are this text with .out, .err, .check or .stacks
  // appended.
  checked.log_stem = "/nowhere/run-0001";
  checked.has_check = true;
  // The copy brings over every field, kept included, so has_check has to be cleared below or run 2
  // would claim a .check log as well.
  run_record hung = checked;
  hung.index = 2;
  hung.result = outcome::hung;
  hung.log_stem = "/nowhere/run-0002";
  hung.has_check = false;
  hung.has_stacks = true;
  runs.add(checked);
  runs.add(hung);
  std::ostringstream xml;
  junit_context context;
  context.suite_name = "prog";
  context.timeout_seconds = 1;
  write_junit(xml, {runs}, context);
  const std::string text = xml.str();
  // The leading > and the closing tag are part of the searched text, so the log list must be the
  // whole body of the element, with nothing before or after it.
  EXPECT_NE(text.find(">/nowhere/run-0001.out, /nowhere/run-0001.err, /nowhere/run-0001.check</failure>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(">/nowhere/run-0002.out, /nowhere/run-0002.err, /nowhere/run-0002.stacks</error>"),
            std::string::npos)
      << text;
}

TEST(XmlText, EscapesMarkupAndReplacesWhatXmlCannotCarry) {
  // This is U+FFFD, the Unicode replacement character, in UTF-8.
  const std::string replacement = "\xEF\xBF\xBD";
  // Malformed input costs one replacement per bad byte: the overlong pair C0 AF gives two and the
  // surrogate ED A0 80 three. EF BF BE is well-formed UTF-8 for a code point XML forbids, so its
  // three bytes give just one. The row with a NUL passes its length, 9, because a plain literal
  // would end at the NUL.
  const std::pair<std::string, std::string> table[] = {
      {"a<b&c>d", "a&lt;b&amp;c&gt;d"},
      {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {std::string("nul\0bell\a", 9), "nul" + replacement + "bell" + replacement},
      {"\xFF", replacement},
      {"cut \xC3", "cut " + replacement},
      {"overlong \xC0\xAF", "overlong " + replacement + replacement},
      {"surrogate \xED\xA0\x80", "surrogate " + replacement + replacement + replacement},
      {"not a character \xEF\xBF\xBE", "not a character " + replacement},
  };
  for (const auto& [raw, escaped] : table) EXPECT_EQ(xml_text(raw), escaped) << raw;
}

TEST(JUnit, AFailingCaseCarriesItsKind) {
  series runs;
  runs.keeps_records = true;
  runs.add({.index = 1,
            .result = outcome::crashed,
            .signal = 6,
            .log_stem = "/nowhere/run-0001",
            .signature = "crashed: SIGABRT\nin take, called from \"worker\"",
            .kind = "0123456789ab"});
  // Only the number and the stem are set; the defaults of the other fields make this the passing
  // run.
  runs.add({.index = 2, .log_stem = "/nowhere/run-0002"});
  std::ostringstream xml;
  junit_context context;
  context.suite_name = "prog";
  write_junit(xml, {runs}, context);
  const std::string text = xml.str();
  EXPECT_NE(text.find("<property name=\"kind\" value=\"0123456789ab\"/>"), std::string::npos) << text;
  // In an attribute the line break must be written as &#10;, since an XML parser turns a literal
  // one into a space, and the quotes must not end the value.
  EXPECT_NE(text.find("<property name=\"signature\" value=\"crashed: SIGABRT&#10;in take, called from "
                      "&quot;worker&quot;\"/>"),
            std::string::npos)
      << text;
  // In element text the same signature keeps its line break and quotes as they are. The run is not
  // marked kept, so no log paths follow the blank line.
  EXPECT_NE(text.find(">kind 0123456789ab:\ncrashed: SIGABRT\nin take, called from \"worker\"\n\n</error>"),
            std::string::npos)
      << text;
  // A passing case has no kind.
  EXPECT_EQ(text.find("property name=\"kind\"", text.find("run-0002")), std::string::npos) << text;
}

// A GoogleTest case's run: its failures first, then its own output, the
// library's lines out of both; and a suite's time is its own runs'.
TEST(JUnit, ACaseCarriesItsOwnOutputItsFailuresFirst) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char directory[] = "/tmp/tulve-junit-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string stem = std::string(directory) + "/Queue.Pops.run-0001";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before write_junit reads it. One "Call to" line sits inside the failure message, so that
  // the message has to be joined up again around it.
  std::ofstream(stem + ".out") << "Running main() from gtest_main.cc\n"
                                  "[ RUN      ] Queue.Pops\n"
                                  "Call to pthread_mutex_lock\n"
                                  "popping\n"
                                  "q.cpp:12: Failure\n"
                                  "Expected equality of these values:\n"
                                  "Call to pthread_mutex_unlock\n"
                                  "  size\n    Which is: 1\n"
                                  "unknown file: Failure\n"
                                  "C++ exception with description \"empty\" thrown in the test body.\n"
                                  "[  FAILED  ] Queue.Pops (3 ms)\n"
                                  "[==========] 1 test from 1 test suite ran.\n";
  series queue;
  queue.test = "Queue.Pops";
  queue.keeps_records = true;
  queue.add({.index = 1,
             .result = outcome::failed,
             .exit_status = 1,
             .seconds = 0.25,
             .log_stem = stem,
             .kept = true});
  queue.add({.index = 2, .seconds = 0.5, .log_stem = "Queue.Pops.run-0002"});
  // The copy also holds the two runs of Queue.Pops; unless they are cleared, their 0.75 s would
  // count towards this suite's 2 s.
  series other = queue;
  other.test = "Queue.Pushes";
  other.records.clear();
  other.add({.index = 1, .seconds = 2, .log_stem = "Queue.Pushes.run-0001"});
  std::ostringstream xml;
  junit_context context;
  context.suite_name = "queue_test";
  // The session's time differs from both suites' sums, so it would show if it were used for
  // either.
  context.elapsed_seconds = 30;
  write_junit(xml, {queue, other}, context);
  const std::string text = xml.str();
  // The failures are taken from their "Failure" lines up to the "[  FAILED  ]" line, and appear
  // again in their place in the full output. The text stops at the first repeated line, which is
  // enough to show that.
  const std::string expected =
      "<system-out>q.cpp:12: Failure\n"
      "Expected equality of these values:\n"
      "  size\n    Which is: 1\n"
      "unknown file: Failure\n"
      "C++ exception with description \"empty\" thrown in the test body.\n"
      "\n--- the program's output, without the library's lines ---\n"
      "Running main() from gtest_main.cc\n"
      "[ RUN      ] Queue.Pops\n"
      "popping\n"
      "q.cpp:12: Failure\n";
  // Searching for one joined string checks the order of the parts and that nothing stands between
  // them.
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  EXPECT_EQ(text.find("Call to"), std::string::npos) << text;
  EXPECT_NE(text.find("<testsuite name=\"Queue.Pops\" tests=\"2\" failures=\"1\""), std::string::npos)
      << text;
  // Queue.Pops took 0.25 + 0.5 s over its two runs.
  EXPECT_NE(text.find("time=\"0.750\">"), std::string::npos) << text;
  EXPECT_NE(text.find("time=\"2.000\">"), std::string::npos) << text;
  EXPECT_EQ(text.find("time=\"30.000\""), std::string::npos) << text;
  // The log goes first, as rmdir removes only an empty directory. The checks above are EXPECTs,
  // which do not return, so a failed one still reaches this cleanup.
  unlink((stem + ".out").c_str());
  rmdir(directory);
}

}  // namespace
