// What a run ended by, and the library's lines counted among its output.
#include "judge/classify.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <optional>

using namespace tulve_tool;

namespace {

TEST(LibraryLines, CountsCallLinesByNameAndSpuriousReturns) {
  const std::string out =
      "Call to pthread_mutex_lock\n"
      "Call to pthread_mutex_lock\n"
      "Call to sem_post\n"
      "Spurious return from cond_wait\n"
      "Wrapped worker thread called. Going to sleep for 5\n"
      "Call to pthread_create\n"  // the program's own: the new thread's line counts it
      "the host began a line and Call to pthread_join\n"
      "Call to pthread_join and more\n"
      "Call to \n"
      "Unlocked the mutex\n"
      "Call to pthread_mutex_lock";  // no newline: the program's, not the library's
  std::map<std::string, long long> calls;
  long long spurious = 0;
  library_counter counter(calls, spurious);
  output_splitter splitter(counter);
  splitter.feed(out);
  splitter.finish();
  const std::map<std::string, long long> expected{
      {"pthread_mutex_lock", 2}, {"sem_post", 1}, {"pthread_create", 1}, {"pthread_join", 1}};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(spurious, 1);
}

// A run past its timeout, or found deadlocked, is so only if our kill ended
// it; one that ended on its own meanwhile (while its stacks were taken) is
// what it did.
TEST(Classify, HungOrDeadlockedOnlyWhenOurKillEndedIt) {
  using tulve_tool::outcome;
  struct row {
    int status;
    std::optional<outcome> killed_as;
    outcome expected;
  };
  const row table[] = {
      {0, std::nullopt, outcome::passed},
      {3 << 8, std::nullopt, outcome::failed},
      {SIGKILL, std::nullopt, outcome::crashed},
      {SIGKILL, outcome::hung, outcome::hung},
      {0, outcome::hung, outcome::passed},
      {SIGSEGV, outcome::hung, outcome::crashed},
      {SIGKILL, outcome::deadlocked, outcome::deadlocked},
      {0, outcome::deadlocked, outcome::passed},
  };
  for (const auto& each : table) {
    tulve_tool::run_record run;
    tulve_tool::classify(run, each.status, each.killed_as);
    EXPECT_EQ(run.result, each.expected) << each.status << " " << each.killed_as.has_value();
  }
}

}  // namespace
