// The x86-64 Linux facts that reading a run's threads in /proc relies on:
// the system call numbers /proc/TID/syscall shows for a 64-bit process, and
// the futex operations newer than some kernels' headers. A 32-bit or x32
// process shows other numbers for the same calls, so it is never found
// blocked: a missed verdict, never a false one.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>

namespace tulve_tool {

constexpr long futex_number = 202;
constexpr long futex_waitv_number = 449;
constexpr long wait4_number = 61;
constexpr long waitid_number = 247;
static_assert(SYS_futex == futex_number && SYS_wait4 == wait4_number && SYS_waitid == waitid_number);

// waitid's P_PID.
constexpr int idtype_pid = 1;

}  // namespace tulve_tool

// Linux 5.14; glibc 2.31's headers do not have it.
#ifndef FUTEX_LOCK_PI2
#define FUTEX_LOCK_PI2 13
#endif
