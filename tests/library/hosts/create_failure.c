// pthread_create's failure paths, with the host's own malloc and free
// watching the hand-off record. argv[1]: "next-fails" lets the next
// definition fail (a stub after the library does that); "no-memory" makes
// the record's allocation fail.
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <string.h>

extern void* __libc_malloc(size_t);
extern void __libc_free(void*);

static int watching;
static int refuse;
static void* record;
static int record_released;

void* malloc(size_t size) {
  if (watching && size == 2 * sizeof(void*) && record == NULL) {
    if (refuse) return NULL;
    record = __libc_malloc(size);
    return record;
  }
  return __libc_malloc(size);
}

void free(void* block) {
  if (block != NULL && block == record) record_released = 1;
  __libc_free(block);
}

static void* routine(void* arg) { return arg; }

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  refuse = argc > 1 && strcmp(argv[1], "no-memory") == 0;
  pthread_t thread;
  watching = 1;
  const int result = pthread_create(&thread, NULL, routine, (void*)0x5151);
  watching = 0;
  printf("result %d record %s\n", result,
         record == NULL    ? "never allocated"
         : record_released ? "released"
                           : "kept");
  return 0;
}
