// A handful of interposed calls, one thread created among them, for
// allocators that re-enter the library. Reports how often the preloaded
// allocator took its own lock.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>

static void* work(void* unused) { return unused; }

int main(void) {
  static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  static sem_t semaphore;
  pthread_mutex_lock(&mutex);
  sem_init(&semaphore, 0, 0);
  sem_post(&semaphore);
  pthread_mutex_unlock(&mutex);
  pthread_t thread;
  pthread_create(&thread, NULL, work, NULL);
  pthread_join(thread, NULL);
  unsigned long (*acquisitions)(void) =
      (unsigned long (*)(void))dlsym(RTLD_DEFAULT, "locking_allocator_acquisitions");
  printf("allocator locked %lu\n", acquisitions != NULL ? acquisitions() : 0);
  return 0;
}
