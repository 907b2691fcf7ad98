// Small text helpers that every part of the command says things with.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tulve_tool {

// A whole unsigned number as /proc and gdb write them: decimal, or
// hexadecimal after "0x".
template <typename Unsigned>
bool parse_unsigned(std::string_view text, Unsigned& value) {
  int base = 10;
  if (text.starts_with("0x")) {
    text.remove_prefix(2);
    base = 16;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The words of `text`, between spaces, tabs and newlines.
std::vector<std::string_view> words_of(std::string_view text);

// The lines of `text`, without their newlines; a last line without one
// counts too, and nothing follows a final newline.
std::vector<std::string_view> lines_of(std::string_view text);

// A duration for people: "0.4 ms", "12 ms", "2.5 s", "90 s".
std::string duration_text(double seconds);

// The command as a shell would take it back: words quoted where needed.
std::string shell_words(const std::vector<std::string>& command);

// "1 run", "2 runs".
std::string counted(long long count, const std::string& singular, const std::string& plural);

// "signal 11 (SIGSEGV), Segmentation fault"
std::string signal_name(int number);
// "SIGSEGV", the same in every locale; "signal 77" for one without a name.
std::string signal_short_name(int number);

// Decodes one UTF-8 sequence at `text[at]`; returns its length, or 0 when it
// is malformed, overlong, a surrogate or beyond U+10FFFF.
size_t decode_utf8(std::string_view text, size_t at, char32_t& c);
void append_utf8(std::string& out, char32_t c);

// Calls each(c, bytes) for every character of `text` in order, `bytes` being
// its UTF-8; a byte that starts no valid sequence stands for U+FFFD, whose
// bytes are then given instead.
template <typename Each>
void for_each_character(std::string_view text, Each&& each) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  for (size_t at = 0; at < text.size();) {
    char32_t c;
    const size_t length = decode_utf8(text, at, c);
    if (length == 0) {
      each(U'\uFFFD', replacement);
      ++at;
    } else {
      each(c, text.substr(at, length));
      at += length;
    }
  }
}

// A JSON string: quoted, escaped, and valid UTF-8 whatever the bytes given
// (a malformed sequence becomes U+FFFD).
std::string json_string(std::string_view text);

}  // namespace tulve_tool
