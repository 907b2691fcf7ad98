/*
 * Runs one host program under the library and checks its exit status, then its output.
 */
#include <gtest/gtest.h>

#include "host_run.h"

using namespace tulve_test;

TEST(Smoke, ThreadedHostRunsAndLogs) {
  const host_result result = run_under_library("smoke_host");
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  // Exactly one: a call logged twice fails like one never logged.
  EXPECT_EQ(count_line(result.out, "Call to pthread_mutex_lock"), 1);
  EXPECT_EQ(count_line(result.out, "Call to pthread_mutex_unlock"), 1);
  EXPECT_EQ(count_line(result.out, "Call to pthread_join"), 1);
  EXPECT_EQ(count_line(result.out, "joined 42"), 1);
}
