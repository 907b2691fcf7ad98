// A scripted generator, preloaded ahead of the library: every rand() returns
// the draw that the library turns into the delay last set with
// tulve_bench_set_delay (0 until then), and srand() does nothing. The
// benchmarks change the delay between runs without restarting the process.
// A draw small enough for any delay below 33 ms also makes the library's coin
// come up every time, so under this stub every pthread_cond_wait returns
// spuriously: a program that waits for a condition in a loop (Google
// Benchmark's thread barrier among them) never gets past it.
#include <stdlib.h>

#include "delay_arithmetic.h"

namespace {

int draw = 0;

// The smallest draw whose delay is `us`: the library's own arithmetic,
// searched upwards from an estimate just below it.
int draw_for(unsigned int us) {
  if (us > tulve::max_delay_us) us = tulve::max_delay_us;
  long long candidate = static_cast<long long>(us) * 2147483647LL / tulve::max_delay_us - 2;
  if (candidate < 0) candidate = 0;
  while (tulve::delay_from_draw(static_cast<int>(candidate)) < us) ++candidate;
  return static_cast<int>(candidate);
}

}  // namespace

extern "C" {

int rand(void) { return __atomic_load_n(&draw, __ATOMIC_RELAXED); }

void srand(unsigned int) {}

// Returns the delay that the next draws will give.
unsigned int tulve_bench_set_delay(unsigned int us) {
  const int chosen = draw_for(us);
  __atomic_store_n(&draw, chosen, __ATOMIC_RELAXED);
  return tulve::delay_from_draw(chosen);
}
}
