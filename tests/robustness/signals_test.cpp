// Signal handlers that call sem_post, nesting, while their threads are in
// logged and delayed calls: the host always finishes, and every handler's
// post arrives.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "host_run.h"
#include "robustness.h"

using namespace tulve_test;

namespace {

constexpr int rounds = 12;
constexpr int at_once = 4;

TEST(Signals, NestedHandlersPostingSemaphoresAlwaysFinish) {
  std::vector<host_result> results(rounds);
  for (int first = 0; first < rounds; first += at_once) {
    std::vector<std::thread> runs;
    for (int i = first; i < first + at_once && i < rounds; ++i) {
      runs.emplace_back([&results, i] {
        host_run run;
        run.argv = {host_path("signal_host")};
        run.preload = {library_path()};
        run.timeout_seconds = 60;
        results[i] = run_host(run);
      });
    }
    for (auto& run : runs) run.join();
  }
  for (int i = 0; i < rounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    const host_result& result = results[i];
    ASSERT_EQ(result.exit_status, 0) << describe(result);
    const auto outcomes = outcomes_of(result.out);
    ASSERT_EQ(outcomes.size(), 4u) << describe(result);
    EXPECT_EQ(outcomes[0], "counter 48");
    int handlers = -1, posts = -2, first_handlers = -1, nested = -2;
    std::sscanf(outcomes[1].c_str(), "handlers %d posts %d", &handlers, &posts);
    std::sscanf(outcomes[2].c_str(), "first-handlers %d nested %d", &first_handlers, &nested);
    EXPECT_GT(handlers, 0);
    EXPECT_EQ(handlers, posts) << "a handler's sem_post was lost";
    EXPECT_GT(first_handlers, 0);
    // Each SIGUSR1 handler nests the SIGUSR2 it raises, and may also be
    // interrupted by one sent from outside.
    EXPECT_GE(nested, first_handlers) << "a raised signal did not nest in its handler";
  }
}

}  // namespace
