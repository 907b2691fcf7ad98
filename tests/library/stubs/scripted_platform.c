// The clock, the generator and the dynamic linker's error report, scripted,
// preloaded ahead of the library so that its delays, coin tosses and lookup
// failures become exact.
//
//   TULVE_CLOCK=S.UUUUUU,...  gettimeofday hands these readings out in order,
//                             then goes TULVE_CLOCK_STEP microseconds (1 by
//                             default) further per reading
//   TULVE_RAND=n,...          rand returns these in order; the last repeats
//   TULVE_DLERROR_FAIL_AT=n   the n-th dlerror call reports an error
//   TULVE_TRACE=1             every clock reading, seed, draw and dlerror
//                             call is written to standard output as a line
// Unscripted functions behave as libc's own.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include "trace_line.h"

enum { most_values = 64 };

static uint64_t clock_script[most_values];
static int clock_script_length;
static uint64_t clock_step = 1;
static int rand_script[most_values];
static int rand_script_length;
static int dlerror_fail_at;
static int tracing;

static unsigned long clock_readings;
static unsigned long draws;
static int dlerror_calls;

static int (*real_gettimeofday)(struct timeval*, void*);
static char* (*real_dlerror)(void);
static void (*real_srand)(unsigned int);
static int (*real_rand)(void);

static void trace(const char* format, ...) {
  if (!tracing) return;
  va_list args;
  va_start(args, format);
  trace_line(format, args);
  va_end(args);
}

static uint64_t parse_reading(const char* text, char** end) {
  const uint64_t seconds = strtoull(text, end, 10);
  uint64_t microseconds = 0;
  if (**end == '.') microseconds = strtoull(*end + 1, end, 10);
  return seconds * 1000000u + microseconds;
}

__attribute__((constructor)) static void read_script(void) {
  // Looked up once here: a dlsym made inside dlerror would clear the very
  // message it is asked for.
  real_gettimeofday = (int (*)(struct timeval*, void*))dlsym(RTLD_NEXT, "gettimeofday");
  real_dlerror = (char* (*)(void))dlsym(RTLD_NEXT, "dlerror");
  real_srand = (void (*)(unsigned int))dlsym(RTLD_NEXT, "srand");
  real_rand = (int (*)(void))dlsym(RTLD_NEXT, "rand");
  char* end;
  for (const char* text = getenv("TULVE_CLOCK"); text && *text && clock_script_length < most_values;
       text = end) {
    clock_script[clock_script_length++] = parse_reading(text, &end);
    if (*end == ',') ++end;
  }
  for (const char* text = getenv("TULVE_RAND"); text && *text && rand_script_length < most_values;
       text = end) {
    rand_script[rand_script_length++] = (int)strtol(text, &end, 10);
    if (*end == ',') ++end;
  }
  if (getenv("TULVE_CLOCK_STEP")) clock_step = strtoull(getenv("TULVE_CLOCK_STEP"), NULL, 10);
  if (getenv("TULVE_DLERROR_FAIL_AT")) dlerror_fail_at = atoi(getenv("TULVE_DLERROR_FAIL_AT"));
  tracing = getenv("TULVE_TRACE") != NULL;
}

int gettimeofday(struct timeval* reading, void* zone) {
  if (clock_script_length == 0) return real_gettimeofday(reading, zone);
  const unsigned long index = __atomic_fetch_add(&clock_readings, 1, __ATOMIC_RELAXED);
  const unsigned long last = (unsigned long)clock_script_length - 1;
  const uint64_t now = index <= last ? clock_script[index] : clock_script[last] + (index - last) * clock_step;
  reading->tv_sec = (time_t)(now / 1000000u);
  reading->tv_usec = (suseconds_t)(now % 1000000u);
  trace("clock %ld.%06ld", (long)reading->tv_sec, (long)reading->tv_usec);
  return 0;
}

void srand(unsigned int seed) {
  trace("srand %u", seed);
  if (rand_script_length == 0) real_srand(seed);
}

int rand(void) {
  int value;
  if (rand_script_length == 0) {
    value = real_rand();
  } else {
    const unsigned long index = __atomic_fetch_add(&draws, 1, __ATOMIC_RELAXED);
    value = rand_script[index < (unsigned long)rand_script_length ? index
                                                                  : (unsigned long)rand_script_length - 1];
  }
  trace("rand %d", value);
  return value;
}

char* dlerror(void) {
  const int call = __atomic_add_fetch(&dlerror_calls, 1, __ATOMIC_RELAXED);
  trace("dlerror");
  if (call == dlerror_fail_at) return (char*)"scripted: no next definition to be found";
  return real_dlerror();
}
