// Cancellation through the library.
//
// "blocked": three threads, blocked in pthread_cond_wait, sem_wait and
// pthread_join, are cancelled. Each runs its cleanup handler; the waiter on
// the condition must hold the mutex again by then.
//
// "pending": a thread with a cancellation request pending unlocks a mutex,
// posts a semaphore and signals a condition, with standard output
// unbuffered, so that the library's lines are written by write(), a
// cancellation point. All three must take effect, and the thread must be
// cancelled only at its next cancellation point.
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static atomic_int tids[3];

static void remember_tid(int slot) { atomic_store(&tids[slot], (int)syscall(SYS_gettid)); }

// A thread is blocked once it sleeps in the kernel; while it spins in one of
// the library's delays it stays runnable.
static void wait_until_asleep(int slot) {
  for (int attempt = 0; attempt < 60000; ++attempt) {
    const int tid = atomic_load(&tids[slot]);
    if (tid != 0) {
      char path[64], text[512];
      snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
      FILE* stat = fopen(path, "r");
      if (stat != NULL) {
        const size_t length = fread(text, 1, sizeof text - 1, stat);
        fclose(stat);
        text[length] = '\0';
        const char* state = strrchr(text, ')');
        if (state != NULL && state[1] == ' ' && state[2] == 'S') return;
      }
    }
    usleep(1000);
  }
  fprintf(stderr, "thread %d never blocked\n", slot);
  exit(3);
}

static pthread_mutex_t mutex;
static pthread_cond_t never_signalled = PTHREAD_COND_INITIALIZER;
static sem_t never_posted;
static sem_t release_target;
static atomic_int cond_cleanup_held = -1;  // 1: mutex held in the handler, 0: not
static atomic_int sem_cleanups;
static atomic_int join_cleanups;

static void unlock_in_cleanup(void* unused) {
  (void)unused;
  // An error-checking mutex refuses an unlock by a thread that does not own it.
  atomic_store(&cond_cleanup_held, pthread_mutex_unlock(&mutex) == 0);
}

static void* wait_on_condition(void* unused) {
  (void)unused;
  pthread_mutex_lock(&mutex);
  pthread_cleanup_push(unlock_in_cleanup, NULL);
  remember_tid(0);
  for (;;) pthread_cond_wait(&never_signalled, &mutex);
  pthread_cleanup_pop(0);
  return NULL;
}

static void count_cleanup(void* counter) { atomic_fetch_add((atomic_int*)counter, 1); }

static void* wait_on_semaphore(void* unused) {
  (void)unused;
  pthread_cleanup_push(count_cleanup, &sem_cleanups);
  remember_tid(1);
  while (sem_wait(&never_posted) != 0) {
  }
  pthread_cleanup_pop(0);
  return "posted";
}

static void* target(void* unused) {
  (void)unused;
  while (sem_wait(&release_target) != 0) {
  }
  return "target";
}

static void* join_target(void* handle) {
  pthread_cleanup_push(count_cleanup, &join_cleanups);
  remember_tid(2);
  pthread_join(*(pthread_t*)handle, NULL);
  pthread_cleanup_pop(0);
  return "joined";
}

static int run_blocked(void) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&mutex, &attributes);
  sem_init(&never_posted, 0, 0);
  sem_init(&release_target, 0, 0);

  pthread_t condition_waiter, semaphore_waiter, joined, joiner;
  pthread_create(&condition_waiter, NULL, wait_on_condition, NULL);
  pthread_create(&semaphore_waiter, NULL, wait_on_semaphore, NULL);
  pthread_create(&joined, NULL, target, NULL);
  pthread_create(&joiner, NULL, join_target, &joined);

  struct {
    const char* what;
    pthread_t thread;
  } cases[] = {{"cond_wait", condition_waiter}, {"sem_wait", semaphore_waiter}, {"join", joiner}};
  int failures = 0;
  for (int i = 0; i < 3; ++i) {
    wait_until_asleep(i);
    pthread_cancel(cases[i].thread);
    void* value = NULL;
    pthread_join(cases[i].thread, &value);
    printf("outcome %s %s\n", cases[i].what, value == PTHREAD_CANCELED ? "cancelled" : "not-cancelled");
    failures += value != PTHREAD_CANCELED;
  }
  printf("outcome cond_wait cleanup %s\n",
         atomic_load(&cond_cleanup_held) == 1 ? "held-mutex" : "without-mutex");
  printf("outcome sem_wait cleanups %d\n", atomic_load(&sem_cleanups));
  printf("outcome join cleanups %d\n", atomic_load(&join_cleanups));

  // The thread that was being joined is still there and still joinable.
  sem_post(&release_target);
  void* value = NULL;
  printf("outcome target %s\n", pthread_join(joined, &value) == 0 && value != NULL ? (char*)value : "lost");
  return failures;
}

static pthread_mutex_t handed_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t flag_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t flag_changed = PTHREAD_COND_INITIALIZER;
static int flag;
static sem_t posted;
static atomic_int calls_returned;

static void* act_with_request_pending(void* unused) {
  (void)unused;
  pthread_mutex_lock(&handed_mutex);
  pthread_mutex_lock(&flag_mutex);
  flag = 1;
  pthread_cancel(pthread_self());
  // None of these is a cancellation point, whatever they write on the way.
  pthread_cond_signal(&flag_changed);
  pthread_mutex_unlock(&flag_mutex);
  pthread_mutex_unlock(&handed_mutex);
  sem_post(&posted);
  atomic_store(&calls_returned, 1);
  pthread_testcancel();
  atomic_store(&calls_returned, 2);
  return NULL;
}

static void* wait_for_flag(void* result) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 60;
  int waited = 0;
  remember_tid(0);
  // pthread_cond_timedwait is not one of the library's entry points: this
  // waiter sees only what the signalling thread did.
  pthread_mutex_lock(&flag_mutex);
  while (!flag && waited == 0) waited = pthread_cond_timedwait(&flag_changed, &flag_mutex, &deadline);
  *(int*)result = flag && waited == 0;
  pthread_mutex_unlock(&flag_mutex);
  return NULL;
}

static int run_pending(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  sem_init(&posted, 0, 0);
  int woken = 0;
  pthread_t waiter, actor;
  pthread_create(&waiter, NULL, wait_for_flag, &woken);
  // The waiter must be waiting before the signal is sent, or the signal
  // proves nothing. Nobody else takes the flag's mutex yet, so once the
  // waiter sleeps it sleeps in the wait.
  wait_until_asleep(0);
  pthread_create(&actor, NULL, act_with_request_pending, NULL);
  void* value = NULL;
  pthread_join(actor, &value);
  pthread_join(waiter, NULL);
  const int mutex_free = pthread_mutex_trylock(&handed_mutex) == 0;
  const int semaphore_posted = sem_trywait(&posted) == 0;
  printf("outcome actor %s\n", value == PTHREAD_CANCELED ? "cancelled" : "not-cancelled");
  printf("outcome calls-returned %d\n", atomic_load(&calls_returned));
  printf("outcome mutex %s\n", mutex_free ? "unlocked" : "still-locked");
  printf("outcome semaphore %s\n", semaphore_posted ? "posted" : "not-posted");
  printf("outcome waiter %s\n", woken ? "woken" : "not-woken");
  return value != PTHREAD_CANCELED;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "blocked") == 0) return run_blocked();
  if (argc == 2 && strcmp(argv[1], "pending") == 0) return run_pending();
  fprintf(stderr, "usage: cancel_host blocked|pending\n");
  return 2;
}
