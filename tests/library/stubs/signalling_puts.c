// puts, preloaded ahead of the library: on the TULVE_RAISE_AT-th call line
// (1 by default) it raises SIGUSR1 before writing, so that the host's signal
// handler runs while its thread is inside the library's own output.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

static int (*real_puts)(const char*);
static int raise_at = 1;
static int call_lines;

__attribute__((constructor)) static void prepare(void) {
  real_puts = (int (*)(const char*))dlsym(RTLD_NEXT, "puts");
  if (getenv("TULVE_RAISE_AT")) raise_at = atoi(getenv("TULVE_RAISE_AT"));
}

int puts(const char* text) {
  if (strncmp(text, "Call to ", 8) == 0 && __atomic_add_fetch(&call_lines, 1, __ATOMIC_RELAXED) == raise_at) {
    raise(SIGUSR1);
  }
  return real_puts(text);
}
