// The forwarding frame: call lines, arguments, results and errno of every
// entry point, where the delay falls, and a failed lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected_output.h"
#include "host_run.h"

using namespace tulve_test;

namespace {

// Every delayed call below draws this, which gives a delay of 3 us.
constexpr int draw_for_three_us = 64425;

struct forwarded_call {
  const char* name;
  bool delayed;
  // What the next definition wrote (and made the host write).
  std::vector<std::string> forwarded;
  // The result the host saw (the sentinel unless stated), with errno 4343.
  long result = 4242;
  // What the host printed of the results it received through pointers.
  std::vector<std::string> received = {};
};

// In the order in which every_entry_point makes the calls.
std::vector<forwarded_call> every_forwarded_call() {
  return {
      {"pthread_cancel", true, {"next pthread_cancel 0x2001"}},
      {"pthread_mutex_lock", true, {"next pthread_mutex_lock 0x1001"}},
      {"pthread_mutex_timedlock", true, {"next pthread_mutex_timedlock 0x1002 {5,6}"}},
      {"pthread_mutex_trylock", true, {"next pthread_mutex_trylock 0x1003"}},
      {"pthread_once", true, {"next pthread_once 0x1004", "once routine ran"}},
      {"pthread_rwlock_rdlock", true, {"next pthread_rwlock_rdlock 0x1005"}},
      {"pthread_rwlock_timedwrlock", true, {"next pthread_rwlock_timedwrlock 0x1006 {5,6}"}},
      {"pthread_rwlock_tryrdlock", true, {"next pthread_rwlock_tryrdlock 0x1007"}},
      {"pthread_rwlock_trywrlock", true, {"next pthread_rwlock_trywrlock 0x1008"}},
      {"pthread_rwlock_wrlock", true, {"next pthread_rwlock_wrlock 0x1009"}},
      {"sem_getvalue", true, {"next sem_getvalue 0x100a"}, 4242, {"value 77"}},
      {"sem_wait", true, {"next sem_wait 0x100b"}},
      {"pthread_attr_init", false, {"next pthread_attr_init 0x3001"}},
      {"pthread_attr_destroy", false, {"next pthread_attr_destroy 0x3002"}},
      {"pthread_cond_broadcast", false, {"next pthread_cond_broadcast 0x3003"}},
      {"pthread_cond_destroy", false, {"next pthread_cond_destroy 0x3004"}},
      {"pthread_cond_init", false, {"next pthread_cond_init 0x3005 0x3006"}},
      {"pthread_cond_signal", false, {"next pthread_cond_signal 0x3007"}},
      {"pthread_detach", false, {"next pthread_detach 0x2002"}},
      {"pthread_equal", false, {"next pthread_equal 0x2003 0x2004"}},
      {"pthread_join", false, {"next pthread_join 0x2005"}, 4242, {"joined 0x88"}},
      {"pthread_mutex_destroy", false, {"next pthread_mutex_destroy 0x3008"}},
      {"pthread_mutex_init", false, {"next pthread_mutex_init 0x3009 0x300a"}},
      {"pthread_mutex_unlock", false, {"next pthread_mutex_unlock 0x300b"}},
      {"pthread_rwlock_destroy", false, {"next pthread_rwlock_destroy 0x300c"}},
      {"pthread_rwlock_init", false, {"next pthread_rwlock_init 0x300d 0x300e"}},
      {"pthread_rwlock_unlock", false, {"next pthread_rwlock_unlock 0x300f"}},
      {"pthread_rwlockattr_getpshared",
       false,
       {"next pthread_rwlockattr_getpshared 0x3010"},
       4242,
       {"shared 99"}},
      {"pthread_rwlockattr_destroy", false, {"next pthread_rwlockattr_destroy 0x3011"}},
      {"pthread_rwlockattr_init", false, {"next pthread_rwlockattr_init 0x3012"}},
      {"pthread_rwlockattr_setpshared", false, {"next pthread_rwlockattr_setpshared 0x3013 7"}},
      {"pthread_self", false, {"next pthread_self"}, 0x5e1f},
      {"sem_destroy", false, {"next sem_destroy 0x3014"}},
      // The initial value needs all 32 unsigned bits.
      {"sem_init", false, {"next sem_init 0x3015 1 3000000000"}},
      {"sem_open", false, {"next sem_open /created 0xc0 0640 5"}, 0x5e3},
      {"sem_open", false, {"next sem_open /existing 0x2"}, 0x5e3},
      {"sem_post", false, {"next sem_post 0x3016"}},
      {"sem_unlink", false, {"next sem_unlink /unlinked"}},
  };
}

}  // namespace

