// Random delays, the biased coin and the busy-wait that spends a delay.
#pragma once

namespace tulve {

// Busy-waits on the wall clock until a reading lies at least `us`
// microseconds after the first one, or before it. Neither sleeps nor yields.
void uspin(unsigned int us);

// A delay of 0 to 100000 microseconds.
unsigned int get_random_sleep_time();

// True with probability about p.
bool make_choice(double p);

}  // namespace tulve
