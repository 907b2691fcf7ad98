// What was read of a deadlocked run while it still stood: each thread's
// system call and the words of memory around what it waits on, and the
// names of the static objects there, which only the living process can
// tell. The judge makes its wait-for graph of them.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tulve_tool {

// One frame of gdb's backtrace: the function and where it is, a source
// file ("at FILE:LINE") or, without debug information, an object ("from
// OBJECT").
struct stack_frame {
  std::string function;  // "??" when gdb could not tell
  std::string file;      // without its line
  std::string object;
  std::string arguments;  // between the parentheses after the name
};

// What was read of one thread while the run stood still.
struct thread_reading {
  pid_t pid = 0;  // its process
  pid_t tid = 0;
  std::string name;          // /proc/PID/task/TID/comm, without the newline
  std::string syscall_line;  // /proc/PID/task/TID/syscall
  // 32-bit words of the run's memory by address: around the futex word,
  // and at the objects that gdb's frames name. Words that could not be
  // read are absent.
  std::map<uint64_t, uint32_t> words;
  std::vector<stack_frame> frames;  // innermost first; none without gdb
};

// The static data symbol that an address of a process lies in, and how
// far into it.
struct object_symbol {
  std::string name;
  uint64_t size = 0;
  uint64_t offset = 0;
};

// Its name for people: "b", "table+16", or an array's element "locks[1]"
// when the array is of elements of `element_size` bytes.
std::string object_symbol_text(const object_symbol& symbol, uint64_t element_size);

struct wait_readings {
  std::vector<thread_reading> threads;
  // By process and address, of the addresses around each wait and those
  // that gdb's frames name, where a static object lies.
  std::map<std::pair<pid_t, uint64_t>, object_symbol> symbols;
  // The glibc the run used, as gnu_get_libc_version gives it: ours, unless
  // it brings its own.
  std::string glibc_version;
};

}  // namespace tulve_tool