// One run covers every entry point but the condition wait, which has tests
// of its own: the exact order of call line, lookup check, delay and
// forwarded call, the arguments that reach the next definition, and the
// result and errno that come back.
TEST(Forwarding, EveryEntryPointLogsOnceDelaysIfDelayedAndPassesEverythingThrough) {
  host_run run = under_library("every_entry_point", {}, {"scripted_platform"}, {"sentinel_next_definitions"});
  run.environment = {{"TULVE_CLOCK", stepping_clock_start},
                     {"TULVE_RAND", std::to_string(draw_for_three_us)},
                     {"TULVE_TRACE", "1"}};
  const host_result result = run_host(run);

  expected_output expected;
  for (const auto& call : every_forwarded_call()) {
    expected.line(std::string("Call to ") + call.name).line("dlerror");
    if (call.delayed) expected.delay(draw_for_three_us, 3);
    for (const auto& each : call.forwarded) expected.line(each);
    expected.line(std::string("result ") + call.name + " " + std::to_string(call.result) + " errno 4343");
    for (const auto& each : call.received) expected.line(each);
  }
  // pthread_create writes no call line, hands over the trampoline and a
  // record carrying the host's argument, and returns the next definition's
  // error number.
  expected.line("dlerror")
      .line("next pthread_create 0x3020 0x3017 wrapped_worker_func record.arg=0x3018")
      .line("result pthread_create 4242 errno 4343");
  expected.line("Call to pthread_exit").line("dlerror").line("next pthread_exit 0x3019");

  // The stub's pthread_exit ends the process with status 42.
  EXPECT_EQ(result.exit_status, 42) << describe(result);
  EXPECT_EQ(result.out, joined_lines(expected.lines));
  EXPECT_EQ(result.err, "");
}

// The condition functions keep a next definition that is not the threads
// library's compatibility version; sentinel_next_definitions, unversioned,
// is reached above. Here the next definitions present two versions the way
// glibc before 2.36 does, and the current one must be taken.
TEST(Forwarding, ConditionFunctionsTakeTheCurrentVersionWhereTheNameFindsTheCompatibilityOne) {
  host_run run = under_library("condition_versions", {}, {"scripted_platform"}, {"two_condition_versions"});
  // No delays, and a coin that makes the condition wait wait.
  run.environment = {{"TULVE_RAND", "0,2147483647,0"}};
  const host_result result = run_host(run);
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  const std::vector<std::string> reached = {"current pthread_cond_init", "current pthread_cond_signal",
                                            "current pthread_cond_broadcast", "current pthread_cond_wait",
                                            "current pthread_cond_destroy"};
  std::vector<std::string> versions;
  for (const auto& each : lines_of(result.out)) {
    if (each.rfind("current ", 0) == 0 || each.rfind("compatibility ", 0) == 0) versions.push_back(each);
  }
  EXPECT_EQ(versions, reached) << result.out;
}

namespace {

struct failed_lookup {
  const char* entry_point;
  const char* fail_at;  // which dlerror call reports the error
  const char* draws;
  std::vector<std::string> out;
  int exit_status;
};

void PrintTo(const failed_lookup& each, std::ostream* out) { *out << each.entry_point; }

}  // namespace

class LookupFailure : public testing::TestWithParam<failed_lookup> {};

// The message goes to standard error exactly as given, the process exits
// with status 1 after the right lines, buffered output survives the exit and
// the host's exit handlers run; the next definition is never reached.
TEST_P(LookupFailure, EndsTheProcessAfterTheCallLines) {
  const failed_lookup& failure = GetParam();
  host_run run = under_library("lookup_failure", {failure.entry_point}, {"scripted_platform"});
  run.environment = {{"TULVE_DLERROR_FAIL_AT", failure.fail_at}, {"TULVE_RAND", failure.draws}};
  const host_result result = run_host(run);
  EXPECT_EQ(result.exit_status, failure.exit_status) << describe(result);
  EXPECT_EQ(result.out, joined_lines(failure.out));
  EXPECT_EQ(result.err, failure.exit_status == 1 ? "scripted: no next definition to be found" : "");
}

INSTANTIATE_TEST_SUITE_P(
    EntryPoints, LookupFailure,
    testing::Values(
        failed_lookup{"pthread_mutex_lock", "1", "0", {"Call to pthread_mutex_lock", "exit handler ran"}, 1},
        failed_lookup{"sem_post", "2", "0", {"Call to sem_init", "Call to sem_post", "exit handler ran"}, 1},
        failed_lookup{"pthread_create", "1", "0", {"exit handler ran"}, 1},
        failed_lookup{"pthread_cond_wait",
                      "2",
                      "0,2147483647",
                      {"Call to pthread_mutex_lock", "Call to pthread_cond_wait",
                       "Proceeding with pthread_cond_wait", "exit handler ran"},
                      1},
        // A spurious return makes no lookup, so the failure never comes.
        failed_lookup{"pthread_cond_wait",
                      "2",
                      "0",
                      {"Call to pthread_mutex_lock", "Call to pthread_cond_wait",
                       "Spurious return from cond_wait", "returned 0", "exit handler ran"},
                      0}),
    [](const testing::TestParamInfo<failed_lookup>& info) {
      return std::string(info.param.entry_point) + (info.param.exit_status == 0 ? "_spurious" : "");
    });
