// The floor's text helpers that every room splits and names with.
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/fnv1a.h"

namespace {

using tulve_tool::lines_of;

TEST(Text, LinesEndAtNewlinesAndALastLineNeedsNone) {
  const struct {
    std::string_view text;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\ntwo", {"one", "two"}},
      {"one\n\ntwo\n", {"one", "", "two"}},
      {"one\r\n", {"one\r"}},
  };
  for (const auto& each : cases) EXPECT_EQ(lines_of(each.text), each.lines) << each.text;
}

// Kinds and long log names are written into summary files and read back by
// later sessions: the digest must not change between releases.
TEST(Text, TheDigestIsFnv1a) {
  EXPECT_EQ(tulve_tool::fnv1a_hex(""), "cbf29ce484222325");
  EXPECT_EQ(tulve_tool::fnv1a_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(tulve_tool::fnv1a_hex("foobar"), "85944171f73967e8");
}

}  // namespace
