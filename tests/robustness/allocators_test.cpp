// Debian's jemalloc preloaded beside the library, in both orders. An
// allocator takes pthread locks inside malloc, which the library itself calls
// while writing its lines.
#include <gnu/libc-version.h>
#include <gtest/gtest.h>

#include "host_run.h"
#include "robustness.h"

using namespace tulve_test;

namespace {

host_result run_with_allocator(const std::string& allocator, bool allocator_first, const std::string& host,
                               const std::vector<std::string>& args) {
  host_run run;
  run.argv.push_back(host_path(host));
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.preload = allocator_first ? std::vector<std::string>{allocator, library_path()}
                                : std::vector<std::string>{library_path(), allocator};
  run.timeout_seconds = 60;
  return run_host(run);
}

TEST(Allocators, JemallocInEitherOrder) {
  if (sanitized_build()) GTEST_SKIP() << "the address sanitizer brings its own allocator";
  REQUIRE_INSTALLED(jemalloc, "libjemalloc2", "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2");
  if (glibc_older_than("2.34")) GTEST_SKIP() << allocator_deadlock_before_2_34;
  for (const bool allocator_first : {true, false}) {
    SCOPED_TRACE(allocator_first ? "jemalloc first" : "library first");
    const host_result cpp = run_with_allocator(jemalloc, allocator_first, "cpp_host", {});
    ASSERT_EQ(cpp.exit_status, 0) << describe(cpp);
    EXPECT_EQ(count_line(cpp.out, "result counter 24"), 1);
    EXPECT_EQ(count_line(cpp.out, "result consumed 300"), 1);
    EXPECT_GT(count_line(cpp.out, "Call to pthread_mutex_lock"), 0);

    const host_result churn =
        run_with_allocator(jemalloc, allocator_first, "churn_host", {"churn", "200", "50"});
    ASSERT_EQ(churn.exit_status, 0) << describe(churn);
    EXPECT_EQ(count_line(churn.out, "outcome threads 200 collected 120 wrong 0 failed-creations 0"), 1)
        << describe(churn);
  }
}

// gperftools' tcmalloc beside the library, in both orders. tcmalloc calls
// pthread_once while it initialises and holds its own lock; the call line
// must not ask it for stdout's buffer then.
TEST(Allocators, TcmallocInEitherOrder) {
  if (sanitized_build()) GTEST_SKIP() << "the address sanitizer brings its own allocator";
  REQUIRE_INSTALLED(tcmalloc, "libtcmalloc-minimal4", "/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4");
  // Before glibc 2.34 the library's first lookup on a thread allocates inside
  // dlsym, and tcmalloc makes that lookup happen while it initialises under
  // its own lock.
  if (glibc_older_than("2.34")) {
    GTEST_SKIP() << "tcmalloc cannot initialise beside the library before glibc 2.34 (this is "
                 << gnu_get_libc_version() << ")";
  }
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
