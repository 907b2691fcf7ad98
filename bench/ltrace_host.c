// Makes 2 * N logged calls (N pairs of pthread_attr_init and
// pthread_attr_destroy) and nothing else, for timing whole runs under the
// library and under ltrace. N is the only argument.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PAIRS\n", argv[0]);
    return 2;
  }
  const long pairs = strtol(argv[1], NULL, 10);
  for (long i = 0; i < pairs; ++i) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_destroy(&attr);
  }
  return 0;
}
