// Calls that re-enter the library from inside its own bookkeeping (an
// allocator, a signal handler), cancellation around calls that are not
// cancellation points, and unwinding through the entry points.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "host_run.h"

using namespace tulve_test;

namespace {

const char* const jemalloc = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2";

}  // namespace

// jemalloc's malloc takes a pthread mutex; the library's first line allocates
// stdout's buffer. Without the re-entry guard that recursion never ends.
TEST(Reentry, JemallocPreloadedOnEitherSide) {
  if (access(jemalloc, R_OK) != 0)
    GTEST_SKIP() << jemalloc << " is not installed (Debian package libjemalloc2)";
  if (glibc_older_than("2.34")) GTEST_SKIP() << allocator_deadlock_before_2_34;
  for (const bool jemalloc_first : {true, false}) {
    host_run run = under_library("smoke_host");
    if (jemalloc_first) {
      run.preload.insert(run.preload.begin(), jemalloc);
    } else {
      run.preload.push_back(jemalloc);
    }
    run.timeout_seconds = 30;
    const host_result result = run_host(run);
    ASSERT_EQ(result.exit_status, 0) << (jemalloc_first ? "jemalloc first: " : "jemalloc last: ")
                                     << describe(result);
    EXPECT_EQ(count_line(result.out, "joined 42"), 1);
    EXPECT_EQ(count_line(result.out, "Call to pthread_mutex_lock"), 1) << result.out;
    EXPECT_EQ(count_line(result.out, "Call to pthread_join"), 1) << result.out;
  }
}

// The same with a small allocator of our own, whose lock calls are known.
// The allocations the library makes for a new thread's hand-off record (in
// pthread_create and in the trampoline) write no line of their own, so at
// least those two acquisitions stay out of the log, and the host's calls are
// logged exactly as made.
TEST(Reentry, AllocatorLockingInsideTheLibraryIsForwardedSilently) {
  host_run run = under_library("few_calls", {}, {"locking_allocator"});
  run.timeout_seconds = 60;
  const host_result result = run_host(run);
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  const std::vector<std::string> host_calls = {"Call to pthread_mutex_lock", "Call to sem_init",
                                               "Call to sem_post", "Call to pthread_mutex_unlock",
                                               "Call to pthread_join"};
  std::vector<std::string> logged;
  for (const auto& each : lines_of(result.out)) {
    if (each.rfind("Call to ", 0) == 0 && each.rfind("Call to pthread_rwlock_", 0) != 0)
      logged.push_back(each);
  }
  EXPECT_EQ(logged, host_calls) << result.out;
  unsigned long acquisitions = 0;
  ASSERT_EQ(sscanf(result.out.substr(result.out.find("allocator locked ")).c_str(), "allocator locked %lu",
                   &acquisitions),
            1)
      << result.out;
  const int logged_acquisitions = count_line(result.out, "Call to pthread_rwlock_wrlock");
  EXPECT_GE(acquisitions, 2u) << result.out;
  EXPECT_LE(static_cast<unsigned long>(logged_acquisitions) + 2, acquisitions) << result.out;
}

class SignalHandlerPost : public testing::TestWithParam<const char*> {};

// A handler that posts while its thread is inside the library's output: the
// post takes effect, writes no line, and nothing hangs, whether or not
// sem_post has been looked up before.
TEST_P(SignalHandlerPost, TakesEffectWithoutALine) {
  host_run run = under_library("posting_signal_handler", {GetParam()}, {"signalling_puts"});
  const bool posted_before = std::string(GetParam()) == "later";
  // The stub raises the signal in the line of pthread_mutex_init.
  run.environment = {{"TULVE_RAISE_AT", posted_before ? "4" : "2"}};
  run.timeout_seconds = 30;
  const host_result result = run_host(run);
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  std::vector<std::string> expected = {"Call to sem_init"};
  if (posted_before) expected.insert(expected.end(), {"Call to sem_post", "Call to sem_wait"});
  expected.insert(expected.end(), {"Call to pthread_mutex_init", "Call to sem_getvalue", "semaphore 1"});
  EXPECT_EQ(lines_of(result.out), expected);
}

INSTANTIATE_TEST_SUITE_P(Lookups, SignalHandlerPost, testing::Values("first", "later"));

namespace {

struct pending_cancellation {
  const char* call;
  std::vector<std::string> before;
  const char* outcome;
};

void PrintTo(const pending_cancellation& each, std::ostream* out) { *out << each.call; }

}  // namespace

class PendingCancellation : public testing::TestWithParam<pending_cancellation> {};

// With stdout unbuffered every line is a write, which is a cancellation
// point. The library's lines must not act on the request, so unlock and post
// take effect and the thread ends at its own pthread_testcancel; the host's
// real cancellation points still act.
TEST_P(PendingCancellation, ActsOnlyAtTheHostsCancellationPoints) {
  const pending_cancellation& pending = GetParam();
  host_run run = under_library("pending_cancellation", {pending.call}, pending.before);
  // The condition wait must take its waiting path; no delays.
  run.environment = {{"TULVE_RAND", "0,0,0,2147483647,0"}};
  run.timeout_seconds = 30;
  const host_result result = run_host(run);
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  EXPECT_EQ(count_line(result.out, pending.outcome), 1) << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, PendingCancellation,
    testing::Values(pending_cancellation{"unlock", {}, "cancelled yes returned yes semaphore 0 mutex free"},
                    pending_cancellation{"post", {}, "cancelled yes returned yes semaphore 1 mutex free"},
                    pending_cancellation{"sem_wait", {}, "cancelled yes returned no semaphore 0 mutex free"},
                    pending_cancellation{"cond_wait",
                                         {"scripted_platform"},
                                         "cancelled yes returned no semaphore 0 mutex free"}),
    [](const testing::TestParamInfo<pending_cancellation>& info) { return std::string(info.param.call); });

// A C++ host's destructors run when cancellation or pthread_exit unwinds
// through the library's frames, which needs their unwind tables and no
// noexcept on the entry points.
TEST(Unwinding, CancellationAndThreadExitRunTheHostsDestructors) {
  host_run run = under_library("unwinding_threads");
  run.timeout_seconds = 30;
  const host_result result = run_host(run);
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  EXPECT_EQ(count_line(result.out, "destructor ran: cancelled"), 1) << result.out;
  EXPECT_EQ(count_line(result.out, "cancelled thread: PTHREAD_CANCELED"), 1) << result.out;
  EXPECT_EQ(count_line(result.out, "destructor ran: exited"), 1) << result.out;
  EXPECT_EQ(count_line(result.out, "exited thread: 0x7171"), 1) << result.out;
}

// The library hands stdout a buffer of its own so that its first line never
// allocates, but the buffering the host chose stays: a stream made
// line-buffered before any output keeps its lines through a crash, and a
// fully buffered one (a file, by default) loses its unflushed tail as it
// would natively.
TEST(StdoutBuffer, KeepsTheModeTheHostChose) {
  const struct {
    const char* mode;
    int lines_kept;
  } cases[] = {{"line", 1}, {"full", 0}};
  for (const auto& each : cases) {
    const host_result result = run_under_library("buffered_then_abort", {each.mode});
    EXPECT_EQ(result.signal, SIGABRT) << each.mode << ": " << describe(result);
    EXPECT_EQ(count_line(result.out, "Call to pthread_mutex_unlock"), each.lines_kept) << each.mode;
  }
}
