#include "judge/log_split.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include "delay_arithmetic.h"
#include "line_forms.h"

namespace tulve_tool {
namespace {

// A thread's start delay is written with %u and is at most the library's
// longest delay: 0, or digits without a leading zero, up to that value.
constexpr size_t most_delay_digits = [] {
  size_t digits = 1;
  for (unsigned int rest = tulve::max_delay_us; rest >= 10; rest /= 10) ++digits;
  return digits;
}();

bool is_delay_the_library_writes(std::string_view digits) {
  if (digits.empty() || digits.size() > most_delay_digits || (digits.size() > 1 && digits[0] == '0'))
    return false;
  unsigned long value = 0;
  for (const char c : digits) value = value * 10 + static_cast<unsigned long>(c - '0');
  return value <= tulve::max_delay_us;
}
constexpr std::string_view fixed_lines[] = {
    TULVE_UNLOCKED_LINE,
    TULVE_RELOCKED_LINE,
    spurious_return_line,
    TULVE_PROCEEDING_LINE,
};

// The library's own table of the functions it writes call lines for,
// sorted for lookups by name and by prefix.
#define TULVE_NAME_OF(frame, name, shape, lookup) #name,
constexpr auto interposed_names = [] {
  std::array names{TULVE_CALL_LINE_FUNCTIONS(TULVE_NAME_OF)};
  std::array<std::string_view, names.size()> sorted{};
  std::copy(names.begin(), names.end(), sorted.begin());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}();
#undef TULVE_NAME_OF

constexpr size_t longest_form = [] {
  size_t longest = thread_start_prefix.size() + most_delay_digits;
  for (const auto line : fixed_lines) longest = std::max(longest, line.size());
  for (const auto name : interposed_names) longest = std::max(longest, call_prefix.size() + name.size());
  return longest;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` is a prefix of a function's name.
bool begins_a_name(std::string_view text) {
  const auto next = std::lower_bound(interposed_names.begin(), interposed_names.end(), text);
  return next != interposed_names.end() && next->starts_with(text);
}

// Whether `text` could grow into a library line: a prefix of one of the
// forms, or one whole but for more digits.
bool begins_a_form(std::string_view text) {
  if (text.size() <= call_prefix.size()) {
    if (call_prefix.starts_with(text)) return true;
  } else if (text.starts_with(call_prefix) && begins_a_name(text.substr(call_prefix.size()))) {
    return true;
  }
  if (text.size() <= thread_start_prefix.size()) {
    if (thread_start_prefix.starts_with(text)) return true;
  } else if (text.starts_with(thread_start_prefix)) {
    const std::string_view digits = text.substr(thread_start_prefix.size());
    if (digits.size() <= most_delay_digits && std::all_of(digits.begin(), digits.end(), is_digit))
      return true;
  }
  return std::any_of(std::begin(fixed_lines), std::end(fixed_lines),
                     [&](std::string_view line) { return line.starts_with(text); });
}

}  // namespace

bool is_interposed(std::string_view name) {
  return std::binary_search(interposed_names.begin(), interposed_names.end(), name);
}

size_t library_suffix(std::string_view line) {
  for (const auto fixed : fixed_lines) {
    if (line.ends_with(fixed)) return fixed.size();
  }
  // A name holds no "Call to ", so only the last one can start the form.
  const size_t tail = line.size() > longest_form ? line.size() - longest_form : 0;
  if (const size_t call = line.rfind(call_prefix); call != std::string_view::npos && call >= tail) {
    if (is_interposed(line.substr(call + call_prefix.size()))) return line.size() - call;
  }
  size_t digits = 0;
  while (digits < line.size() && is_digit(line[line.size() - 1 - digits])) ++digits;
  if (is_delay_the_library_writes(line.substr(line.size() - digits))) {
    const std::string_view before = line.substr(0, line.size() - digits);
    if (before.ends_with(thread_start_prefix)) return thread_start_prefix.size() + digits;
  }
  return 0;
}

void output_splitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    // A library line is at most `longest_form` long, so it starts within
    // that many bytes of the newline, or of the end of what has come.
    if (piece.size() > longest_form) {
      held_.append(piece.substr(0, piece.size() - longest_form));
      to_.program(held_);
      held_.assign(piece.substr(piece.size() - longest_form));
    } else {
      held_.append(piece);
    }
    if (newline == std::string_view::npos) {
      release();
      return;
    }
    end_line();
    bytes.remove_prefix(newline + 1);
  }
}

void output_splitter::end_line() {
  const size_t suffix = library_suffix(held_);
  if (suffix == 0) {
    held_ += '\n';
    to_.program(held_);
    held_.clear();
    return;
  }
  const std::string_view line(held_);
  to_.library(line.substr(line.size() - suffix));
  // What the program had begun goes on in its next line.
  held_.resize(held_.size() - suffix);
  release();
}

void output_splitter::release() {
  const size_t first = held_.size() > longest_form ? held_.size() - longest_form : 0;
  size_t start = first;
  const std::string_view text(held_);
  while (start < text.size() && !begins_a_form(text.substr(start))) ++start;
  if (start == 0) return;
  to_.program(text.substr(0, start));
  held_.erase(0, start);
}

void output_splitter::finish() {
  if (!held_.empty()) to_.program(held_);
  held_.clear();
}

bool split_file(int fd, output_splitter::receiver& to, bool split, off_t from, off_t until) {
  output_splitter splitter(to);
  static constexpr size_t chunk = 1 << 16;
  std::string buffer(chunk, '\0');
  for (off_t at = from; until < 0 || at < until;) {
    const size_t wanted = until < 0 ? chunk : static_cast<size_t>(std::min<off_t>(chunk, until - at));
    const ssize_t got = pread(fd, buffer.data(), wanted, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    const std::string_view bytes(buffer.data(), static_cast<size_t>(got));
    if (split) {
      splitter.feed(bytes);
    } else {
      to.program(bytes);
    }
    at += got;
  }
  splitter.finish();
  return true;
}

}  // namespace tulve_tool
