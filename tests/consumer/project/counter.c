/* Two threads each add 1 to a shared total three times. "split" reads the
 * total in one critical section and writes it back in another, so an
 * update can be lost; "whole" does both in one. Prints the total and exits 1
 * when it is not 6. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int total;
static int split;

static void* add(void* unused) {
  (void)unused;
  for (int i = 0; i < 3; ++i) {
    pthread_mutex_lock(&lock);
    const int seen = total;
    if (split) {
      pthread_mutex_unlock(&lock);
      pthread_mutex_lock(&lock);
    }
    total = seen + 1;
    pthread_mutex_unlock(&lock);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 2 || (strcmp(argv[1], "split") != 0 && strcmp(argv[1], "whole") != 0)) {
    fprintf(stderr, "usage: counter split|whole\n");
    return 2;
  }
  split = strcmp(argv[1], "split") == 0;
  pthread_t first, second;
  pthread_create(&first, NULL, add, NULL);
  pthread_create(&second, NULL, add, NULL);
  pthread_join(first, NULL);
  pthread_join(second, NULL);
  printf("total %d\n", total);
  return total == 6 ? 0 : 1;
}
