// Calls the entry point named on the command line with real objects. Its
// standard output stays buffered, to show that the exit after a failed
// lookup is an ordinary one: the buffer is flushed and exit handlers run.
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void at_exit(void) { puts("exit handler ran"); }

static void* work(void* arg) {
  puts("thread ran");
  return arg;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  atexit(at_exit);
  static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  static pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
  static sem_t semaphore;
  const char* name = argv[1];
  int result = -1;
  if (strcmp(name, "pthread_mutex_lock") == 0) {
    result = pthread_mutex_lock(&mutex);
  } else if (strcmp(name, "sem_post") == 0) {
    sem_init(&semaphore, 0, 0);
    result = sem_post(&semaphore);
  } else if (strcmp(name, "pthread_create") == 0) {
    pthread_t thread;
    result = pthread_create(&thread, NULL, work, NULL);
    pthread_join(thread, NULL);
  } else if (strcmp(name, "pthread_cond_wait") == 0) {
    pthread_mutex_lock(&mutex);
    result = pthread_cond_wait(&condition, &mutex);
  }
  printf("returned %d\n", result);
  return 0;
}
