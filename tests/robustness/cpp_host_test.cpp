// Standard C++ concurrency reaches the library, and its results do not
// depend on the schedule the library imposes.
#include <gtest/gtest.h>

#include <string>

#include "host_run.h"
#include "robustness.h"

using namespace tulve_test;

namespace {

// The number the host printed after "tally <name> ".
int tally(const std::string& out, const std::string& name) {
  const std::string prefix = "tally " + name + " ";
  for (const auto& line : lines_of(out)) {
    if (line.rfind(prefix, 0) == 0) return std::stoi(line.substr(prefix.size()));
  }
  ADD_FAILURE() << "no tally of " << name;
  return -1;
}

TEST(CppHost, ResultsHoldAndEveryCallIsLogged) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const host_result result = run_under_library("cpp_host");
    ASSERT_EQ(result.exit_status, 0) << describe(result);
    const std::string& out = result.out;
    EXPECT_EQ(count_line(out, "result counter 24"), 1);
    EXPECT_EQ(count_line(out, "result consumed 300"), 1);
    EXPECT_EQ(count_line(out, "result pair 4 4 torn 0"), 1);
    EXPECT_EQ(count_line(out, "result initialisations 1"), 1);

    // Each condition wait that really waits unlocks and relocks the mutex
    // once more on the library's own account.
    const int real_waits = count_line(out, "Proceeding with pthread_cond_wait");
    EXPECT_EQ(count_line(out, "Call to pthread_mutex_lock"), tally(out, "mutex_locks") + real_waits);
    EXPECT_EQ(count_line(out, "Call to pthread_mutex_unlock"), tally(out, "mutex_locks") + real_waits);
    EXPECT_EQ(count_line(out, "Call to pthread_cond_wait"),
              real_waits + count_line(out, "Spurious return from cond_wait"));
    EXPECT_EQ(count_line(out, "Call to pthread_cond_signal"), tally(out, "notifies"));
    EXPECT_EQ(count_line(out, "Call to pthread_once"), tally(out, "call_once"));
    EXPECT_EQ(count_line(out, "Call to pthread_rwlock_rdlock"), tally(out, "shared_locks"));
    EXPECT_EQ(count_line(out, "Call to pthread_rwlock_wrlock"), tally(out, "exclusive_locks"));
    EXPECT_EQ(count_line(out, "Call to pthread_rwlock_unlock"),
              tally(out, "shared_locks") + tally(out, "exclusive_locks"));
    EXPECT_EQ(count_line(out, "Call to pthread_join"), tally(out, "threads"));
    int started = 0;
    for (const auto& line : lines_of(out)) started += line.rfind("Wrapped worker thread called.", 0) == 0;
    EXPECT_EQ(started, tally(out, "threads"));
  }
}

}  // namespace
