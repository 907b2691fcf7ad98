// The library's own output: the call lines and the other lines of its log on
// standard output, and its complaints on standard error.
#pragma once

#include <pthread.h>

#include "inside_library.h"

namespace tulve {

// Bookkeeping that writes to a stream, with cancellation disabled. puts and
// printf are cancellation points; the entry points that write a line
// (pthread_mutex_unlock, sem_post, ...) are not, so a pending cancellation
// request must not act inside our output. The host's real cancellation
// points stay outside these guards.
class uncancellable_output : public bookkeeping {
 public:
  uncancellable_output() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state_); }
  ~uncancellable_output() { pthread_setcancelstate(cancel_state_, &cancel_state_); }
  uncancellable_output(const uncancellable_output&) = delete;
  uncancellable_output& operator=(const uncancellable_output&) = delete;

 private:
  int cancel_state_;
};

// One line on standard output, inside a guard that the caller holds (and
// may hold around other bookkeeping too, as the frame does with its lookup).
void write_line(const uncancellable_output& held, const char* line);

// One line on standard output, inside a guard of its own.
void write_line(const char* line);

// The trampoline's line, inside a guard of its own.
void write_thread_start(unsigned int delay);

// One line on standard error, inside a guard of its own.
void write_error_line(const char* line);

}  // namespace tulve
