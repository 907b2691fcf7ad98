// The one file reader: whole, its head, or its tail, and whether it had
// more.
#include "base/io.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "tool_run.h"

using namespace tulve_tool;

namespace {

TEST(ReadFile, WholeHeadOrTailAndWhetherItWasCutShort) {
  tulve_test::scratch_directory scratch;
  const std::string path = scratch / "eight";
  {
    // The block ends the stream's life, which flushes and closes the file before it is read.
    std::ofstream file(path, std::ios::binary);
    file << "abc\ndef\n";
  }
  // The file is 8 bytes long: a limit of 8 takes it whole and is no cut, while 4 from the end
  // keeps "def\n" and is one.
  const struct {
    size_t limit;
    bool from_end;
    const char* contents;
    bool cut;
  } table[] = {
      {SIZE_MAX, false, "abc\ndef\n", false}, {3, false, "abc", true},  {8, false, "abc\ndef\n", false},
      {9, true, "abc\ndef\n", false},         {4, true, "def\n", true}, {0, false, "", true},
  };
  for (const auto& each : table) {
    // Both start out wrong, so a reader that leaves either untouched fails.
    std::string contents = "left over";
    bool cut = !each.cut;
    EXPECT_EQ(read_file(path, contents, each.limit, each.from_end, &cut), 0);
    EXPECT_EQ(contents, each.contents) << each.limit << (each.from_end ? " from the end" : "");
    EXPECT_EQ(cut, each.cut) << each.limit << (each.from_end ? " from the end" : "");
  }
  std::string contents;
  EXPECT_EQ(read_file(scratch / "missing", contents), ENOENT);
  // A directory can be opened but not read, so this error comes from later than the missing
  // file's.
  EXPECT_EQ(read_file(scratch.path(), contents), EISDIR);
}

}  // namespace
