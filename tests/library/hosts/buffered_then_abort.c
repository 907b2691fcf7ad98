// Chooses stdout's buffering before any output, writes one line through the
// library, then aborts: what reaches the file shows the mode that was kept.
// Usage: buffered_then_abort line|full
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "line") == 0) setvbuf(stdout, NULL, _IOLBF, 0);
  static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_unlock(&mutex);
  abort();
}
