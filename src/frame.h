// The interposition frame: how an entry point announces itself, finds the
// next definition of its own name and hands the call on.
//
// How to add an entry point: add a row to the table in regular_entry_points.h.
// Its signature comes from the system header; the row only says which frame
// wraps it (logged or delayed), how many arguments it takes and how its next
// definition is looked up.
#pragma once

#include "delay.h"
#include "inside_library.h"

#include <stdio.h>

namespace tulve {

enum class lookup : unsigned char {
  // dlsym(RTLD_NEXT, name).
  by_name,
  // The pthread_cond_* functions exist at two versions on x86-64 glibc: the
  // compatibility GLIBC_2.2.5 one and the current GLIBC_2.3.2 one, and before
  // glibc 2.36 dlsym(RTLD_NEXT, ...) returns the compatibility one. Mixing it
  // with the host's own, current pthread_cond_timedwait on one condition hangs
  // or crashes. See request_symbol.
  current_condition_abi,
};

// What an entry point knows about its next definition.
struct next_definition {
  const char* name;       // lookup key, the exported name itself
  const char* call_line;  // "Call to " + name
  lookup how;
  // The address the last successful lookup returned. It is read only by calls
  // that arrive while their thread is inside the library (see
  // inside_library.h); every other call looks its next definition up anew.
  void* last_found;
};

// First half of the lookup: asks the dynamic linker for the symbol.
void* request_symbol(const next_definition& next);

// Second half: on a pending dynamic-linker error, writes it to standard error
// as it stands and ends the process with status 1.
void act_on_lookup_error();

void remember(next_definition& next, void* found);

// Both halves, then remember.
void* find_next_definition(next_definition& next);

// Where a call made from inside the library goes: straight to the last
// address found, with a lookup only if there has been none yet.
void* next_definition_for_reentered_call(next_definition& next);

// One line on standard output, never acting on a cancellation request.
void write_line(const char* line);

// One line on standard error, likewise.
void write_error_line(const char* line);

// Strips noexcept from a function pointer type: cancellation unwinds through
// the forwarded call, and nothing on our side may claim that it cannot.
template <typename Fn>
struct plain_function;
template <typename R, typename... A>
struct plain_function<R (*)(A...)> {
  using type = R (*)(A...);
};
template <typename R, typename... A>
struct plain_function<R (*)(A...) noexcept> {
  using type = R (*)(A...);
};
template <typename R, typename... A>
struct plain_function<R (*)(A..., ...)> {
  using type = R (*)(A..., ...);
};
template <typename R, typename... A>
struct plain_function<R (*)(A..., ...) noexcept> {
  using type = R (*)(A..., ...);
};

// clang keeps noreturn in a function's type (pthread_exit's), which matches
// none of the above; deduction drops it through a function pointer
// conversion.
template <typename R, typename... A>
R (*without_noreturn(R (*)(A...)))(A...);
template <typename Fn>
struct plain_function : plain_function<decltype(without_noreturn(Fn()))> {};

template <typename Fn>
using call_type = typename plain_function<Fn>::type;

// Logged pass-through: call line, lookup, call.
template <typename Fn, typename Call>
inline auto forward_logged(next_definition& next, Call call) {
  if (inside_library) return call(reinterpret_cast<Fn>(next_definition_for_reentered_call(next)));
  void* found;
  {
    quiet_output quiet;
    puts(next.call_line);
    found = find_next_definition(next);
  }
  return call(reinterpret_cast<Fn>(found));
}

// Delayed: symbol request, call line, error check, random spin, call.
template <typename Fn, typename Call>
inline auto forward_delayed(next_definition& next, Call call) {
  if (inside_library) return call(reinterpret_cast<Fn>(next_definition_for_reentered_call(next)));
  void* found;
  {
    quiet_output quiet;
    found = request_symbol(next);
    puts(next.call_line);
    act_on_lookup_error();
    remember(next, found);
  }
  uspin(get_random_sleep_time());
  return call(reinterpret_cast<Fn>(found));
}

}  // namespace tulve
