// The JUnit file for CI: a test case for each run, with the tails of its
// logs.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/series.h"

namespace tulve_tool {

// Text as XML character data: markup escaped, and bytes that XML 1.0 cannot
// carry (control characters, malformed UTF-8) replaced, so that whatever a
// run printed the file stays well-formed.
std::string xml_text(std::string_view text);

// The last `limit` bytes of a file, or "" when it cannot be read.
std::string file_tail(const std::string& path, size_t limit);

struct junit_context {
  std::string suite_name;
  double timeout_seconds = 0;
  double elapsed_seconds = 0;  // of the whole session
  bool interrupted = false;
};

// Needs the series' records (keeps_records).
void write_junit(std::ostream& out, const std::vector<series>& all, const junit_context& context);
// The same into `fd`, which it closes; returns 0 or the errno of a failure.
int write_junit_file(int fd, const std::vector<series>& all, const junit_context& context);

}  // namespace tulve_tool
