// Calls one logged function COUNT times on each of THREADS threads (default
// 1), through the floor or the library, and nothing else: run whole under
// `perf stat` or a clock, two counts give the cost of one call. A thread's
// cycles stop while it is preempted, so the cycle figure holds up where
// wall-clock times do not.
//
//   tulve_bench_call_loop floor|library pthread_self|pthread_attr_init|sem_post COUNT [THREADS]
//
// The threads are created and joined through the threads library's own
// functions, so that the floor's and the library's processes differ only in
// the calls being measured. They start their calls together, released by
// one flag: a condition wait would be interposed too, and never end under
// the scripted rand (see fixed_rand.cpp).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum call_kind { self_call, attr_init_call, sem_post_call };

static void* function;
static enum call_kind kind;
static long count;
static int released;

static void* return_argument(void* arg) { return arg; }

static void* make_calls(void* unused) {
  (void)unused;
  while (!__atomic_load_n(&released, __ATOMIC_ACQUIRE)) sched_yield();
  if (kind == self_call) {
    pthread_t (*call)(void) = (pthread_t(*)(void))function;
    for (long i = 0; i < count; ++i) call();
  } else if (kind == attr_init_call) {
    int (*call)(pthread_attr_t*) = (int (*)(pthread_attr_t*))function;
    pthread_attr_t attr;
    for (long i = 0; i < count; ++i) call(&attr);
  } else {
    int (*call)(sem_t*) = (int (*)(sem_t*))function;
    sem_t sem;
    sem_init(&sem, 0, 0);
    for (long i = 0; i < count; ++i) call(&sem);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if ((argc != 4 && argc != 5) || (strcmp(argv[1], "floor") != 0 && strcmp(argv[1], "library") != 0)) {
    fprintf(stderr, "usage: %s floor|library pthread_self|pthread_attr_init|sem_post COUNT [THREADS]\n",
            argv[0]);
    return 2;
  }
  if (strcmp(argv[2], "pthread_self") == 0) {
    kind = self_call;
  } else if (strcmp(argv[2], "pthread_attr_init") == 0) {
    kind = attr_init_call;
  } else if (strcmp(argv[2], "sem_post") == 0) {
    kind = sem_post_call;
  } else {
    fprintf(stderr, "%s: no loop for %s\n", argv[0], argv[2]);
    return 2;
  }
  char symbol[64];
  snprintf(symbol, sizeof symbol, "%s%s", strcmp(argv[1], "floor") == 0 ? "tulve_floor_" : "", argv[2]);
  function = dlsym(RTLD_DEFAULT, symbol);
  if (function == NULL ||
      (strcmp(argv[1], "library") == 0 && dlsym(RTLD_DEFAULT, "wrapped_worker_func") == NULL)) {
    fprintf(stderr, "%s: %s not found; preload the %s\n", argv[0], symbol, argv[1]);
    return 2;
  }
  count = strtol(argv[3], NULL, 10);
  const long threads = argc == 5 ? strtol(argv[4], NULL, 10) : 1;
  if (threads < 1 || threads > 1024) {
    fprintf(stderr, "%s: THREADS must lie between 1 and 1024\n", argv[0]);
    return 2;
  }

  void* const libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  int (*create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) = dlsym(libc, "pthread_create");
  int (*join)(pthread_t, void**) = dlsym(libc, "pthread_join");

  // Threaded even with one calling thread, as every host of the library is
  // (see tulve_bench.cpp).
  pthread_t thread;
  if (create(&thread, NULL, return_argument, NULL) == 0) join(thread, NULL);

  if (threads == 1) {
    __atomic_store_n(&released, 1, __ATOMIC_RELEASE);
    make_calls(NULL);
    return 0;
  }
  pthread_t* const callers = calloc((size_t)threads, sizeof *callers);
  if (callers == NULL) {
    perror(argv[0]);
    return 2;
  }
  for (long i = 0; i < threads; ++i) {
    if (create(&callers[i], NULL, make_calls, NULL) != 0) {
      fprintf(stderr, "%s: cannot create thread %ld\n", argv[0], i + 1);
      return 2;
    }
  }
  __atomic_store_n(&released, 1, __ATOMIC_RELEASE);
  for (long i = 0; i < threads; ++i) join(callers[i], NULL);
  free(callers);
  return 0;
}
