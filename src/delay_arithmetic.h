// The pure arithmetic behind the random delays, the coin and the spin,
// apart from the clock and the generator so that its boundaries can be
// checked exactly.
#pragma once

#include <stdint.h>
#include <stdlib.h>

namespace tulve {

inline constexpr unsigned int max_delay_us = 100000;
inline constexpr double largest_draw = 2147483647.0;
static_assert(RAND_MAX == 2147483647, "the draw arithmetic assumes glibc's rand range");

// Wall-clock microseconds from one reading, wrapping in 64 bits.
constexpr uint64_t timestamp_us(long seconds, long microseconds) {
  return static_cast<uint64_t>(seconds) * 1000000u + static_cast<uint64_t>(microseconds);
}

// Two double operations in this order; for every draw the result equals the
// integer part of draw * 100000 / 2147483647.
constexpr unsigned int delay_from_draw(int draw) {
  return static_cast<unsigned int>(draw / largest_draw * static_cast<double>(max_delay_us));
}

// A p that is not a number compares false, and so gives false.
constexpr bool choice_from_draw(double p, int draw) { return p > draw / largest_draw; }

// The difference is taken unsigned: a clock set back makes it huge, which
// ends the wait.
constexpr bool spin_done(uint64_t start, uint64_t now, unsigned int us) {
  return now - start >= static_cast<uint64_t>(us);
}

}  // namespace tulve
