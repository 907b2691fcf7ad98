// Shows that, on the waiting path, other threads can take the mutex between
// the real wait's return and the condition wait's own return, and that the
// waiter holds it again afterwards.
//
// The host's own rand and gettimeofday stand in for libc's: inside the
// waiter's condition wait the coin says "wait" and every delay is zero. The
// waiter's second clock reading inside the wait is the draw of the release
// window's delay, made after the mutex was released; there the waiter stops
// until the helper thread has tried to take the mutex.
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

static __thread int in_wait;
static __thread int wait_draws;
static __thread int wait_readings;
static int window_open;
static int helper_done;
static int helper_took = -1;

static pthread_mutex_t mutex;
static pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
static int ready;

static void pause_briefly(void) {
  const struct timespec pause = {0, 1000000};
  nanosleep(&pause, NULL);
}

int rand(void) {
  if (in_wait && wait_draws++ == 0) return 2147483647;
  return 0;
}

int gettimeofday(struct timeval* reading, void* zone) {
  (void)zone;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  reading->tv_sec = now.tv_sec;
  reading->tv_usec = now.tv_nsec / 1000;
  if (in_wait && ++wait_readings == 2) {
    __atomic_store_n(&window_open, 1, __ATOMIC_SEQ_CST);
    while (!__atomic_load_n(&helper_done, __ATOMIC_SEQ_CST)) pause_briefly();
  }
  return 0;
}

static void* helper(void* arg) {
  pthread_mutex_lock(&mutex);
  ready = 1;
  pthread_cond_signal(&condition);
  pthread_mutex_unlock(&mutex);
  while (!__atomic_load_n(&window_open, __ATOMIC_SEQ_CST)) pause_briefly();
  // trylock, not lock: a mutex that is not free fails at once instead of
  // hanging the test.
  helper_took = pthread_mutex_trylock(&mutex);
  if (helper_took == 0) pthread_mutex_unlock(&mutex);
  __atomic_store_n(&helper_done, 1, __ATOMIC_SEQ_CST);
  return arg;
}

int main(void) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&mutex, &attributes);

  pthread_mutex_lock(&mutex);
  pthread_t thread;
  pthread_create(&thread, NULL, helper, NULL);
  int waited = 0;
  while (!ready && waited == 0) {
    in_wait = 1;
    wait_draws = wait_readings = 0;
    waited = pthread_cond_wait(&condition, &mutex);
    in_wait = 0;
  }
  // An error-checking mutex refuses an unlock by a thread that does not hold it.
  const int unlocked = pthread_mutex_unlock(&mutex);
  pthread_join(thread, NULL);
  printf("wait %d helper took %d waiter unlock %d\n", waited, helper_took, unlocked);
  return 0;
}
