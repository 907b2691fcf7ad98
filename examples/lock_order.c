/* A lock-order inversion: one thread takes A then B, the other B then A.
 * If each takes its first lock before the other takes its second, both wait
 * forever. Natively the first thread is done before the second starts. An
 * alarm turns the deadlock into a failing exit after a few seconds. */
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

static pthread_mutex_t a = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t b = PTHREAD_MUTEX_INITIALIZER;

static void* lock_both(void* order) {
  pthread_mutex_t* first = order ? &a : &b;
  pthread_mutex_t* second = order ? &b : &a;
  pthread_mutex_lock(first);
  pthread_mutex_lock(second);
  pthread_mutex_unlock(second);
  pthread_mutex_unlock(first);
  return NULL;
}

static void report_deadlock(int signal_number) {
  (void)signal_number;
  static const char message[] = "deadlock: both threads wait for each other\n";
  write(STDERR_FILENO, message, strlen(message));
  _exit(2);
}

int main(void) {
  signal(SIGALRM, report_deadlock);
  alarm(3);
  pthread_t forward, backward;
  pthread_create(&forward, NULL, lock_both, (void*)1);
  pthread_create(&backward, NULL, lock_both, NULL);
  pthread_join(forward, NULL);
  pthread_join(backward, NULL);
  return 0;
}
