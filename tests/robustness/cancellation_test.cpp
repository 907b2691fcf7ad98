// Cancellation of threads blocked in the library's calls, and calls made
// with a cancellation request pending.
#include <gtest/gtest.h>

#include "host_run.h"
#include "robustness.h"

using namespace tulve_test;

namespace {

TEST(Cancellation, BlockedThreadsRunTheirCleanupAndJoinAsCancelled) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const host_result result = run_under_library("cancel_host", {"blocked"});
    ASSERT_EQ(result.exit_status, 0) << describe(result);
    EXPECT_EQ(outcomes_of(result.out),
              (std::vector<std::string>{"cond_wait cancelled", "sem_wait cancelled", "join cancelled",
                                        "cond_wait cleanup held-mutex", "sem_wait cleanups 1",
                                        "join cleanups 1", "target target"}))
        << describe(result);
  }
}

// Standard output is unbuffered here, so each of the library's lines is a
// write(), which is a cancellation point: the library must not let the
// request act inside a call that is not one.
TEST(Cancellation, PendingRequestWaitsForTheNextCancellationPoint) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const host_result result = run_under_library("cancel_host", {"pending"});
    ASSERT_EQ(result.exit_status, 0) << describe(result);
    EXPECT_EQ(outcomes_of(result.out),
              (std::vector<std::string>{"actor cancelled", "calls-returned 1", "mutex unlocked",
                                        "semaphore posted", "waiter woken"}))
        << describe(result);
    EXPECT_EQ(count_line(result.out, "Call to sem_post"), 1);
    EXPECT_EQ(count_line(result.out, "Call to pthread_cond_signal"), 1);
  }
}

}  // namespace
