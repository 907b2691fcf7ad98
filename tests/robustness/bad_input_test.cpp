// Null and dangling object pointers, and invalid sem_open requests: under the
// library each ends exactly as it does natively (same signal, or same result
// and errno), because the library passes pointers on without touching them.
#include <gtest/gtest.h>

#include "host_run.h"
#include "robustness.h"

using namespace tulve_test;

namespace {

const char* const cases[] = {
    "mutex_lock_null",
    "mutex_lock_dangling",
    "mutex_trylock_null",
    "mutex_unlock_null",
    "mutex_unlock_dangling",
    "mutex_init_null",
    "mutex_destroy_null",
    "mutex_timedlock_null_time",
    "rwlock_rdlock_null",
    "rwlock_wrlock_dangling",
    "rwlock_unlock_null",
    "cond_signal_null",
    "cond_broadcast_dangling",
    "cond_wait_null",
    "cond_wait_dangling",
    "sem_post_null",
    "sem_post_dangling",
    "sem_wait_null",
    "sem_getvalue_null",
    "sem_getvalue_dangling_result",
    "sem_init_null",
    "sem_destroy_null",
    "once_null",
    "attr_init_null",
    "join_null_result_self",
    "sem_open_missing",
    "sem_open_empty_name",
    "sem_open_slash_inside",
    "sem_open_value_too_large",
    "sem_open_name_too_long",
    "sem_open_bad_flags",
    "sem_unlink_missing",
    "sem_unlink_null",
};

class BadInput : public testing::TestWithParam<const char*> {};

TEST_P(BadInput, EndsAsItDoesNatively) {
  // A sanitizer would report the fault and exit instead of dying of it. A
  // sanitized build links the host with the sanitizer runtime, so this holds
  // for the native run too.
  const std::vector<std::pair<std::string, std::string>> sanitizer_options = {
      {"ASAN_OPTIONS", "detect_leaks=0:handle_segv=0"}};
  host_run native;
  native.argv = {host_path("bad_input_host"), GetParam()};
  native.environment = sanitizer_options;
  const host_result expected = run_host(native);
  ASSERT_FALSE(expected.timed_out);
  ASSERT_NE(expected.exit_status, 2) << "unknown case: " << describe(expected);

  // Every draw the largest, so that a condition wait takes its real path and
  // meets the bad pointer as the native one does.
  host_run preloaded;
  preloaded.argv = native.argv;
  preloaded.preload = {stub_path("rand_max"), library_path()};
  preloaded.environment = sanitizer_options;
  const host_result result = run_host(preloaded);
  EXPECT_EQ(result.signal, expected.signal) << describe(result);
  EXPECT_EQ(result.exit_status, expected.exit_status) << describe(result);
  EXPECT_EQ(outcomes_of(result.out), outcomes_of(expected.out)) << describe(result);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInput, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
