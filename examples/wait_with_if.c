/* A condition wait tested with `if` instead of `while`: after any wakeup the
 * consumer assumes an item is there. A spurious wakeup, which POSIX allows
 * and which is rare natively, makes it take from an empty queue. */
#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t item_ready = PTHREAD_COND_INITIALIZER;
static int items;

static void* produce(void* unused) {
  (void)unused;
  pthread_mutex_lock(&lock);
  items++;
  pthread_cond_signal(&item_ready);
  pthread_mutex_unlock(&lock);
  return NULL;
}

int main(void) {
  pthread_t producer;
  pthread_mutex_lock(&lock);
  pthread_create(&producer, NULL, produce, NULL);
  if (items == 0) pthread_cond_wait(&item_ready, &lock); /* the bug: `if`, not `while` */
  const int taken = items--;
  pthread_mutex_unlock(&lock);
  pthread_join(producer, NULL);
  if (taken == 0) {
    fprintf(stderr, "took an item from an empty queue\n");
    return 1;
  }
  return 0;
}
