// The library's lines taken out of a run's standard output, leaving the
// program's own output as it would be without the library.
//
// The library writes through the program's stdout FILE, so its lines arrive
// in program order, each whole, in one of a few fixed forms: "Call to NAME"
// for the functions it stands in for, the line each new thread prints
// before its start delay, and the steps of a condition wait. A library line
// may end a line that the program began without a newline: then the form is
// the line's suffix, and what precedes it belongs to the program's line that
// continues after it. A line of the program's own that is exactly one of the
// forms cannot be told from the library's, and is taken as the library's.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "line_forms.h"

namespace tulve_tool {

// The forms of the library's lines that are told apart by what follows.
inline constexpr std::string_view call_prefix = TULVE_CALL_PREFIX;  // then the function's name
// Printed by each new thread, then its start delay in decimal.
inline constexpr std::string_view thread_start_prefix = TULVE_THREAD_START_PREFIX;
inline constexpr std::string_view spurious_return_line = TULVE_SPURIOUS_RETURN_LINE;

// Whether the library stands in for the function of that name.
bool is_interposed(std::string_view name);

// The length of the library line that ends `line` (given without its
// newline), or 0 when none does.
size_t library_suffix(std::string_view line);

class output_splitter {
 public:
  class receiver {
   public:
    virtual ~receiver() = default;
    // Program bytes, in order, newlines included; a program line may come in
    // several pieces.
    virtual void program(std::string_view bytes) = 0;
    // One library line, without its newline.
    virtual void library(std::string_view line) = 0;
  };

  explicit output_splitter(receiver& to) : to_(to) {}

  // Bytes are passed on as soon as they cannot be the start of a library
  // line: at most the length of the longest form is held back, so that a
  // prompt printed without a newline reaches its reader at once.
  void feed(std::string_view bytes);
  // The end of the output: what is held is the program's, since the
  // library ends each of its lines.
  void finish();

 private:
  void end_line();
  void release();

  receiver& to_;
  std::string held_;  // the tail of the current line that may begin a library line
};

// Runs the whole of a file, from its start (or from offset `from`: a line
// cut there is read as the program's) to its end (or to offset `until`,
// when not negative), through a splitter, or with `split` false (output
// made without the library) passes it all on as the program's. Returns
// false when it cannot be read.
bool split_file(int fd, output_splitter::receiver& to, bool split = true, off_t from = 0, off_t until = -1);

// Hands the program's output on to each of several receivers.
class program_fanout : public output_splitter::receiver {
 public:
  void add(output_splitter::receiver& next) { receivers_.push_back(&next); }
  void program(std::string_view bytes) override {
    for (auto* each : receivers_) each->program(bytes);
  }
  void library(std::string_view) override {}

 private:
  std::vector<output_splitter::receiver*> receivers_;
};

}  // namespace tulve_tool
