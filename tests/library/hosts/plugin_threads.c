// The plugin of plugin_threads_host: starts a thread that takes a mutex.
#include <pthread.h>

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static int runs;

static void* work(void* arg) {
  pthread_mutex_lock(&mutex);
  ++runs;
  pthread_mutex_unlock(&mutex);
  return arg;
}

int plugin_run_thread(void) {
  pthread_t thread;
  if (pthread_create(&thread, NULL, work, NULL) != 0) return -1;
  pthread_join(thread, NULL);
  return runs;
}
