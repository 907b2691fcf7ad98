// Runs a small host program with libraries preloaded and collects what it
// wrote and how it ended. One runner for every test that needs a process.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tulve_test {

// Where a host's standard output goes. host_result::out collects it in each
// case; a terminal is a pseudo-terminal in raw mode, so that newlines reach
// us unchanged.
enum class output_to { file, pipe, terminal };

struct host_run {
  std::vector<std::string> argv;                                 // argv[0] is the program's path
  std::vector<std::string> preload;                              // LD_PRELOAD, in order
  std::vector<std::pair<std::string, std::string>> environment;  // added to ours
  int timeout_seconds = 120;
  std::string working_directory;  // empty: ours
  output_to output = output_to::file;
};

struct host_result {
  int exit_status = -1;  // when it exited
  int signal = 0;        // when a signal ended it
  bool timed_out = false;
  std::string out;
  std::string err;
};

host_result run_host(const host_run& run);

// True when the library was built with the address and undefined-behaviour
// sanitizers. run_host then preloads their runtime ahead of everything else,
// as the runtime requires, and makes undefined behaviour end the host.
bool sanitized_build();

// Build-tree locations, fixed at configure time.
std::string library_path();
std::string host_path(const std::string& name);
std::string stub_path(const std::string& name);

// The run that run_under_library makes, to be adjusted (environment,
// time-out) before it is handed to run_host.
host_run under_library(const std::string& host, const std::vector<std::string>& args = {},
                       const std::vector<std::string>& before = {},
                       const std::vector<std::string>& after = {});

// Shorthand: the named host with the library preloaded after `before` and
// before `after`.
host_result run_under_library(const std::string& host, const std::vector<std::string>& args = {},
                              const std::vector<std::string>& before = {},
                              const std::vector<std::string>& after = {});

std::vector<std::string> lines_of(const std::string& text);
int count_line(const std::string& text, const std::string& line);

// Whether the running glibc is older than `version`, e.g. "2.34".
bool glibc_older_than(const char* version);

// Before glibc 2.34 dlsym allocates a thread's error buffer while it holds
// the dynamic linker's lock (again after the thread's keys are destroyed at
// its exit). An allocator that takes a pthread lock there (jemalloc) can then
// deadlock against a thread that holds the allocator's lock and waits in the
// library's lookup for the linker's lock.
inline const char* const allocator_deadlock_before_2_34 =
    "before glibc 2.34 an allocator that takes pthread locks can deadlock beside the library on the "
    "dynamic linker's lock";

// Human-readable account of how a run ended, for assertion messages.
std::string describe(const host_result& result);

}  // namespace tulve_test
