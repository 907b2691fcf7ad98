// One delayed call, forwarded to a stub placed after the library: the clock
// readings of its spin, scripted and traced, are the whole output.
#include <pthread.h>
#include <stdio.h>

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  printf("result %d\n", pthread_mutex_trylock((pthread_mutex_t*)0x1001));
  return 0;
}
