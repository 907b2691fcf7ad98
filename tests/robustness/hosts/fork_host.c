// A threaded host that forks while its threads are busy in the library.
// "fork": each child works on in the forked image; "exec": each child runs
// this program again as "child". A child's work uses only read-write locks
// and a thread of its own, which the parent never touches, so its lines can
// be told from the parent's.
#define _GNU_SOURCE
#include <pthread.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

enum { children = 4, busy_threads = 3 };

static pthread_rwlock_t child_lock = PTHREAD_RWLOCK_INITIALIZER;

static void* child_thread(void* unused) {
  (void)unused;
  pthread_rwlock_wrlock(&child_lock);
  pthread_rwlock_unlock(&child_lock);
  return "child thread";
}

static int child_work(void) {
  pthread_rwlock_rdlock(&child_lock);
  pthread_rwlock_unlock(&child_lock);
  pthread_t thread;
  void* value = NULL;
  if (pthread_create(&thread, NULL, child_thread, NULL) != 0 || pthread_join(thread, &value) != 0) return 1;
  printf("child done %s\n", (char*)value);
  return 0;
}

static atomic_int stop;
static pthread_mutex_t busy_mutex = PTHREAD_MUTEX_INITIALIZER;

static void* keep_busy(void* unused) {
  (void)unused;
  sem_t semaphore;
  sem_init(&semaphore, 0, 1);
  while (!atomic_load(&stop)) {
    pthread_mutex_lock(&busy_mutex);
    pthread_mutex_unlock(&busy_mutex);
    int value;
    sem_getvalue(&semaphore, &value);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "child") == 0) return child_work();
  if (argc != 2 || (strcmp(argv[1], "fork") != 0 && strcmp(argv[1], "exec") != 0)) {
    fprintf(stderr, "usage: fork_host fork|exec\n");
    return 2;
  }
  const int exec_child = strcmp(argv[1], "exec") == 0;
  // Each line leaves the buffer as it is written: the busy threads keep
  // writing, and a child would otherwise inherit and flush their lines again.
  setvbuf(stdout, NULL, _IOLBF, BUFSIZ);

  pthread_t threads[busy_threads];
  for (int i = 0; i < busy_threads; ++i) pthread_create(&threads[i], NULL, keep_busy, NULL);

  int good_children = 0;
  for (int i = 0; i < children; ++i) {
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      if (exec_child) {
        execl("/proc/self/exe", argv[0], "child", (char*)NULL);
        _exit(127);
      }
      exit(child_work());
    }
    int status = 0;
    waitpid(child, &status, 0);
    good_children += WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  atomic_store(&stop, 1);
  for (int i = 0; i < busy_threads; ++i) pthread_join(threads[i], NULL);
  printf("outcome children %d of %d\n", good_children, children);
  return good_children != children;
}
