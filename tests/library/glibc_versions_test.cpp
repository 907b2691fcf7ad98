// One binary serves every glibc from 2.31 on: the library imports no symbol
// at a version newer than that, and names libdl and libpthread, which hold
// dlsym and the threads functions there. Read from the built object with
// readelf, so that a newly called libc function that got a new version
// (fstat in 2.33, dlsym in 2.34) fails here and not on the user's machine.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <tuple>

#include "host_run.h"

using namespace tulve_test;

namespace {

constexpr std::tuple<int, int> oldest_tested_glibc{2, 31};

std::string readelf(const std::string& option) {
  host_run run;
  run.argv = {TULVE_READELF, "-W", option, library_path()};
  const host_result result = run_host(run);
  EXPECT_EQ(result.exit_status, 0) << describe(result);
  return result.out;
}

// "GLIBC_2.2.5" -> {2, 2}
std::tuple<int, int> major_minor(const std::string& version) {
  int major = 0, minor = 0;
  char dot = 0;
  std::istringstream(version.substr(version.find('_') + 1)) >> major >> dot >> minor;
  return {major, minor};
}

}  // namespace

TEST(GlibcVersions, NoImportIsNewerThanTheOldestTestedGlibc) {
  int versioned_imports = 0;
  for (const std::string& line : lines_of(readelf("--dyn-syms"))) {
    if (line.find(" UND ") == std::string::npos) continue;
    const auto at = line.find("@GLIBC_");
    if (at == std::string::npos) continue;
    std::istringstream rest(line.substr(at + 1));
    std::string version;
    rest >> version;
    ++versioned_imports;
    EXPECT_LE(major_minor(version), oldest_tested_glibc) << line;
  }
  // dlsym, puts, malloc, ... at least; none would mean the listing was not read.
  EXPECT_GT(versioned_imports, 5);
}

TEST(GlibcVersions, NeedsLibdlAndLibpthreadByName) {
  const std::string dynamic = readelf("--dynamic");
  for (const char* library : {"[libdl.so.2]", "[libpthread.so.0]", "[libc.so.6]"}) {
    EXPECT_NE(dynamic.find(library), std::string::npos) << library << " is not NEEDED:\n" << dynamic;
  }
}
