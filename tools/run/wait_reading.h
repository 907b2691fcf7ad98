// Reading what the threads of a deadlocked run wait on, for the wait-for
// graph: their system calls and the words at their futexes from /proc, while
// the run stands still and before gdb stops it; once gdb has written the
// stacks, the words at the objects its frames name; and the names of the
// static objects there from the symbol tables of the files mapped into each
// process, which only a process still there can tell.
//
// Nothing here needs libc's debug symbols. Reading another process's memory
// takes the same right as attaching gdb to it; where it is refused the
// words are missing and the graph says less.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/wait_readings.h"

namespace tulve_tool {

// Every live thread of every process in the run's group.
std::vector<thread_reading> read_waits(pid_t group);

// The static data symbol at an address of a process: "b", "table+16", an
// array's element "locks[1]" when the array is of elements of
// `element_size` bytes, or empty. Each file's symbols are read once.
class symbol_names {
 public:
  symbol_names();
  ~symbol_names();
  symbol_names(const symbol_names&) = delete;
  symbol_names& operator=(const symbol_names&) = delete;

  std::string operator()(pid_t pid, uint64_t address, uint64_t element_size = 0);
  // The symbol that the address lies in, if any.
  std::optional<object_symbol> find(pid_t pid, uint64_t address);

 private:
  struct file_symbols;
  struct mapped_file {
    const file_symbols* symbols;
    uint64_t bias;
  };
  const std::vector<mapped_file>& files_of(pid_t pid);
  const file_symbols* load(const std::string& path);

  std::map<std::string, std::unique_ptr<file_symbols>> files_;
  std::map<pid_t, std::vector<mapped_file>> processes_;
};

// The readings completed once gdb has written the stacks into `stacks_fd`
// (or without gdb, from what is there): the words at the objects that the
// frames name, and the names of the objects near every wait. None without
// readings or when the stacks cannot be read. The run must still exist.
std::optional<wait_readings> complete_readings(std::vector<thread_reading> readings, int stacks_fd);

}  // namespace tulve_tool
