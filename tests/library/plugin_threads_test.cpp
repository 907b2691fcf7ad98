// The library names the threads library among its own dependencies, so that
// its lookups find it even when the host loads it only through a plugin.
#include <gtest/gtest.h>

#include "host_run.h"

using namespace tulve_test;

TEST(PluginThreads, HostThatGetsThreadsOnlyFromADlopenedPluginWorks) {
  const host_result result = run_under_library("plugin_threads_host", {stub_path("plugin_threads")});
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  EXPECT_EQ(count_line(result.out, "plugin returned 1"), 1) << describe(result);
  EXPECT_EQ(count_line(result.out, "Call to pthread_mutex_lock"), 1);
  EXPECT_EQ(count_line(result.out, "Call to pthread_join"), 1);
  EXPECT_NE(result.out.find("Wrapped worker thread called. Going to sleep for "), std::string::npos);
}
