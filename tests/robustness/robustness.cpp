/*
 * Probes candidate paths in order for the first readable one, and filters a host's result lines
 * out of its mixed output.
 */
#include "robustness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "host_run.h"

namespace tulve_test {

std::string find_installed(const std::vector<std::string>& candidates, const std::string& package) {
  for (const auto& path : candidates) {
    if (access(path.c_str(), R_OK) == 0) return path;
  }
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::strcmp(ci, "true") == 0) {
    // front() needs at least one candidate in the list.
    ADD_FAILURE() << "package " << package << " is missing, and CI=true requires it (" << candidates.front()
                  << ")";
  }
  return "";
}

std::vector<std::string> outcomes_of(const std::string& out) {
  std::vector<std::string> outcomes;
  for (const auto& line : lines_of(out)) {
    // With position 0, rfind matches only at the line's start; dropping 8 characters turns
    // "outcome counter 48" into "counter 48".
    if (line.rfind("outcome ", 0) == 0) outcomes.push_back(line.substr(8));
  }
  return outcomes;
}

}  // namespace tulve_test
