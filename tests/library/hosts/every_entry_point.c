// Calls every entry point but the condition wait once, with made-up
// arguments that only a stub placed after the library receives, and prints
// each result and errno as the host sees it.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <time.h>

#define FAKE(type, value) ((type*)(value))

static void report(const char* name, long result, int error) {
  printf("result %s %ld errno %d\n", name, result, error);
}

#define CALL(name, ...) CALL_AS(name, (long)name(__VA_ARGS__))
#define CALL_AS(name, expression)         \
  do {                                    \
    errno = 0;                            \
    const long result = (long)expression; \
    report(#name, result, errno);         \
  } while (0)

static void once_routine(void) { puts("once routine ran"); }

static void* never_started(void* arg) { return arg; }

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  const struct timespec deadline = {5, 6};

  CALL(pthread_cancel, (pthread_t)0x2001);
  CALL(pthread_mutex_lock, FAKE(pthread_mutex_t, 0x1001));
  CALL(pthread_mutex_timedlock, FAKE(pthread_mutex_t, 0x1002), &deadline);
  CALL(pthread_mutex_trylock, FAKE(pthread_mutex_t, 0x1003));
  CALL(pthread_once, FAKE(pthread_once_t, 0x1004), once_routine);
  CALL(pthread_rwlock_rdlock, FAKE(pthread_rwlock_t, 0x1005));
  CALL(pthread_rwlock_timedwrlock, FAKE(pthread_rwlock_t, 0x1006), &deadline);
  CALL(pthread_rwlock_tryrdlock, FAKE(pthread_rwlock_t, 0x1007));
  CALL(pthread_rwlock_trywrlock, FAKE(pthread_rwlock_t, 0x1008));
  CALL(pthread_rwlock_wrlock, FAKE(pthread_rwlock_t, 0x1009));
  int value = 0;
  CALL(sem_getvalue, FAKE(sem_t, 0x100a), &value);
  printf("value %d\n", value);
  CALL(sem_wait, FAKE(sem_t, 0x100b));

  CALL(pthread_attr_init, FAKE(pthread_attr_t, 0x3001));
  CALL(pthread_attr_destroy, FAKE(pthread_attr_t, 0x3002));
  CALL(pthread_cond_broadcast, FAKE(pthread_cond_t, 0x3003));
  CALL(pthread_cond_destroy, FAKE(pthread_cond_t, 0x3004));
  CALL(pthread_cond_init, FAKE(pthread_cond_t, 0x3005), FAKE(pthread_condattr_t, 0x3006));
  CALL(pthread_cond_signal, FAKE(pthread_cond_t, 0x3007));
  CALL(pthread_detach, (pthread_t)0x2002);
  // Through a pointer: glibc's headers inline pthread_equal when optimising,
  // and the call would never leave the host.
  int (*volatile equal)(pthread_t, pthread_t) = pthread_equal;
  CALL_AS(pthread_equal, equal((pthread_t)0x2003, (pthread_t)0x2004));
  void* joined = NULL;
  CALL(pthread_join, (pthread_t)0x2005, &joined);
  printf("joined %p\n", joined);
  CALL(pthread_mutex_destroy, FAKE(pthread_mutex_t, 0x3008));
  CALL(pthread_mutex_init, FAKE(pthread_mutex_t, 0x3009), FAKE(pthread_mutexattr_t, 0x300a));
  CALL(pthread_mutex_unlock, FAKE(pthread_mutex_t, 0x300b));
  CALL(pthread_rwlock_destroy, FAKE(pthread_rwlock_t, 0x300c));
  CALL(pthread_rwlock_init, FAKE(pthread_rwlock_t, 0x300d), FAKE(pthread_rwlockattr_t, 0x300e));
  CALL(pthread_rwlock_unlock, FAKE(pthread_rwlock_t, 0x300f));
  int shared = 0;
  CALL(pthread_rwlockattr_getpshared, FAKE(pthread_rwlockattr_t, 0x3010), &shared);
  printf("shared %d\n", shared);
  CALL(pthread_rwlockattr_destroy, FAKE(pthread_rwlockattr_t, 0x3011));
  CALL(pthread_rwlockattr_init, FAKE(pthread_rwlockattr_t, 0x3012));
  CALL(pthread_rwlockattr_setpshared, FAKE(pthread_rwlockattr_t, 0x3013), 7);
  // Likewise: the header declares pthread_self const, so the compiler may
  // move the call away from the errno reset around it.
  pthread_t (*volatile self)(void) = pthread_self;
  CALL_AS(pthread_self, self());
  CALL(sem_destroy, FAKE(sem_t, 0x3014));
  CALL(sem_init, FAKE(sem_t, 0x3015), 1, 3000000000u);
  CALL(sem_open, "/created", O_CREAT | O_EXCL, (mode_t)0640, 5u);
  CALL(sem_open, "/existing", O_RDWR);
  CALL(sem_post, FAKE(sem_t, 0x3016));
  CALL(sem_unlink, "/unlinked");
  CALL(pthread_create, FAKE(pthread_t, 0x3020), FAKE(pthread_attr_t, 0x3017), never_started, (void*)0x3018);
  // The stub's pthread_exit ends the process with status 42.
  pthread_exit((void*)0x3019);
}
