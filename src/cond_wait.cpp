// pthread_cond_wait: one wait in three returns at once, as a spurious
// wakeup; the others wait for real and then release the mutex for a random
// delay before taking it again.
//
// The release and the re-acquisition go through the exported
// pthread_mutex_unlock and pthread_mutex_lock, bound like the host's own
// calls, so that they are logged and the lock is delayed as any other.
#include <errno.h>
#include <pthread.h>
#include <string.h>

#include "frame.h"
#include "line_forms.h"

namespace tulve {
namespace {

constexpr double spurious_return_probability = 0.33;

constinit next_definition pthread_cond_wait_next{"pthread_cond_wait", TULVE_CALL_LINE(pthread_cond_wait),
                                                 lookup::current_condition_abi, nullptr};

using wait_function = call_type<decltype(&::pthread_cond_wait)>;

void report_mutex_failure(int error) {
  char buffer[256];
  const char* description;
  {
    bookkeeping inside;
    description = strerror_r(error, buffer, sizeof buffer);
  }
  write_error_line(description);
}

// Releases and retakes the mutex around a random delay. Returns the
// re-acquisition's result.
int release_and_retake(pthread_mutex_t* mutex) {
  if (const int unlocked = ::pthread_mutex_unlock(mutex); unlocked != 0) report_mutex_failure(unlocked);
  write_line(TULVE_UNLOCKED_LINE);
  uspin(get_random_sleep_time());
  const int locked = ::pthread_mutex_lock(mutex);
  if (locked != 0) report_mutex_failure(locked);
  write_line(TULVE_RELOCKED_LINE);
  return locked;
}

}  // namespace

namespace entry {

[[gnu::visibility("default")]] int pthread_cond_wait(pthread_cond_t* cond,
                                                     pthread_mutex_t* mutex) __asm__("pthread_cond_wait");

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  if (auto bypass = reentry_bypass<wait_function>(pthread_cond_wait_next)) return bypass(cond, mutex);
  write_line(pthread_cond_wait_next.call_line);
  if (make_choice(spurious_return_probability)) {
    write_line(TULVE_SPURIOUS_RETURN_LINE);
    return 0;
  }
  write_line(TULVE_PROCEEDING_LINE);
  void* found;
  {
    uncancellable_output held;
    found = find_next_definition(pthread_cond_wait_next);
  }
  const int waited = reinterpret_cast<wait_function>(found)(cond, mutex);
  // A failed wait may leave the caller without the mutex, or holding a robust
  // one that it must make consistent first: hand the error back as it is.
  if (waited != 0) return waited;
  // The caller holds a robust mutex whose owner died and must be told so;
  // any other failure of the release or re-acquisition is only reported.
  if (release_and_retake(mutex) == EOWNERDEAD) return EOWNERDEAD;
  return waited;
}

}  // namespace entry
}  // namespace tulve
