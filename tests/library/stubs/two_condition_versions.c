// The five condition functions at two symbol versions, preloaded after the
// library, laid out as glibc before 2.36 presents them to dlsym: the plain
// lookup by name finds the GLIBC_2.2.5 compatibility version, while the
// current ABI is GLIBC_2.3.2. Each definition names its version on standard
// output, so a test sees which one the library forwarded to.
#define _GNU_SOURCE
#include <pthread.h>
#include <string.h>
#include <unistd.h>

static int announce(const char* text) {
  (void)!write(STDOUT_FILENO, text, strlen(text));
  return 0;
}

// Only the version reached matters, not the arguments.
#pragma GCC diagnostic ignored "-Wunused-parameter"

#define BOTH_VERSIONS(name, parameters)                                                 \
  int compatibility_##name parameters { return announce("compatibility " #name "\n"); } \
  int current_##name parameters { return announce("current " #name "\n"); }             \
  __asm__(".symver compatibility_" #name ", " #name "@@GLIBC_2.2.5");                   \
  __asm__(".symver current_" #name ", " #name "@GLIBC_2.3.2");

BOTH_VERSIONS(pthread_cond_broadcast, (pthread_cond_t * condition))
BOTH_VERSIONS(pthread_cond_destroy, (pthread_cond_t * condition))
BOTH_VERSIONS(pthread_cond_init, (pthread_cond_t * condition, const pthread_condattr_t* attributes))
BOTH_VERSIONS(pthread_cond_signal, (pthread_cond_t * condition))
BOTH_VERSIONS(pthread_cond_wait, (pthread_cond_t * condition, pthread_mutex_t* mutex))
