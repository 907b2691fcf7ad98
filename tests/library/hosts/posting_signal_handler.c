// A SIGUSR1 handler posts a semaphore. A puts stub placed ahead of the
// library raises the signal while the library writes a call line, so the
// post enters the library from inside its own output.
// argv[1]: "first" when the post is the process's first sem_post, "later"
// when the host has posted (and so looked sem_post up) before.
#define _GNU_SOURCE
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

static sem_t semaphore;

static void post(int signal_number) {
  (void)signal_number;
  sem_post(&semaphore);
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = post;
  sigaction(SIGUSR1, &action, NULL);
  sem_init(&semaphore, 0, 0);
  if (strcmp(argv[1], "later") == 0) {
    sem_post(&semaphore);
    sem_wait(&semaphore);
  }
  // The stub raises the signal inside this call's line.
  pthread_mutex_t mutex;
  pthread_mutex_init(&mutex, NULL);
  int value = -1;
  sem_getvalue(&semaphore, &value);
  printf("semaphore %d\n", value);
  return 0;
}
