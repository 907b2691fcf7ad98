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

// The lines between the host's two markers: its own work, without the calls
// that the C++ runtime makes for itself before main and after it.
std::string work_of(const std::string& out) {
  const std::string begins = "host work begins\n", ends = "host work ends\n";
  const auto first = out.find(begins);
  const auto last = out.find(ends);
  if (first == std::string::npos || last == std::string::npos || last < first) {
    ADD_FAILURE() << "the host's markers are missing or out of order";
    return {};
  }
  return out.substr(first + begins.size(), last - first - begins.size());
}

TEST(CppHost, ResultsHoldAndEveryCallIsLogged) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const host_result result = run_under_library("cpp_host");
    ASSERT_EQ(result.exit_status, 0) << describe(result);
    const std::string& all = result.out;
    EXPECT_EQ(count_line(all, "result counter 24"), 1);
    EXPECT_EQ(count_line(all, "result consumed 300"), 1);
    EXPECT_EQ(count_line(all, "result pair 4 4 torn 0"), 1);
    EXPECT_EQ(count_line(all, "result initialisations 1"), 1);

    const std::string out = work_of(all);
    // Each condition wait that really waits unlocks and relocks the mutex
    // once more on the library's own account.
    const int real_waits = count_line(out, "Proceeding with pthread_cond_wait");
    EXPECT_EQ(count_line(out, "Call to pthread_mutex_lock"), tally(all, "mutex_locks") + real_waits);
    EXPECT_EQ(count_line(out, "Call to pthread_mutex_unlock"), tally(all, "mutex_locks") + real_waits);
    EXPECT_EQ(count_line(out, "Call to pthread_cond_wait"),
              real_waits + count_line(out, "Spurious return from cond_wait"));
    EXPECT_EQ(count_line(out, "Call to pthread_cond_signal"), tally(all, "notifies"));
    EXPECT_EQ(count_line(out, "Call to pthread_once"), tally(all, "call_once"));
    EXPECT_EQ(count_line(out, "Call to pthread_rwlock_rdlock"), tally(all, "shared_locks"));
    EXPECT_EQ(count_line(out, "Call to pthread_rwlock_wrlock"), tally(all, "exclusive_locks"));
    EXPECT_EQ(count_line(out, "Call to pthread_rwlock_unlock"),
              tally(all, "shared_locks") + tally(all, "exclusive_locks"));
    EXPECT_EQ(count_line(out, "Call to pthread_join"), tally(all, "threads"));
    int started = 0;
    for (const auto& line : lines_of(out)) started += line.rfind("Wrapped worker thread called.", 0) == 0;
    EXPECT_EQ(started, tally(all, "threads"));
  }
}

}  // namespace
