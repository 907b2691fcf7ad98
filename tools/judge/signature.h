// What kind of failure a run is: a signature made from its most telling
// evidence, the same for every run that failed for the same reason, and
// the short id of that signature for files. The first line of a signature
// names the verdict; the lines after it are what a person reads to know
// the kind (the message, the top frames).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/wait_readings.h"
#include "judge/classify.h"
#include "judge/log_split.h"

namespace tulve_tool {

// Numbers inside a message, addresses, thread ids and pids, temporary
// paths: what differs from run to run of the same failure. A number that
// is part of a word ("t2", "x86_64") is left alone; with `numbers` false,
// so are other numbers.
std::string normalise_evidence(std::string_view text, bool numbers = true);

struct thread_stack {
  pid_t tid = 0;
  std::vector<stack_frame> frames;  // the innermost first
};

// A function's name as every build of the program gives it: without the
// parameter list that a name without debug information carries, the
// suffix of the compiler's copies ("[clone .constprop.0]", ".isra.0",
// ".part.0", ".cold") and the numbers of lambdas ("{lambda()#12}").
std::string function_name(std::string_view gdb_name);

// The name of a stack's frame as function_name gives it, and for a
// lambda's call operator, which debug information names "operator()", the
// lambda as the frames below it name it ("main::{lambda()}"), which is
// also the name an optimised build folds the lambda into std::thread's
// frame under.
std::string frame_name(const std::vector<stack_frame>& frames, size_t at);

// Every thread of gdb's "thread apply all bt", of one process or several.
std::vector<thread_stack> parse_stacks(std::string_view text);

// Whether a frame is of the program's own code rather than of libc, the
// C++ runtime, this library, or the machinery of a signal, abort or assert.
bool is_program_frame(const stack_frame& frame);

// A standard template compiled into the program itself. Without debug
// information an optimised program's own code is often folded into one,
// as a thread's lambda into std::thread's _M_run, and then it is the only
// name left of where the program is.
bool is_program_instantiation(const stack_frame& frame);

// The assertion's, std::terminate's or glibc's fatal message in what a run
// wrote to its standard error, normalised; "" when there is none. An
// assertion keeps its expression as written.
std::string crash_message(std::string_view standard_error);

struct failure_evidence {
  outcome result = outcome::failed;
  int exit_status = 0;
  int signal = 0;
  std::string_view standard_error;  // its end is enough
  std::string_view stacks;          // the run's .stacks, when taken
  pid_t crashed_thread = 0;         // in them, the thread that took the signal, when known
  std::string_view wrong_output;    // what differed, for people
  // A deadlocked run's cycle (judge/wait_graph.h), when it could be told.
  std::string_view deadlock_cycle;
  std::string_view test_failure;  // test_failure_reader's, of a test program
};

// A run that stood still (hung, or deadlocked with no cycle told), by the
// set of its threads' top frames in the program's own code, each with the
// library's entry point it is inside: "thread in take (at
// pthread_mutex_lock), called from consumer". Where in the library's delay
// the stacks were taken does not change it.
std::string stalled_signature(std::string_view verdict, std::string_view stacks);

// "" for a run that passed.
std::string failure_signature(const failure_evidence& evidence);

// GoogleTest's report of the first assertion that failed, from the
// program's output: its place ("t.cpp:12: Failure", the file by its base
// name) and its message on one line, the values in it normalised.
class test_failure_reader : public output_splitter::receiver {
 public:
  void program(std::string_view bytes) override;
  void library(std::string_view) override {}
  // "" when the output held none.
  std::string text() const;

 private:
  void line(std::string_view text);

  std::string partial_;  // of the line being read, up to a bound
  bool in_report_ = false, done_ = false;
  std::string place_;
  std::vector<std::string> message_;
};

// A short, stable hex digest of a signature.
std::string kind_id(std::string_view signature);

}  // namespace tulve_tool
