#include "judge/output_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/io.h"
#include "base/text.h"

namespace tulve_tool {
namespace {

// How much of the output's differing line is kept to be shown.
constexpr size_t shown_limit = 200;

// Longer than any line of GoogleTest's report, colours and all.
constexpr size_t report_line_limit = 160;

// The line without the terminal's colour sequences (ESC [ ... m) that
// GoogleTest puts around its tags under GTEST_COLOR=yes.
std::string without_colours(std::string_view line) {
  std::string plain;
  for (size_t at = 0; at < line.size(); ++at) {
    if (line[at] == '\033' && at + 1 < line.size() && line[at + 1] == '[') {
      const size_t end = line.find('m', at);
      if (end != std::string_view::npos) {
        at = end;
        continue;
      }
    }
    plain += line[at];
  }
  if (!plain.empty() && plain.back() == '\r') plain.pop_back();
  return plain;
}

}  // namespace

void skip_report::program(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    if (!too_long_ && line_.size() + piece.size() <= report_line_limit) {
      line_.append(piece);
    } else {
      too_long_ = true;
    }
    if (newline == std::string_view::npos) return;
    line_ended();
    bytes.remove_prefix(newline + 1);
  }
}

namespace {

// Of Catch2's totals after "test cases: ", whether they are "N | N skipped"
// with N > 0: none passed, none failed.
bool all_skipped(std::string_view totals) {
  const auto number = [&](long long& value) {
    size_t digits = 0;
    while (digits < totals.size() && digits < 18 && totals[digits] >= '0' && totals[digits] <= '9') ++digits;
    if (digits == 0) return false;
    value = std::stoll(std::string(totals.substr(0, digits)));
    totals.remove_prefix(digits);
    return true;
  };
  long long cases = 0, skipped = 0;
  if (!number(cases) || !totals.starts_with(" | ")) return false;
  totals.remove_prefix(3);
  return number(skipped) && totals == " skipped" && skipped == cases && cases > 0;
}

}  // namespace

void skip_report::line_ended() {
  if (!too_long_) {
    const std::string line = without_colours(line_);
    if (line == "[  PASSED  ] 0 tests.") none_passed_ = true;
    if (line.starts_with("[  SKIPPED ] ") && line.ends_with(", listed below:") &&
        !line.starts_with("[  SKIPPED ] 0 "))
      some_skipped_ = true;
    if (line.starts_with("test cases: ")) catch2_skipped_ = all_skipped(line.substr(12));
  }
  line_.clear();
  too_long_ = false;
}

void expected_output::program(std::string_view bytes) {
  if (!differs_) {
    const std::string_view rest = expected_.substr(matched_);
    const size_t common = static_cast<size_t>(
        std::mismatch(bytes.begin(), bytes.begin() + static_cast<long>(std::min(bytes.size(), rest.size())),
                      rest.begin())
            .first -
        bytes.begin());
    matched_ += common;
    if (common == bytes.size()) return;
    differs_ = true;
    bytes.remove_prefix(common);
  }
  if (differing_.size() >= shown_limit || differing_.find('\n') != std::string::npos) return;
  differing_.append(bytes.substr(0, std::min(bytes.size(), shown_limit - differing_.size())));
}

std::string expected_output::difference() const {
  if (!differs_ && matched_ == expected_.size()) return {};
  const std::string_view before = expected_.substr(0, matched_);
  const size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  const long line = 1 + std::count(before.begin(), before.end(), '\n');
  const std::string_view begun = expected_.substr(line_start, matched_ - line_start);
  const std::string_view expected_line =
      expected_.substr(line_start).substr(0, expected_.substr(line_start).find('\n'));
  const std::string got = std::string(begun) + differing_.substr(0, differing_.find('\n'));
  const bool expected_more = matched_ < expected_.size();
  const bool got_more = differs_;
  std::string text = "line " + std::to_string(line) + ": expected ";
  // The lines agree but for the newline that ends one of them.
  if (!got_more && expected_more && expected_[matched_] == '\n')
    return text + quoted_text(expected_line) + ", got " + quoted_text(got) +
           " without its newline, at the end of the output";
  if (got_more && !expected_more && differing_.starts_with('\n'))
    return text + "the end of the output" + (begun.empty() ? "" : " after " + quoted_text(got)) +
           ", got a newline";
  text += expected_more ? quoted_text(expected_line) : std::string("the end of the output");
  text += ", got ";
  // The output ended within a line that the expected output goes on with.
  text += got_more || !begun.empty() ? quoted_text(got) : std::string("the end of the output");
  if (!got_more && expected_more && !begun.empty()) text += " and the end of the output";
  return text;
}

std::string quoted_text(std::string_view text, size_t limit) {
  // As a JSON string: escapes that people read as well as programs do.
  return json_string(text.substr(0, limit)) + (text.size() > limit ? "..." : "");
}

output_copy::~output_copy() { flush(); }

void output_copy::program(std::string_view bytes) {
  buffer_.append(bytes);
  if (buffer_.size() >= 1 << 16) flush();
}

int output_copy::flush() {
  if (error_ == 0 && !buffer_.empty()) error_ = write_all(fd_, buffer_);
  buffer_.clear();
  return error_;
}

}  // namespace tulve_tool
