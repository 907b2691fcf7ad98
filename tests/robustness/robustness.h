// What the robustness tests share: finding the programs and libraries that
// come from Debian packages, and reading a host's "outcome" lines.
#pragma once

#include <string>
#include <vector>

namespace tulve_test {

// The path of an installed program or library, or "" after recording why it
// is missing: a skip locally, a failure when CI=true. Call it through
// REQUIRE_INSTALLED so that the test ends there.
std::string find_installed(const std::vector<std::string>& candidates, const std::string& package);

// A host's result lines, those that begin with "outcome ", in order and
// without the prefix: everything else on standard output is the library's.
std::vector<std::string> outcomes_of(const std::string& out);

}  // namespace tulve_test

#define REQUIRE_INSTALLED(variable, package, ...)                                    \
  const std::string variable = ::tulve_test::find_installed({__VA_ARGS__}, package); \
  if (variable.empty()) {                                                            \
    if (::testing::Test::HasFailure()) return;                                       \
    GTEST_SKIP() << package << " is not installed";                                  \
  }
