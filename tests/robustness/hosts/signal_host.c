// Signal handlers that post a semaphore while the threads they interrupt are
// busy in logged and delayed calls. SIGUSR1's handler raises SIGUSR2 on its
// own thread, which is left unblocked, so every SIGUSR1 nests a SIGUSR2
// handler inside it. Prints the handlers counted against the posts found.
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum { workers = 4, iterations = 12 };

static sem_t handled;
static atomic_int handlers;
static atomic_int nested;
static atomic_int first_handlers;
static __thread volatile sig_atomic_t in_first_handler;

static void on_second(int signal_number) {
  (void)signal_number;
  const int saved = errno;
  sem_post(&handled);
  atomic_fetch_add(&handlers, 1);
  if (in_first_handler) atomic_fetch_add(&nested, 1);
  errno = saved;
}

static void on_first(int signal_number) {
  (void)signal_number;
  const int saved = errno;
  in_first_handler = 1;
  atomic_fetch_add(&first_handlers, 1);
  sem_post(&handled);
  atomic_fetch_add(&handlers, 1);
  syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), SIGUSR2);
  in_first_handler = 0;
  errno = saved;
}

static pthread_mutex_t counter_mutex = PTHREAD_MUTEX_INITIALIZER;
static long counter;
static sem_t tokens;
static sem_t finish;
static atomic_int finished_loops;

static void wait_uninterrupted(sem_t* semaphore) {
  while (sem_wait(semaphore) != 0 && errno == EINTR) {
  }
}

static void* work(void* unused) {
  (void)unused;
  for (int i = 0; i < iterations; ++i) {
    pthread_mutex_lock(&counter_mutex);
    ++counter;
    pthread_mutex_unlock(&counter_mutex);
    int value;
    sem_getvalue(&tokens, &value);
    sem_post(&tokens);
    wait_uninterrupted(&tokens);
    (void)pthread_self();
  }
  atomic_fetch_add(&finished_loops, 1);
  // Stay alive, and signalled, until the signaller has stopped.
  wait_uninterrupted(&finish);
  return NULL;
}

int main(void) {
  sem_init(&handled, 0, 0);
  sem_init(&tokens, 0, 0);
  sem_init(&finish, 0, 0);
  // Resolve sem_post once outside any handler, as an ordinary call.
  sem_post(&tokens);
  wait_uninterrupted(&tokens);

  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // SIGUSR1 may not interrupt SIGUSR2's handler: SIGUSR2 is blocked there,
  // and the one raised inside that SIGUSR1 handler would not nest.
  sigaddset(&action.sa_mask, SIGUSR1);
  action.sa_handler = on_second;
  sigaction(SIGUSR2, &action, NULL);
  sigemptyset(&action.sa_mask);
  action.sa_handler = on_first;
  sigaction(SIGUSR1, &action, NULL);

  pthread_t threads[workers];
  for (int i = 0; i < workers; ++i) pthread_create(&threads[i], NULL, work, NULL);

  int sent_first = 0, sent_second = 0;
  const struct timespec pause = {0, 2000000};
  for (int round = 0; atomic_load(&finished_loops) < workers; ++round) {
    const int which = round % workers;
    if (round % 3 == 2) {
      pthread_kill(threads[which], SIGUSR2);
      ++sent_second;
    } else {
      pthread_kill(threads[which], SIGUSR1);
      ++sent_first;
    }
    nanosleep(&pause, NULL);
  }
  for (int i = 0; i < workers; ++i) sem_post(&finish);
  for (int i = 0; i < workers; ++i) pthread_join(threads[i], NULL);

  int posts = 0;
  while (sem_trywait(&handled) == 0) ++posts;
  // Signals of one kind sent to one thread before it handles the first of
  // them merge into one, so the handlers run at most as often as sent.
  printf("outcome counter %ld\n", counter);
  printf("outcome handlers %d posts %d\n", atomic_load(&handlers), posts);
  printf("outcome first-handlers %d nested %d\n", atomic_load(&first_handlers), atomic_load(&nested));
  printf("outcome sent %d %d\n", sent_first, sent_second);
  return 0;
}
