/*
 * Builds the names runs are filed under: a prefix, chosen from the series or made from a test's
 * name, and then the run's number.
 */
#include "base/run_name.h"

#include <stdio.h>

#include <algorithm>

#include "base/fnv1a.h"

namespace tulve_tool {

std::string run_name(std::string_view prefix, long long index, long long total_runs) {
  // Run 7 is -0007 of 20 runs and -00007 of 12345, so one session's names sort in run order.
  const int width = std::max(4, static_cast<int>(std::to_string(total_runs).size()));
  char number[32];
  snprintf(number, sizeof number, "-%0*lld", width, index);
  return std::string(prefix) + number;
}

std::string log_prefix(const std::string& name, bool preloaded) {
  // A file name has at most 255 bytes; the longest ending is
  // ".run-NNNNNNNNNN.stacks".
  constexpr size_t longest = 200;
  std::string prefix;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/') {
      prefix += '-';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '.') {
      prefix += c;
    } else {
      char escaped[4];
      snprintf(escaped, sizeof escaped, "%%%02X", byte);
      prefix += escaped;
    }
  }
  // 183 bytes, the tilde and 16 hex digits make exactly 200. The hash is of the name before
  // escaping, so names that differ only past the cut stay apart.
  if (prefix.size() > longest) prefix = prefix.substr(0, longest - 17) + "~" + fnv1a_hex(name);
  return prefix + (preloaded ? ".run" : ".native");
}

std::string series_log_prefix(const series& runs) {
  if (runs.of_all_cases) return runs.preloaded ? "*.run" : "*.native";
  if (!runs.test.empty()) return log_prefix(runs.test, runs.preloaded);
  return runs.preloaded ? "run" : "native";
}

}  // namespace tulve_tool
