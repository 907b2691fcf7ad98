// Next definitions for all 40 entry points, preloaded after the library.
// Each writes what it received on standard output (straight to the file
// descriptor, so that the line lands in order with the library's lines when
// the host's stdout is unbuffered) and returns a sentinel with a sentinel
// errno. A test then sees exactly what the library forwarded, and that it
// hands the result and errno back untouched.
//
// TULVE_NEXT_<name>=<number> replaces the sentinel result of one function.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "trace_line.h"

enum { sentinel_result = 4242, sentinel_errno = 4343 };

static void trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  trace_line(format, args);
  va_end(args);
}

static int result_for(const char* name) {
  char variable[96];
  snprintf(variable, sizeof variable, "TULVE_NEXT_%s", name);
  const char* value = getenv(variable);
  return value != NULL ? atoi(value) : sentinel_result;
}

// errno is set last, so that nothing in this stub disturbs it afterwards.
#define RETURN_SENTINEL(name)            \
  do {                                   \
    const int result = result_for(name); \
    errno = sentinel_errno;              \
    return result;                       \
  } while (0)

#define TAKES_POINTER(name, type)              \
  int name(type object) {                      \
    trace("next " #name " %p", (void*)object); \
    RETURN_SENTINEL(#name);                    \
  }

#define TAKES_POINTER_PAIR(name, type, second_type)              \
  int name(type object, second_type second) {                    \
    trace("next " #name " %p %p", (void*)object, (void*)second); \
    RETURN_SENTINEL(#name);                                      \
  }

#define TAKES_THREAD(name)                \
  int name(pthread_t thread) {            \
    trace("next " #name " %#lx", thread); \
    RETURN_SENTINEL(#name);               \
  }

// Delayed entry points.
TAKES_THREAD(pthread_cancel)
TAKES_POINTER(pthread_mutex_lock, pthread_mutex_t*)
TAKES_POINTER(pthread_mutex_trylock, pthread_mutex_t*)
TAKES_POINTER(pthread_rwlock_rdlock, pthread_rwlock_t*)
TAKES_POINTER(pthread_rwlock_tryrdlock, pthread_rwlock_t*)
TAKES_POINTER(pthread_rwlock_trywrlock, pthread_rwlock_t*)
TAKES_POINTER(pthread_rwlock_wrlock, pthread_rwlock_t*)
TAKES_POINTER(sem_wait, sem_t*)

int pthread_mutex_timedlock(pthread_mutex_t* mutex, const struct timespec* deadline) {
  trace("next pthread_mutex_timedlock %p {%ld,%ld}", (void*)mutex, (long)deadline->tv_sec, deadline->tv_nsec);
  RETURN_SENTINEL("pthread_mutex_timedlock");
}

int pthread_rwlock_timedwrlock(pthread_rwlock_t* lock, const struct timespec* deadline) {
  trace("next pthread_rwlock_timedwrlock %p {%ld,%ld}", (void*)lock, (long)deadline->tv_sec,
        deadline->tv_nsec);
  RETURN_SENTINEL("pthread_rwlock_timedwrlock");
}

// The routine is run, so that the host can tell it was handed on unchanged.
int pthread_once(pthread_once_t* control, void (*routine)(void)) {
  trace("next pthread_once %p", (void*)control);
  routine();
  RETURN_SENTINEL("pthread_once");
}

int sem_getvalue(sem_t* semaphore, int* value) {
  trace("next sem_getvalue %p", (void*)semaphore);
  *value = 77;
  RETURN_SENTINEL("sem_getvalue");
}

// Logged entry points.
TAKES_POINTER(pthread_attr_init, pthread_attr_t*)
TAKES_POINTER(pthread_attr_destroy, pthread_attr_t*)
TAKES_POINTER(pthread_cond_broadcast, pthread_cond_t*)
TAKES_POINTER(pthread_cond_destroy, pthread_cond_t*)
TAKES_POINTER_PAIR(pthread_cond_init, pthread_cond_t*, const pthread_condattr_t*)
TAKES_POINTER(pthread_cond_signal, pthread_cond_t*)
TAKES_THREAD(pthread_detach)
TAKES_POINTER(pthread_mutex_destroy, pthread_mutex_t*)
TAKES_POINTER_PAIR(pthread_mutex_init, pthread_mutex_t*, const pthread_mutexattr_t*)
TAKES_POINTER(pthread_mutex_unlock, pthread_mutex_t*)
TAKES_POINTER(pthread_rwlock_destroy, pthread_rwlock_t*)
TAKES_POINTER_PAIR(pthread_rwlock_init, pthread_rwlock_t*, const pthread_rwlockattr_t*)
TAKES_POINTER(pthread_rwlock_unlock, pthread_rwlock_t*)
TAKES_POINTER(pthread_rwlockattr_destroy, pthread_rwlockattr_t*)
TAKES_POINTER(pthread_rwlockattr_init, pthread_rwlockattr_t*)
TAKES_POINTER(sem_destroy, sem_t*)
TAKES_POINTER(sem_post, sem_t*)

int pthread_equal(pthread_t first, pthread_t second) {
  trace("next pthread_equal %#lx %#lx", first, second);
  RETURN_SENTINEL("pthread_equal");
}

void pthread_exit(void* result) {
  trace("next pthread_exit %p", result);
  _exit(42);
}

int pthread_join(pthread_t thread, void** result) {
  trace("next pthread_join %#lx", thread);
  *result = (void*)0x88;
  RETURN_SENTINEL("pthread_join");
}

int pthread_rwlockattr_getpshared(const pthread_rwlockattr_t* attributes, int* shared) {
  trace("next pthread_rwlockattr_getpshared %p", (const void*)attributes);
  *shared = 99;
  RETURN_SENTINEL("pthread_rwlockattr_getpshared");
}

int pthread_rwlockattr_setpshared(pthread_rwlockattr_t* attributes, int shared) {
  trace("next pthread_rwlockattr_setpshared %p %d", (void*)attributes, shared);
  RETURN_SENTINEL("pthread_rwlockattr_setpshared");
}

pthread_t pthread_self(void) {
  trace("next pthread_self");
  errno = sentinel_errno;
  return (pthread_t)0x5e1f;
}

int sem_init(sem_t* semaphore, int shared, unsigned int value) {
  trace("next sem_init %p %d %u", (void*)semaphore, shared, value);
  RETURN_SENTINEL("sem_init");
}

sem_t* sem_open(const char* name, int flags, ...) {
  if (flags & O_CREAT) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = va_arg(args, mode_t);
    const unsigned int value = va_arg(args, unsigned int);
    va_end(args);
    trace("next sem_open %s %#x %#o %u", name, flags, (unsigned int)mode, value);
  } else {
    trace("next sem_open %s %#x", name, flags);
  }
  errno = sentinel_errno;
  return (sem_t*)0x5e3;
}

int sem_unlink(const char* name) {
  trace("next sem_unlink %s", name);
  RETURN_SENTINEL("sem_unlink");
}

// Thread creation: tells whether it was handed the library's trampoline and
// which argument the hand-off record carries; no thread is started.
int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* record) {
  struct handed_over {
    void* (*start_routine)(void*);
    void* arg;
  };
  if ((void*)start == dlsym(RTLD_DEFAULT, "wrapped_worker_func")) {
    trace("next pthread_create %p %p wrapped_worker_func record.arg=%p", (void*)thread,
          (const void*)attributes, ((struct handed_over*)record)->arg);
  } else {
    trace("next pthread_create %p %p %p %p", (void*)thread, (const void*)attributes, (void*)start, record);
  }
  RETURN_SENTINEL("pthread_create");
}

int pthread_cond_wait(pthread_cond_t* condition, pthread_mutex_t* mutex) {
  trace("next pthread_cond_wait %p %p", (void*)condition, (void*)mutex);
  RETURN_SENTINEL("pthread_cond_wait");
}
