// Thousands of threads, created in batches, ending in every way: returning,
// pthread_exit, cancelled while blocked, and detached (at creation or after
// it). Every value collected is checked against what its thread produced.
//
// "refused N": N creation attempts, each expected to fail with EAGAIN (the
// test places a refusing pthread_create after the library).
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The last enumerator is the number of ways to end, 5, and serves as the modulus: thread 7 gives 7
// % 5 = 2, cancelled. A new ending must go before it and be handled in both body and churn.
enum ending { returns, exits, cancelled, detached_at_creation, detached_later, endings };

// No code posts this, so a thread waiting on it can leave only by cancellation.
static sem_t never_posted;
// Detached threads cannot be joined, so they report through this semaphore and the sum below.
static sem_t detached_done;
static atomic_long detached_sum;

// For indexes from zero up the result is never NULL or PTHREAD_CANCELED, so a lost value cannot
// pass for a correct one: index 5 gives 36, index 6 gives 43.
static void* value_for(long index) { return (void*)(intptr_t)(index * 7 + 1); }

static void* body(void* argument) {
  const long index = (long)(intptr_t)argument;
  switch (index % endings) {
    case returns:
      return value_for(index);
    case exits:
      pthread_exit(value_for(index));
    case cancelled:
      // sem_wait is a cancellation point; the loop waits again if it returns early, for example on
      // a signal.
      for (;;) sem_wait(&never_posted);
    default:
      // Added before the post, so whoever has taken one post per detached thread sees the complete
      // sum.
      atomic_fetch_add(&detached_sum, index);
      sem_post(&detached_done);
      return NULL;
  }
}

static int churn(long total, long batch) {
  pthread_attr_t detached_attributes;
  pthread_attr_init(&detached_attributes);
  pthread_attr_setdetachstate(&detached_attributes, PTHREAD_CREATE_DETACHED);
  sem_init(&never_posted, 0, 0);
  sem_init(&detached_done, 0, 0);

  pthread_t* threads = calloc((size_t)batch, sizeof *threads);
  long collected = 0, wrong = 0, detached = 0, expected_detached_sum = 0, failed_creations = 0;
  for (long first = 0; first < total; first += batch) {
    // The last batch may be short: a total of 12 in batches of 5 runs 5, 5 and 2.
    const long count = first + batch <= total ? batch : total - first;
    for (long i = 0; i < count; ++i) {
      const long index = first + i;
      const enum ending how = (enum ending)(index % endings);
      const pthread_attr_t* attributes = how == detached_at_creation ? &detached_attributes : NULL;
      if (pthread_create(&threads[i], attributes, body, (void*)(intptr_t)index) != 0) {
        ++failed_creations;
        continue;
      }
      // The thread may already have finished here; detaching is valid either way and lets its
      // resources be released.
      if (how == detached_later) pthread_detach(threads[i]);
      if (how == detached_at_creation || how == detached_later) {
        ++detached;
        expected_detached_sum += index;
      }
      // The thread may not have reached sem_wait yet; the request then stays pending and takes
      // effect there.
      if (how == cancelled) pthread_cancel(threads[i]);
    }
    for (long i = 0; i < count; ++i) {
      const long index = first + i;
      const enum ending how = (enum ending)(index % endings);
      // A detached thread's handle must not be joined, so these are accounted for after all
      // batches.
      if (how == detached_at_creation || how == detached_later) continue;
      void* value = NULL;
      if (pthread_join(threads[i], &value) != 0) {
        ++wrong;
        continue;
      }
      const void* expected = how == cancelled ? PTHREAD_CANCELED : value_for(index);
      ++collected;
      wrong += value != expected;
    }
  }
  // Takes one post for each detached thread, retrying interrupted waits, before the sum is
  // compared.
  for (long i = 0; i < detached; ++i) {
    while (sem_wait(&detached_done) != 0) {
    }
  }
  free(threads);
  pthread_attr_destroy(&detached_attributes);
  printf("outcome threads %ld collected %ld wrong %ld failed-creations %ld\n", total, collected, wrong,
         failed_creations);
  printf("outcome detached %ld sum-%s\n", detached,
         atomic_load(&detached_sum) == expected_detached_sum ? "correct" : "wrong");
  return wrong != 0 || failed_creations != 0;
}

static void* never_run(void* unused) { return unused; }

static int refused(long attempts) {
  long refusals = 0;
  for (long i = 0; i < attempts; ++i) {
    pthread_t thread;
    // pthread_create returns its error instead of setting errno. Success or any other error is not
    // counted, and makes the exit status nonzero.
    refusals += pthread_create(&thread, NULL, never_run, NULL) == EAGAIN;
  }
  printf("outcome refused %ld of %ld\n", refusals, attempts);
  return refusals != attempts;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "churn") == 0) return churn(atol(argv[2]), atol(argv[3]));
  if (argc == 3 && strcmp(argv[1], "refused") == 0) return refused(atol(argv[2]));
  fprintf(stderr, "usage: churn_host churn TOTAL BATCH | refused ATTEMPTS\n");
  return 2;
}
