// The JUnit file's test cases, written from records alone, and the text it
// carries.
#include "report/junit.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace tulve_tool;

namespace {

TEST(JUnit, AFailureNamesEveryLogKeptOfItsRun) {
  series runs;
  runs.keeps_records = true;
  run_record checked;
  checked.index = 1;
  checked.result = outcome::wrong_output;
  checked.wrong_output = "the check exited with status 1";
  checked.kept = true;
  checked.log_stem = "/nowhere/run-0001";
  checked.has_check = true;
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
  EXPECT_NE(text.find(">/nowhere/run-0001.out, /nowhere/run-0001.err, /nowhere/run-0001.check</failure>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(">/nowhere/run-0002.out, /nowhere/run-0002.err, /nowhere/run-0002.stacks</error>"),
            std::string::npos)
      << text;
}

TEST(XmlText, EscapesMarkupAndReplacesWhatXmlCannotCarry) {
  const std::string replacement = "\xEF\xBF\xBD";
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
  runs.add({.index = 2, .log_stem = "/nowhere/run-0002"});
  std::ostringstream xml;
  junit_context context;
  context.suite_name = "prog";
  write_junit(xml, {runs}, context);
  const std::string text = xml.str();
  EXPECT_NE(text.find("<property name=\"kind\" value=\"0123456789ab\"/>"), std::string::npos) << text;
  EXPECT_NE(text.find("<property name=\"signature\" value=\"crashed: SIGABRT&#10;in take, called from "
                      "&quot;worker&quot;\"/>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(">kind 0123456789ab:\ncrashed: SIGABRT\nin take, called from \"worker\"\n\n</error>"),
            std::string::npos)
      << text;
  // A passing case has no kind.
  EXPECT_EQ(text.find("property name=\"kind\"", text.find("run-0002")), std::string::npos) << text;
}

}  // namespace
