// The condition functions the library forwards must be the ones at the
// version the host itself uses for the functions the library leaves alone
// (here pthread_cond_timedwait). On glibc before 2.36, dlsym(RTLD_NEXT, ...)
// hands out the compatibility version instead, and this host then hangs or
// crashes.
#include <gtest/gtest.h>

#include "host_run.h"

using namespace tulve_test;

TEST(ConditionAbi, InterposedSignalAndWaitMixWithTheHostsOwnTimedWait) {
  const host_result result = run_under_library("cond_abi_host", {"8"});
  ASSERT_FALSE(result.timed_out) << describe(result);
  ASSERT_EQ(result.signal, 0) << describe(result);
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  EXPECT_EQ(count_line(result.out, "rounds 8"), 1);
  // Each hand-off is one interposed signal. From the second round on, each
  // thread still holds the mutex when it comes back to its wait, so it waits
  // at least once per round.
  EXPECT_EQ(count_line(result.out, "Call to pthread_cond_signal"), 16);
  EXPECT_EQ(count_line(result.out, "Call to pthread_cond_init"), 1);
  EXPECT_EQ(count_line(result.out, "Call to pthread_cond_destroy"), 1);
  EXPECT_GE(count_line(result.out, "Call to pthread_cond_wait"), 7);
}
