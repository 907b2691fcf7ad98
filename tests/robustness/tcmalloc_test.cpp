// gperftools' tcmalloc beside the library, in both orders. Expected to fail
// for now: the host hangs before main when both are preloaded, in either
// order, and the test only waits out its time limit.
#include <gtest/gtest.h>

#include "host_run.h"
#include "robustness.h"

using namespace tulve_test;

namespace {

TEST(Allocators, TcmallocInEitherOrder) {
  REQUIRE_INSTALLED(tcmalloc, "libtcmalloc-minimal4", "/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4");
  for (const bool allocator_first : {true, false}) {
    SCOPED_TRACE(allocator_first ? "tcmalloc first" : "library first");
    host_run run;
    run.argv = {host_path("cpp_host")};
    run.preload = allocator_first ? std::vector<std::string>{tcmalloc, library_path()}
                                  : std::vector<std::string>{library_path(), tcmalloc};
    run.timeout_seconds = 20;
    const host_result result = run_host(run);
    ASSERT_FALSE(result.timed_out) << describe(result);
    ASSERT_EQ(result.exit_status, 0) << describe(result);
    EXPECT_EQ(count_line(result.out, "result counter 24"), 1);
    EXPECT_EQ(count_line(result.out, "result consumed 300"), 1);
  }
}

}  // namespace
