// The summary file's JSON strings and numbers, whatever the bytes.
#include "report/summary_json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/text.h"

using namespace tulve_tool;

namespace {

TEST(SummaryFile, StringsAreValidJsonWhateverTheBytes) {
  // Input first, expected JSON second. The explicit length 19 keeps the bytes after the embedded
  // NUL. Each byte outside valid UTF-8 becomes a U+FFFD of its own, so the encoded surrogate ed a0
  // 80 gives three.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a \"quoted\" \\ path", R"("a \"quoted\" \\ path")"},
      {"line\nand\ttab\r", R"("line\nand\ttab\r")"},
      {std::string("nul\0bell\a esc\x1b del\x7f", 19), R"("nul\u0000bell\u0007 esc\u001b del\u007f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad \xff \xc3 \xed\xa0\x80 end",
       "\"bad \xef\xbf\xbd \xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd end\""},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(tulve_tool::json_string(text), json) << text;
  // Compared exactly: 0.1 + 0.2 needs 17 significant digits to read back as the same double.
  for (const double value : {0.0, 0.25, 1e-7, 0.1 + 0.2, 123456.789, 2.0 / 3})
    EXPECT_EQ(std::stod(tulve_tool::json_number(value)), value) << tulve_tool::json_number(value);
  // Reading back would also accept 0.25000; this asks for the short form.
  EXPECT_EQ(tulve_tool::json_number(0.25), "0.25");
}

}  // namespace
