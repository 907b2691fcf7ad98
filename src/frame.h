// The interposition frame: how an entry point announces itself, finds the
// next definition of its own name and hands the call on.
//
// How to add an entry point: add a row to the table in regular_entry_points.h.
// Its signature comes from the system header; the row only says which frame
// wraps it (logged or delayed), how many arguments it takes and how its next
// definition is looked up.
#pragma once

#include "delay.h"
#include "dynamic_linker.h"
#include "inside_library.h"
#include "output.h"

namespace tulve {

enum class lookup : unsigned char {
  // dlsym(RTLD_NEXT, name).
  by_name,
  // The pthread_cond_* functions exist at two versions on x86-64 glibc: the
  // compatibility GLIBC_2.2.5 one and the current GLIBC_2.3.2 one, and before
  // glibc 2.36 dlsym(RTLD_NEXT, ...) returns the compatibility one. Mixing it
  // with the host's own, current pthread_cond_timedwait on one condition hangs
  // or crashes. See request_current_condition_symbol.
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

// The lookup runs on every call, so its two halves are inline. The caller
// holds an uncancellable_output guard around both: a failed lookup writes
// to standard error.

void* request_current_condition_symbol(const char* name);
[[noreturn]] void exit_on_lookup_error(const char* message);

// First half of the lookup: asks the dynamic linker for the symbol.
inline void* request_symbol(const next_definition& next) {
  if (next.how == lookup::current_condition_abi) return request_current_condition_symbol(next.name);
  return dlsym(RTLD_NEXT, next.name);
}

// Second half: on a pending dynamic-linker error, writes it to standard error
// as it stands and ends the process with status 1. The message alone
// decides; the address is not compared with null.
inline void act_on_lookup_error() {
  if (const char* message = dlerror()) exit_on_lookup_error(message);
}

// Every call of every thread passes here and nearly always finds the address
// already stored. Storing it anyway would take the cache line for writing on
// every call, away from every other core that reads this record or one
// beside it.
inline void remember(next_definition& next, void* found) {
  if (__atomic_load_n(&next.last_found, __ATOMIC_RELAXED) != found)
    __atomic_store_n(&next.last_found, found, __ATOMIC_RELAXED);
}

// Both halves, then remember.
inline void* find_next_definition(next_definition& next) {
  void* const found = request_symbol(next);
  act_on_lookup_error();
  remember(next, found);
  return found;
}

// Where a call made from inside the library goes: straight to the last
// address found, with a lookup only if there has been none yet, made
// without the dynamic linker (see object_walk.h).
[[gnu::returns_nonnull]] void* next_definition_for_reentered_call(next_definition& next);

// Strips noexcept from a function pointer type: cancellation unwinds through
// the forwarded call, and nothing on our side may claim that it cannot.
// Overload resolution, unlike a partial specialization, also sees through
// attributes that a compiler keeps in the type (clang's noreturn).
template <typename R, typename... A>
auto plain_function(R (*)(A...)) -> R (*)(A...);
template <typename R, typename... A>
auto plain_function(R (*)(A..., ...)) -> R (*)(A..., ...);

template <typename Fn>
using call_type = decltype(plain_function(Fn{}));

// Every entry point starts here. A call made while its thread is inside the
// library (see inside_library.h) bypasses the frame: no line, no delay, no
// dynamic linker. It gets its next definition from this function; every
// other call gets null and goes through the frame.
template <typename Fn>
inline Fn reentry_bypass(next_definition& next) {
  if (!inside_library) return nullptr;
  return reinterpret_cast<Fn>(next_definition_for_reentered_call(next));
}

// Logged pass-through: call line, lookup, call.
template <typename Fn, typename Call>
inline auto forward_logged(next_definition& next, Call call) {
  if (Fn bypass = reentry_bypass<Fn>(next)) return call(bypass);
  void* found;
  {
    uncancellable_output held;
    write_line(held, next.call_line);
    found = find_next_definition(next);
  }
  return call(reinterpret_cast<Fn>(found));
}

// Delayed: symbol request, call line, error check, random spin, call.
template <typename Fn, typename Call>
inline auto forward_delayed(next_definition& next, Call call) {
  if (Fn bypass = reentry_bypass<Fn>(next)) return call(bypass);
  void* found;
  {
    uncancellable_output held;
    found = request_symbol(next);
    write_line(held, next.call_line);
    act_on_lookup_error();
    remember(next, found);
  }
  uspin(get_random_sleep_time());
  return call(reinterpret_cast<Fn>(found));
}

}  // namespace tulve
