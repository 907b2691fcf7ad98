/*
 * One thread locks and unlocks a mutex, then main joins it.
 */
#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

static void* work(void* arg) {
  pthread_mutex_lock(&mutex);
  pthread_mutex_unlock(&mutex);
  return arg;
}

int main(void) {
  pthread_t thread;
  void* result = NULL;
  /* work hands its argument back, so the last line reads "joined 42". */
  pthread_create(&thread, NULL, work, (void*)42);
  pthread_join(thread, &result);
  printf("joined %ld\n", (long)result);
  return 0;
}
