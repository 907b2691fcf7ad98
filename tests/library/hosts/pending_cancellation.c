// A thread with a pending cancellation request makes one interposed call,
// then reaches a real cancellation point. Standard output is unbuffered, so
// that every line the library writes is a write system call, itself a
// cancellation point.
// argv[1]: "unlock" or "post" (neither is a cancellation point, so the call
// must take effect and the thread end only at pthread_testcancel), "sem_wait"
// or "cond_wait" (real cancellation points, which must still act).
#define _GNU_SOURCE
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>

static const char* mode;
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
static sem_t semaphore;
static int returned;

static void unlock_on_cancel(void* unused) {
  (void)unused;
  pthread_mutex_unlock(&mutex);
}

static void* routine(void* arg) {
  if (strcmp(mode, "unlock") == 0 || strcmp(mode, "cond_wait") == 0) pthread_mutex_lock(&mutex);
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, NULL);
  pthread_cancel(pthread_self());
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, NULL);
  if (strcmp(mode, "unlock") == 0) {
    pthread_mutex_unlock(&mutex);
  } else if (strcmp(mode, "post") == 0) {
    sem_post(&semaphore);
  } else if (strcmp(mode, "sem_wait") == 0) {
    sem_wait(&semaphore);
  } else if (strcmp(mode, "cond_wait") == 0) {
    pthread_cleanup_push(unlock_on_cancel, NULL);
    pthread_cond_wait(&condition, &mutex);
    pthread_cleanup_pop(1);
  }
  returned = 1;
  pthread_testcancel();
  return arg;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  setvbuf(stdout, NULL, _IONBF, 0);
  mode = argv[1];
  sem_init(&semaphore, 0, 0);
  pthread_t thread;
  pthread_create(&thread, NULL, routine, NULL);
  void* result = NULL;
  pthread_join(thread, &result);
  int value = -1;
  sem_getvalue(&semaphore, &value);
  const int locked = pthread_mutex_trylock(&mutex);
  printf("cancelled %s returned %s semaphore %d mutex %s\n", result == PTHREAD_CANCELED ? "yes" : "no",
         returned ? "yes" : "no", value, locked == 0 ? "free" : "held");
  return 0;
}
