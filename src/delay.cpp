// glibc facts relied on here:
// - srand and rand lock the generator's state for the length of each call,
//   so concurrent draws from many threads never corrupt it; a draw between
//   another thread's srand and rand only changes which value comes out.
// - The generator is reseeded from the microsecond field of the wall clock
//   before every draw. A host that seeds rand for its own use finds it
//   reseeded after each of our draws.
#include "delay.h"

#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>

#include "delay_arithmetic.h"
#include "inside_library.h"

namespace tulve {
namespace {

timeval read_clock() {
  bookkeeping inside;
  timeval reading;
  gettimeofday(&reading, nullptr);
  return reading;
}

uint64_t now_us() {
  const timeval reading = read_clock();
  return timestamp_us(reading.tv_sec, reading.tv_usec);
}

int draw_reseeded() {
  const timeval reading = read_clock();
  bookkeeping inside;
  srand(static_cast<unsigned int>(reading.tv_usec));
  return rand();
}

}  // namespace

void uspin(unsigned int us) {
  if (us == 0) return;
  const uint64_t start = now_us();
  while (!spin_done(start, now_us(), us)) {
  }
}

unsigned int get_random_sleep_time() { return delay_from_draw(draw_reseeded()); }

bool make_choice(double p) { return choice_from_draw(p, draw_reseeded()); }

}  // namespace tulve
