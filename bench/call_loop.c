// Calls one logged function COUNT times, through the floor or the library,
// and nothing else: run whole under `perf stat`, two counts give the
// user-mode cycles and instructions of one call. A thread's cycles stop while
// it is preempted, so this figure holds up where wall-clock times do not.
//
//   tulve_bench_call_loop floor|library pthread_self|pthread_attr_init|sem_post COUNT
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void* return_argument(void* arg) { return arg; }

int main(int argc, char** argv) {
  if (argc != 4 || (strcmp(argv[1], "floor") != 0 && strcmp(argv[1], "library") != 0)) {
    fprintf(stderr, "usage: %s floor|library pthread_self|pthread_attr_init|sem_post COUNT\n", argv[0]);
    return 2;
  }
  char symbol[64];
  snprintf(symbol, sizeof symbol, "%s%s", strcmp(argv[1], "floor") == 0 ? "tulve_floor_" : "", argv[2]);
  void* const function = dlsym(RTLD_DEFAULT, symbol);
  if (function == NULL || (strcmp(argv[1], "library") == 0 && dlsym(RTLD_DEFAULT, "wrapped_worker_func") == NULL)) {
    fprintf(stderr, "%s: %s not found; preload the %s\n", argv[0], symbol, argv[1]);
    return 2;
  }
  const long count = strtol(argv[3], NULL, 10);

  // Threaded, as every host of the library is (see tulve_bench.cpp).
  pthread_t thread;
  int (*create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) =
      dlsym(dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD), "pthread_create");
  if (create(&thread, NULL, return_argument, NULL) == 0) pthread_join(thread, NULL);

  if (strcmp(argv[2], "pthread_self") == 0) {
    pthread_t (*call)(void) = (pthread_t (*)(void))function;
    for (long i = 0; i < count; ++i) call();
  } else if (strcmp(argv[2], "pthread_attr_init") == 0) {
    int (*call)(pthread_attr_t*) = (int (*)(pthread_attr_t*))function;
    pthread_attr_t attr;
    for (long i = 0; i < count; ++i) call(&attr);
  } else if (strcmp(argv[2], "sem_post") == 0) {
    int (*call)(sem_t*) = (int (*)(sem_t*))function;
    sem_t sem;
    sem_init(&sem, 0, 0);
    for (long i = 0; i < count; ++i) call(&sem);
  } else {
    fprintf(stderr, "%s: no loop for %s\n", argv[0], argv[2]);
    return 2;
  }
  return 0;
}
