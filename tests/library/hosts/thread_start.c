// Starts one thread and collects its result without any interposed call in
// the creating thread, so that the output is the new thread's alone.
// argv[1]: "return" ends the routine by returning, "exit" by pthread_exit.
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <string.h>

static int use_exit;

static void* routine(void* arg) {
  printf("routine %p\n", arg);
  if (use_exit) pthread_exit((void*)0x7171);
  return (void*)0x6161;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  use_exit = argc > 1 && strcmp(argv[1], "exit") == 0;
  pthread_t thread;
  const int created = pthread_create(&thread, NULL, routine, (void*)0x5151);
  void* result = NULL;
  // Not interposed: waits without a line of its own.
  pthread_timedjoin_np(thread, &result, NULL);
  printf("created %d joined %p\n", created, result);
  return 0;
}
