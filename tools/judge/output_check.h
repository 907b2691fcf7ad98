// Whether a run printed what it should: its own output compared with what
// a correct run prints (--expect-stdout), or copied for the user's check
// (--check), which run/check_process.h starts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "judge/log_split.h"

namespace tulve_tool {

// Compares the program's output with the expected bytes as it comes, and
// says where it first differs.
class expected_output : public output_splitter::receiver {
 public:
  explicit expected_output(std::string_view expected) : expected_(expected) {}

  void program(std::string_view bytes) override;
  void library(std::string_view) override {}

  // After the whole output: empty when it was as expected, or else the
  // first line that differs, for people: `line 3: expected "total 200",
  // got "total 199"`.
  std::string difference() const;

 private:
  std::string_view expected_;
  size_t matched_ = 0;     // bytes equal so far
  bool differs_ = false;   // at `matched_`
  std::string differing_;  // the output's rest of that line, from there
};

// Watches the program's output for GoogleTest's closing report of a run in
// which no test passed and some were skipped ("[  PASSED  ] 0 tests." and
// "[  SKIPPED ] 2 tests, listed below:"): a case run alone that called
// GTEST_SKIP, or a whole program whose every case did; or for Catch2's
// of a run whose every case called SKIP ("test cases: 1 | 1 skipped"),
// which Catch2 ends with exit status 4. Colours are read through.
class skip_report : public output_splitter::receiver {
 public:
  static constexpr int catch2_skipped_status = 4;

  void program(std::string_view bytes) override;
  void library(std::string_view) override {}
  bool skipped() const { return (none_passed_ && some_skipped_) || catch2_skipped_; }
  // The exit status of such a run: 0 of GoogleTest's, 4 of Catch2's.
  int skipped_status() const { return catch2_skipped_ ? catch2_skipped_status : 0; }

 private:
  void line_ended();

  std::string line_;  // the current line, up to a length no report line has
  bool too_long_ = false;
  bool none_passed_ = false;
  bool some_skipped_ = false;
  bool catch2_skipped_ = false;
};

// A byte string shown in quotes, with JSON's escapes for what is not
// printable, cut short past `limit` bytes.
std::string quoted_text(std::string_view text, size_t limit = 80);

// Writes the program's output to a file, for the check's standard input.
class output_copy : public output_splitter::receiver {
 public:
  explicit output_copy(int fd) : fd_(fd) {}
  ~output_copy() override;
  output_copy(const output_copy&) = delete;
  output_copy& operator=(const output_copy&) = delete;

  void program(std::string_view bytes) override;
  void library(std::string_view) override {}
  // Writes out what is buffered; returns 0 or the errno of a failure.
  int flush();

 private:
  int fd_;
  std::string buffer_;
  int error_ = 0;
};

// Collects the program's output in a string, up to a limit, for a CTest
// test's pass and fail expressions.
class output_text : public output_splitter::receiver {
 public:
  output_text(std::string& into, size_t limit) : into_(into), limit_(limit) {}
  void program(std::string_view bytes) override {
    if (into_.size() < limit_) into_.append(bytes.substr(0, limit_ - into_.size()));
  }
  void library(std::string_view) override {}

 private:
  std::string& into_;
  size_t limit_;
};

}  // namespace tulve_tool
