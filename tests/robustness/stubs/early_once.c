// Stands in for a language runtime whose constructor calls pthread_once, as
// libstdc++'s does since GCC 13. Linked into a host, it starts before every
// preloaded object, libstdbuf's constructor included, so the library writes
// its first line before the host's buffering has been chosen.
#include <pthread.h>

static pthread_once_t once = PTHREAD_ONCE_INIT;

static void nothing(void) {}

__attribute__((constructor)) static void start_up(void) { pthread_once(&once, nothing); }
