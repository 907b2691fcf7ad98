// The floor: the least that any logged call costs under this design, with
// nothing of the library's own around it. Each function does what a logged
// entry point must do on every call (write its line with puts, look the next
// definition up with dlsym(RTLD_NEXT, ...), ask dlerror, call it) and nothing
// else: no re-entry flag, no cancellation guard, no remembered address.
//
// Preloaded in the library's place, in a process of its own, so that its
// RTLD_NEXT lookups pass through the same objects as the library's do: each
// object passed costs a few nanoseconds, which would otherwise be charged to
// whichever of the two came first. Its names carry a prefix of their own and
// so stand in for nothing.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>

// The library aligns its lookup keys so that the dynamic linker's strcmp takes
// its quick path; the floor's keys are aligned alike, so that neither side
// gains or loses by where its strings happen to lie.
#define KEY(name)                                                \
  ({                                                             \
    static const char key[] __attribute__((aligned(16))) = name; \
    key;                                                         \
  })

static void* logged_lookup(const char* line, const char* name) {
  puts(line);
  void* found = dlsym(RTLD_NEXT, name);
  const char* message = dlerror();
  if (message != NULL) {
    fprintf(stderr, "%s\n", message);
    exit(1);
  }
  return found;
}

pthread_t tulve_floor_pthread_self(void) {
  pthread_t (*next)(void) = logged_lookup("Call to pthread_self", KEY("pthread_self"));
  return next();
}

int tulve_floor_pthread_attr_init(pthread_attr_t* attr) {
  int (*next)(pthread_attr_t*) = logged_lookup("Call to pthread_attr_init", KEY("pthread_attr_init"));
  return next(attr);
}

int tulve_floor_pthread_attr_destroy(pthread_attr_t* attr) {
  int (*next)(pthread_attr_t*) = logged_lookup("Call to pthread_attr_destroy", KEY("pthread_attr_destroy"));
  return next(attr);
}

int tulve_floor_sem_post(sem_t* sem) {
  int (*next)(sem_t*) = logged_lookup("Call to sem_post", KEY("sem_post"));
  return next(sem);
}
