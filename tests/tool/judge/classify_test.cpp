// What a run ended by, and the library's lines counted among its output.
#include "judge/classify.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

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

// The calls of a run's last part of its time: from where the file stood when
// that part began to where it stood at the deadline, however much the run
// wrote on since, and of a flood only the last bytes.
TEST(LibraryLines, LateCallsAreCountedBetweenTwoOffsetsAndFromTheLastBytesOnly) {
  char name[] = "/tmp/tulve-late-calls.XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  unlink(name);
  const std::string early = "Call to sem_post\nearly output\n";
  const std::string late = "Call to pthread_mutex_lock\nthe program's\nCall to sem_wait\n";
  const std::string after = "Call to sem_post\nCall to sem_post\n";  // written past the deadline
  const std::string all = early + late + after;
  ASSERT_EQ(write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
  const off_t from = static_cast<off_t>(early.size()), until = static_cast<off_t>(early.size() + late.size());
  const struct {
    off_t from, until, most;
    long long calls;
  } cases[] = {
      {from, until, 1 << 20, 2},
      {0, until, 1 << 20, 3},
      {0, static_cast<off_t>(all.size()), 1 << 20, 5},
      // The last line alone: the flood's tail.
      {0, until, static_cast<off_t>(std::string("Call to sem_wait\n").size()), 1},
      {until, until, 1 << 20, 0},
  };
  for (const auto& each : cases)
    EXPECT_EQ(calls_from(fd, each.from, each.until, each.most), each.calls)
        << each.from << ".." << each.until << " of at most " << each.most;
  close(fd);
  EXPECT_EQ(calls_from(fd, 0, 10, 1 << 20), -1);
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
