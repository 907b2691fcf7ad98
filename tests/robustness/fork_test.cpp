// Children of a threaded host, forked while its threads are busy in the
// library, with and without exec: each still has the library and logs its own
// calls.
#include <gtest/gtest.h>

#include "host_run.h"
#include "robustness.h"

using namespace tulve_test;

namespace {

constexpr int children = 4;  // as in fork_host.c

class Fork : public testing::TestWithParam<const char*> {};

TEST_P(Fork, ChildLogsItsOwnCalls) {
  if (sanitized_build() && std::string(GetParam()) == "fork") {
    GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe: a child of a threaded host can hang "
                    "in malloc, with or without the library";
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const host_result result = run_under_library("fork_host", {GetParam()});
    ASSERT_EQ(result.exit_status, 0) << describe(result);
    EXPECT_EQ(outcomes_of(result.out), std::vector<std::string>{"children 4 of 4"});
    // Only the children use read-write locks.
    EXPECT_EQ(count_line(result.out, "Call to pthread_rwlock_rdlock"), children);
    EXPECT_EQ(count_line(result.out, "Call to pthread_rwlock_wrlock"), children);
    EXPECT_EQ(count_line(result.out, "Call to pthread_rwlock_unlock"), 2 * children);
    EXPECT_EQ(count_line(result.out, "child done child thread"), children);
  }
}

INSTANTIATE_TEST_SUITE_P(Children, Fork, testing::Values("fork", "exec"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
