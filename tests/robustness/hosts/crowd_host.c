// Many threads inside the library at once, started together, each making a
// fixed number of logged and delayed calls. The test counts the lines per
// function. Arguments: threads, rounds, and how standard output is buffered
// (full, line or none).
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static pthread_barrier_t start_together;
// Through pointers: the header may inline pthread_equal, and a call of
// pthread_self whose result is unused may be dropped, and then neither would
// reach the library.
static pthread_t (*volatile self)(void) = pthread_self;
static int (*volatile equal)(pthread_t, pthread_t) = pthread_equal;
static volatile int same;
static long rounds;

struct own_objects {
  pthread_mutex_t mutex;
  sem_t semaphore;
};

static void* work(void* argument) {
  struct own_objects* own = argument;
  pthread_barrier_wait(&start_together);
  for (long i = 0; i < rounds; ++i) {
    pthread_mutex_lock(&own->mutex);
    pthread_mutex_unlock(&own->mutex);
    if (pthread_mutex_trylock(&own->mutex) == 0) pthread_mutex_unlock(&own->mutex);
    sem_post(&own->semaphore);
    sem_wait(&own->semaphore);
    int value;
    sem_getvalue(&own->semaphore, &value);
    same = equal(self(), self());
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: crowd_host THREADS ROUNDS full|line|none\n");
    return 2;
  }
  const long threads = atol(argv[1]);
  rounds = atol(argv[2]);
  const int mode = strcmp(argv[3], "none") == 0 ? _IONBF : strcmp(argv[3], "line") == 0 ? _IOLBF : _IOFBF;
  setvbuf(stdout, NULL, mode, mode == _IONBF ? 0 : BUFSIZ);

  pthread_barrier_init(&start_together, NULL, (unsigned)threads);
  pthread_t* handles = calloc((size_t)threads, sizeof *handles);
  struct own_objects* objects = calloc((size_t)threads, sizeof *objects);
  for (long i = 0; i < threads; ++i) {
    pthread_mutex_init(&objects[i].mutex, NULL);
    sem_init(&objects[i].semaphore, 0, 0);
  }
  for (long i = 0; i < threads; ++i) pthread_create(&handles[i], NULL, work, &objects[i]);
  for (long i = 0; i < threads; ++i) pthread_join(handles[i], NULL);
  free(handles);
  free(objects);
  return 0;
}
