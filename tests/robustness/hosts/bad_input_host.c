// One call with a null or dangling object pointer, or an invalid sem_open
// request, named by the first argument. Prints what the call returned and
// errno, if it returns; the test compares the whole outcome with a native run.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// An address that was mapped and is no longer: any access faults.
static void* dangling(void) {
  // The size is read at run time so that the unmapping covers the whole page and leaves no part of
  // it accessible.
  const long page = sysconf(_SC_PAGESIZE);
  void* mapping = mmap(NULL, (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  munmap(mapping, (size_t)page);
  return mapping;
}

// Gives the once_null case a valid routine, so the null control object is its only bad argument.
static void init_once(void) {}

// errno is read while the arguments are evaluated, before printf runs, so printing cannot disturb
// it. Both values matter: pthread functions return the error number itself, while sem_ functions
// return -1 and put the error in errno.
static void report(long result) { printf("outcome returned %ld errno %d\n", result, errno); }
// Prints only whether the open succeeded, because a pointer value could differ between two runs
// that are to be compared.
static void report_semaphore(sem_t* semaphore) {
  printf("outcome %s errno %d\n", semaphore == SEM_FAILED ? "SEM_FAILED" : "opened", errno);
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* name = argv[1];
  // The name picks the pointer as well as the call: "mutex_lock_dangling" gets an unmapped
  // address, while a name without "dangling" gets NULL.
  pthread_mutex_t* mutex = strstr(name, "dangling") ? dangling() : NULL;
  sem_t* semaphore = strstr(name, "dangling") ? dangling() : NULL;
  pthread_rwlock_t* rwlock = strstr(name, "dangling") ? dangling() : NULL;
  pthread_cond_t* cond = strstr(name, "dangling") ? dangling() : NULL;
  // A valid mutex for the cases where something else is the bad argument.
  pthread_mutex_t held = PTHREAD_MUTEX_INITIALIZER;
  // Cleared after the calls made by dangling(), so that a value left by them is not reported as
  // the outcome.
  errno = 0;

  // Only the 11 characters of "mutex_lock_" are compared; the rest of the name has already chosen
  // the pointer.
  if (strncmp(name, "mutex_lock_", 11) == 0)
    report(pthread_mutex_lock(mutex));
  else if (strncmp(name, "mutex_trylock_", 14) == 0)
    report(pthread_mutex_trylock(mutex));
  else if (strncmp(name, "mutex_unlock_", 13) == 0)
    report(pthread_mutex_unlock(mutex));
  else if (strncmp(name, "mutex_init_", 11) == 0)
    report(pthread_mutex_init(mutex, NULL));
  else if (strncmp(name, "mutex_destroy_", 14) == 0)
    report(pthread_mutex_destroy(mutex));
  else if (strcmp(name, "mutex_timedlock_null_time") == 0)
    report(pthread_mutex_timedlock(&held, NULL));
  else if (strncmp(name, "rwlock_rdlock_", 14) == 0)
    report(pthread_rwlock_rdlock(rwlock));
  else if (strncmp(name, "rwlock_wrlock_", 14) == 0)
    report(pthread_rwlock_wrlock(rwlock));
  else if (strncmp(name, "rwlock_unlock_", 14) == 0)
    report(pthread_rwlock_unlock(rwlock));
  else if (strncmp(name, "cond_signal_", 12) == 0)
    report(pthread_cond_signal(cond));
  else if (strncmp(name, "cond_broadcast_", 15) == 0)
    report(pthread_cond_broadcast(cond));
  else if (strncmp(name, "cond_wait_", 10) == 0) {
    // Waiting requires a mutex the caller owns, so it is locked first and the condition is the
    // only invalid argument.
    pthread_mutex_lock(&held);
    report(pthread_cond_wait(cond, &held));
  } else if (strcmp(name, "sem_getvalue_dangling_result") == 0) {
    // This exact match has to come before the "sem_getvalue_" prefix below, which would also
    // accept the name and pass a dangling semaphore instead of a dangling result.
    sem_t valid;
    sem_init(&valid, 0, 1);
    report(sem_getvalue(&valid, dangling()));
  } else if (strncmp(name, "sem_post_", 9) == 0)
    report(sem_post(semaphore));
  else if (strncmp(name, "sem_wait_", 9) == 0)
    report(sem_wait(semaphore));
  else if (strncmp(name, "sem_getvalue_", 13) == 0) {
    int value;
    report(sem_getvalue(semaphore, &value));
  } else if (strncmp(name, "sem_init_", 9) == 0)
    report(sem_init(semaphore, 0, 1));
  else if (strncmp(name, "sem_destroy_", 12) == 0)
    report(sem_destroy(semaphore));
  else if (strcmp(name, "once_null") == 0)
    report(pthread_once(NULL, init_once));
  else if (strcmp(name, "attr_init_null") == 0)
    report(pthread_attr_init(NULL));
  else if (strcmp(name, "join_null_result_self") == 0)
    report(pthread_join(pthread_self(), NULL));
  else if (strcmp(name, "sem_open_missing") == 0)
    report_semaphore(sem_open("/tulve-robustness-missing", 0));
  else if (strcmp(name, "sem_open_empty_name") == 0)
    report_semaphore(sem_open("", O_CREAT, 0600, 1));
  else if (strcmp(name, "sem_open_slash_inside") == 0)
    report_semaphore(sem_open("/a/b", O_CREAT, 0600, 1));
  else if (strcmp(name, "sem_open_value_too_large") == 0) {
    // The cast makes the addition unsigned: with a maximum of 2147483647 it gives 2147483648,
    // where signed arithmetic would overflow. O_EXCL keeps an existing semaphore from being opened
    // with the value ignored.
    report_semaphore(
        sem_open("/tulve-robustness-large", O_CREAT | O_EXCL, 0600, (unsigned)SEM_VALUE_MAX + 1u));
  } else if (strcmp(name, "sem_open_name_too_long") == 0) {
    // With NAME_MAX at 255 the array has 258 bytes: the slash, 256 letters and the terminator, so
    // the part after the slash is one character too long.
    char long_name[NAME_MAX + 3];
    memset(long_name, 'n', sizeof long_name);
    long_name[0] = '/';
    long_name[sizeof long_name - 1] = '\0';
    report_semaphore(sem_open(long_name, O_CREAT, 0600, 1));
  } else if (strcmp(name, "sem_open_bad_flags") == 0) {
    // Without O_CREAT, sem_open takes no mode or value, so two arguments are enough.
    report_semaphore(sem_open("/tulve-robustness-missing", O_EXCL));
  } else if (strcmp(name, "sem_unlink_missing") == 0)
    report(sem_unlink("/tulve-robustness-missing"));
  else if (strcmp(name, "sem_unlink_null") == 0)
    report(sem_unlink(NULL));
  else {
    fprintf(stderr, "unknown case %s\n", name);
    return 2;
  }
  return 0;
}
