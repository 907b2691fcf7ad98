// One condition wait with made-up objects, forwarded to stubs placed after
// the library, and its result.
#include <pthread.h>
#include <stdio.h>

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  printf("result %d\n", pthread_cond_wait((pthread_cond_t*)0xc0, (pthread_mutex_t*)0x30));
  return 0;
}
