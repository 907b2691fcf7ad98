// COMMAND run once with --log: we stay its parent and read its standard
// output through a pipe, so that the library's lines go to the log and the
// program's own bytes to our standard output, unchanged.
//
// Towards the child we behave as coreutils' `timeout --foreground`: it stays
// in our process group, so the terminal's signals and job control reach it
// directly; it inherits our standard input and error as they are; the
// signals sent to us alone are passed on; its exit status, or its death by
// a signal, becomes ours.
#pragma once

#include <string>
#include <vector>

namespace tulve_tool {

struct wrapper_plan {
  std::string log_file;
  std::string library;       // absolute path
  std::string command_path;  // resolved COMMAND
  std::vector<std::string> argv;
  // Whether the program's output is kept line-buffered when our standard
  // output is a terminal, where it would have been so natively, by
  // libstdbuf (empty: not found) in its LD_PRELOAD.
  bool line_buffer = true;
  std::string libstdbuf;
};

// Returns the tool's exit status, or does not return when the command died
// of a signal (we die of the same one).
int run_wrapped(const wrapper_plan& plan);

}  // namespace tulve_tool
