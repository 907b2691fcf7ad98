// Checks of the built object: what it exports, what it needs, that nothing
// of it runs at load time, and that it imports none of its own names.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host_run.h"

using namespace tulve_test;

namespace {

// Runs readelf over the built library and checks its dynamic symbol table and dynamic section
// against fixed expectations, without loading the library into the test process. The symbol text
// is parsed into records, which the first two tests split by section: defined symbols must match
// this set plus the trampoline, and undefined ones must not overlap it. The third test searches
// the raw dynamic section text instead. Adding or removing an exported function therefore means
// changing this set too.
const std::set<std::string> entry_points = {"pthread_cancel",
                                            "pthread_mutex_lock",
                                            "pthread_mutex_timedlock",
                                            "pthread_mutex_trylock",
                                            "pthread_once",
                                            "pthread_rwlock_rdlock",
                                            "pthread_rwlock_timedwrlock",
                                            "pthread_rwlock_tryrdlock",
                                            "pthread_rwlock_trywrlock",
                                            "pthread_rwlock_wrlock",
                                            "sem_getvalue",
                                            "sem_wait",
                                            "pthread_create",
                                            "pthread_cond_wait",
                                            "pthread_attr_init",
                                            "pthread_attr_destroy",
                                            "pthread_cond_broadcast",
                                            "pthread_cond_destroy",
                                            "pthread_cond_init",
                                            "pthread_cond_signal",
                                            "pthread_detach",
                                            "pthread_equal",
                                            "pthread_exit",
                                            "pthread_join",
                                            "pthread_mutex_destroy",
                                            "pthread_mutex_init",
                                            "pthread_mutex_unlock",
                                            "pthread_rwlock_destroy",
                                            "pthread_rwlock_init",
                                            "pthread_rwlock_unlock",
                                            "pthread_rwlockattr_getpshared",
                                            "pthread_rwlockattr_destroy",
                                            "pthread_rwlockattr_init",
                                            "pthread_rwlockattr_setpshared",
                                            "pthread_self",
                                            "sem_destroy",
                                            "sem_init",
                                            "sem_open",
                                            "sem_post",
                                            "sem_unlink"};

std::string tool_output(const std::vector<std::string>& argv) {
  host_run run;
  run.argv = argv;
  const host_result result = run_host(run);
  // A non-fatal expectation, so a failing tool is reported along with its run description and the
  // caller still gets whatever was printed.
  EXPECT_EQ(result.exit_status, 0) << argv[0] << ": " << describe(result);
  return result.out;
}

struct dynamic_symbol {
  std::string name;  // with any @version
  // The section is kept as text because readelf prints UND for an undefined symbol, meaning an
  // import, and normally an index number for a defined one.
  std::string type, bind, visibility, section;
};

// readelf --dyn-syms -W: Num: Value Size Type Bind Vis Ndx Name
std::vector<dynamic_symbol> dynamic_symbols() {
  std::vector<dynamic_symbol> symbols;
  for (const auto& line : lines_of(tool_output({TULVE_READELF, "--dyn-syms", "-W", library_path()}))) {
    std::istringstream fields(line);
    std::string number, value, size;
    dynamic_symbol symbol;
    fields >> number >> value >> size >> symbol.type >> symbol.bind >> symbol.visibility >> symbol.section >>
        symbol.name;
    // Symbol rows start with a number and a colon. The column heading also ends in a colon, so it
    // needs its own test, and the empty name drops the null symbol at index 0.
    if (number == "Num:" || number.empty() || number.back() != ':' || symbol.name.empty()) continue;
    symbols.push_back(symbol);
  }
  return symbols;
}

// Cuts at the first '@', so both "name@V" and "name@@V" give "name". Without an '@', find returns
// npos and substr keeps the whole name.
std::string without_version(const std::string& name) { return name.substr(0, name.find('@')); }

}  // namespace

TEST(BuiltObject, ExportsExactlyTheEntryPointsAndTheTrampolineUnversioned) {
  std::set<std::string> exported;
  for (const auto& symbol : dynamic_symbols()) {
    if (symbol.section == "UND") continue;
    // The name goes in with any version still attached, which is what lets the final comparison
    // catch a versioned export.
    exported.insert(symbol.name);
    EXPECT_EQ(symbol.type, "FUNC") << symbol.name;
    EXPECT_EQ(symbol.bind, "GLOBAL") << symbol.name;
    EXPECT_EQ(symbol.visibility, "DEFAULT") << symbol.name;
  }
  std::set<std::string> expected = entry_points;
  expected.insert("wrapped_worker_func");
  // A versioned name would carry its version after an '@' and not match.
  EXPECT_EQ(exported, expected);
}

// An own name imported would bind back to the library itself. A C++ runtime
// name could be satisfied at run time by a C++ host's libstdc++ and so slip
// past the NEEDED check below.
TEST(BuiltObject, ImportsNeitherItsOwnNamesNorTheCppRuntime) {
  for (const auto& symbol : dynamic_symbols()) {
    if (symbol.section != "UND") continue;
    const std::string name = without_version(symbol.name);
    EXPECT_EQ(entry_points.count(name), 0u) << "imports " << symbol.name;
    for (const char* prefix : {"_Z", "__cxa_", "__gxx_", "_Unwind_"}) {
      // Searching backwards from position 0 can match only at the start, so the result is 0
      // exactly when the name has the prefix. "__cxa_" also matches __cxa_atexit and
      // __cxa_finalize, which glibc supplies, so registering a static destructor would fail here
      // too.
      EXPECT_NE(name.rfind(prefix, 0), 0u) << "imports " << symbol.name;
    }
  }
}

TEST(BuiltObject, NeedsNoCppRuntimeAndRunsNothingAtLoadTime) {
#ifdef TULVE_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime brings its own dependencies and initialisation";
#endif
  const std::string dynamic = tool_output({TULVE_READELF, "-d", "-W", library_path()});
  // The checks below only look for things that must be absent and would pass on empty or
  // unrecognised output. Requiring one NEEDED entry first shows that the section was really read.
  ASSERT_NE(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;
  for (const auto& line : lines_of(dynamic)) {
    if (line.find("(NEEDED)") != std::string::npos) {
      EXPECT_EQ(line.find("libstdc++"), std::string::npos) << line;
      EXPECT_EQ(line.find("libgcc_s"), std::string::npos) << line;
    }
    // The parentheses make each tag match whole: "(INIT)" does not match an "(INIT_ARRAY)" line,
    // nor "(INIT_ARRAY)" an "(INIT_ARRAYSZ)" one. The FINI tags extend the check to code run at
    // unload or exit.
    for (const char* tag : {"(INIT)", "(FINI)", "(INIT_ARRAY)", "(FINI_ARRAY)", "(PREINIT_ARRAY)"}) {
      EXPECT_EQ(line.find(tag), std::string::npos) << line;
    }
  }
}
