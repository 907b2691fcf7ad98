// Calls the five condition functions once each; a stub after the library
// says which symbol version each call reached.
#include <pthread.h>
#include <stdio.h>

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t* condition = (pthread_cond_t*)0xc0;
  pthread_mutex_lock(&mutex);
  pthread_cond_init(condition, NULL);
  pthread_cond_signal(condition);
  pthread_cond_broadcast(condition);
  pthread_cond_wait(condition, &mutex);
  pthread_cond_destroy(condition);
  pthread_mutex_unlock(&mutex);
  return 0;
}
