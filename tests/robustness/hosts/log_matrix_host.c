// One thread, one stream: takes and releases a mutex three times and prints
// a line while it holds it, so that its own lines and the library's follow
// in a known order whatever the buffering. Arguments:
//   keep|line|full   "keep" leaves standard output as it is; "line" or "full"
//                    gives it a buffer of the host's own, line or fully
//                    buffered, after the library has written its first line;
//   return|_exit     how main ends: _exit flushes nothing, so only what the
//                    buffering has already written reaches the log;
//   BYTES            optional: allocate that much first, so that a test can
//                    measure what one allocation costs in logged calls.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char own_buffer[1024];

int main(int argc, char** argv) {
  const char* mode = argc >= 3 ? argv[1] : "";
  const char* end = argc >= 3 ? argv[2] : "";
  if (argc > 4 || (strcmp(mode, "keep") != 0 && strcmp(mode, "line") != 0 && strcmp(mode, "full") != 0) ||
      (strcmp(end, "return") != 0 && strcmp(end, "_exit") != 0)) {
    fprintf(stderr, "usage: log_matrix_host keep|line|full return|_exit [BYTES]\n");
    return 2;
  }
  if (argc == 4) {
    // Volatile, so that the compiler cannot drop the pair.
    void* volatile allocated = malloc((size_t)atol(argv[3]));
    free(allocated);
  }
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  for (int round = 1; round <= 3; ++round) {
    pthread_mutex_lock(&mutex);
    // glibc flushes what the stream holds before it takes the new buffer.
    if (round == 1 && strcmp(mode, "keep") != 0) {
      setvbuf(stdout, own_buffer, strcmp(mode, "line") == 0 ? _IOLBF : _IOFBF, sizeof own_buffer);
    }
    // puts, as the library writes: its newline goes through stdio's
    // character path, which (unlike printf's before glibc 2.37) never looks
    // at a line-buffering flag that was set while the stream held output.
    char line[32];
    snprintf(line, sizeof line, "host line %d", round);
    puts(line);
    pthread_mutex_unlock(&mutex);
  }
  if (strcmp(end, "_exit") == 0) _exit(0);
  return 0;
}
