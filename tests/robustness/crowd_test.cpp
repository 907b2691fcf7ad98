// Many threads in the library at once: no line torn or lost, whatever the
// buffering of standard output.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "host_run.h"
#include "robustness.h"

using namespace tulve_test;

namespace {

constexpr int threads = 40;
constexpr int rounds = 6;

class Crowd : public testing::TestWithParam<const char*> {};

TEST_P(Crowd, EveryLineWholeAndCounted) {
  const host_result result =
      run_under_library("crowd_host", {std::to_string(threads), std::to_string(rounds), GetParam()});
  ASSERT_EQ(result.exit_status, 0) << describe(result);

  const int calls = threads * rounds;
  const std::map<std::string, int> expected = {
      {"Call to pthread_mutex_init", threads},
      {"Call to sem_init", threads},
      {"Call to pthread_join", threads},
      {"Call to pthread_mutex_lock", calls},
      {"Call to pthread_mutex_unlock", 2 * calls},
      {"Call to pthread_mutex_trylock", calls},
      {"Call to sem_post", calls},
      {"Call to sem_wait", calls},
      {"Call to sem_getvalue", calls},
      {"Call to pthread_self", 2 * calls},
      {"Call to pthread_equal", calls},
  };
  // The sanitizer runtime's own pthread_create calls these, and reaches the
  // library as any caller would; libstdc++, which the runtime depends on,
  // calls pthread_once while it initialises (from libstdc++ 13 on).
  const std::set<std::string> runtime_lines = {"Call to pthread_attr_init", "Call to pthread_attr_destroy",
                                               "Call to pthread_self", "Call to pthread_once"};
  const std::regex start_line("Wrapped worker thread called\\. Going to sleep for ([0-9]+)");
  std::map<std::string, int> seen;
  int started = 0;
  for (const auto& line : lines_of(result.out)) {
    std::smatch delay;
    if (std::regex_match(line, delay, start_line) && std::stoul(delay[1]) <= 100000) {
      ++started;
    } else if (sanitized_build() && runtime_lines.count(line) != 0) {
      continue;
    } else if (expected.count(line) != 0) {
      ++seen[line];
    } else {
      ADD_FAILURE() << "torn or unexpected line: \"" << line << "\"";
    }
  }
  EXPECT_EQ(started, threads);
  for (const auto& [line, count] : expected) {
    if (!(sanitized_build() && runtime_lines.count(line) != 0)) EXPECT_EQ(seen[line], count) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Buffering, Crowd, testing::Values("full", "line", "none"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
