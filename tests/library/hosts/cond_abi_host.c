// Two threads hand a turn back and forth on one condition variable. One
// waits with the interposed pthread_cond_wait, the other with the host's own
// pthread_cond_timedwait, which the library leaves alone and which the host
// binds at its current version. Both wake the other with the interposed
// pthread_cond_signal. This works only if the library forwards the condition
// functions at the same version as the host's own timedwait.
//
// Prints "rounds <n>" and exits 0 when every hand-off arrived; exits 2 when
// a timed wait gave up or failed.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { interposed_waiter, own_waiter };

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t turn_changed;
static int turn = interposed_waiter;
static int rounds = 8;

// A lost wakeup shows as this timeout instead of a hang; the library's
// delays are far shorter.
static const int give_up_seconds = 60;

static void hand_over(int to) {
  turn = to;
  pthread_cond_signal(&turn_changed);
}

static void* wait_interposed(void* unused) {
  (void)unused;
  pthread_mutex_lock(&mutex);
  for (int i = 0; i < rounds; ++i) {
    while (turn != interposed_waiter) pthread_cond_wait(&turn_changed, &mutex);
    hand_over(own_waiter);
  }
  pthread_mutex_unlock(&mutex);
  return NULL;
}

static void* wait_own(void* unused) {
  (void)unused;
  pthread_mutex_lock(&mutex);
  for (int i = 0; i < rounds; ++i) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += give_up_seconds;
    while (turn != own_waiter) {
      const int waited = pthread_cond_timedwait(&turn_changed, &mutex, &deadline);
      if (waited != 0) {
        fprintf(stderr, "pthread_cond_timedwait in round %d: %s\n", i,
                waited == ETIMEDOUT ? "timed out" : "failed");
        exit(2);
      }
    }
    hand_over(interposed_waiter);
  }
  pthread_mutex_unlock(&mutex);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc > 1) rounds = atoi(argv[1]);
  pthread_cond_init(&turn_changed, NULL);
  pthread_t threads[2];
  pthread_create(&threads[0], NULL, wait_interposed, NULL);
  pthread_create(&threads[1], NULL, wait_own, NULL);
  pthread_join(threads[0], NULL);
  pthread_join(threads[1], NULL);
  pthread_cond_destroy(&turn_changed);
  printf("rounds %d\n", rounds);
  return 0;
}
