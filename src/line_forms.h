// The lines the library writes on standard output, as literals, for the
// library that writes them and for the command that takes them out of a
// run's output again. Literals and macros only: the library includes this
// and must need neither the C++ runtime nor a constructor for it.
#pragma once

#include "regular_entry_points.h"

// "Call to NAME", written before each logged call.
#define TULVE_CALL_PREFIX "Call to "
#define TULVE_CALL_LINE(name) TULVE_CALL_PREFIX #name

// Every function whose calls are logged as "Call to NAME", one row each in
// the shape of TULVE_REGULAR_ENTRY_POINTS: the regular entry points and the
// condition wait, which has a body of its own. pthread_create writes no call
// line: its new thread's start line stands for it.
#define TULVE_CALL_LINE_FUNCTIONS(X) \
  TULVE_REGULAR_ENTRY_POINTS(X)      \
  X(logged, pthread_cond_wait, 2, current_condition_abi)

// Written by each new thread before its start delay, followed by the delay
// in microseconds, in decimal.
#define TULVE_THREAD_START_PREFIX "Wrapped worker thread called. Going to sleep for "

// The steps of a condition wait.
#define TULVE_SPURIOUS_RETURN_LINE "Spurious return from cond_wait"
#define TULVE_PROCEEDING_LINE "Proceeding with pthread_cond_wait"
#define TULVE_UNLOCKED_LINE "Unlocked the mutex"
#define TULVE_RELOCKED_LINE "Locked the mutex again after a random delay"
