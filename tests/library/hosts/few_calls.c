// A handful of interposed calls on one thread, for allocators that re-enter
// the library. Reports whether the preloaded allocator took its own lock.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>

int main(void) {
  static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  static sem_t semaphore;
  pthread_mutex_lock(&mutex);
  sem_init(&semaphore, 0, 0);
  sem_post(&semaphore);
  pthread_mutex_unlock(&mutex);
  unsigned long (*acquisitions)(void) =
      (unsigned long (*)(void))dlsym(RTLD_DEFAULT, "locking_allocator_acquisitions");
  printf("allocator locked %s\n", acquisitions != NULL && acquisitions() > 0 ? "yes" : "no");
  return 0;
}
